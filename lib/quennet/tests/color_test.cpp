/*
 * Checks the path from tag to colour: a pinned tag has a set hue, others take their hash modulo
 * 360, shifted when near a reserved hue, and the RGB, hex and ANSI forms agree with it.
 */
#include <gtest/gtest.h>

#include "color_internal.h"

namespace quennet::color {
namespace {

TEST(SubsystemColor, PinnedTagsHaveFixedColours) {
  struct Case {
    const char* tag;
    float hue;
    Rgb rgb;
    const char* hex;
  };
  // Pinned hues skip the shift: SRV keeps 45 though that is only 12 from the reserved 33.
  const Case cases[] = {
      {"DSK", 195, {82, 189, 224}, "#52BDE0"}, {"SRV", 45, {224, 189, 82}, "#E0BD52"},
      {"UVI", 75, {189, 224, 82}, "#BDE052"},  {"ODX", 330, {224, 82, 153}, "#E05299"},
      {"MRF", 255, {117, 82, 224}, "#7552E0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(derive_subsystem_hue(c.tag), c.hue);
    EXPECT_EQ(derive_subsystem_rgb(c.tag), c.rgb);
    EXPECT_EQ(derive_subsystem_hex(c.tag), c.hex);
  }
  EXPECT_EQ(derive_subsystem_ansi("SRV"), "\x1b[38;2;224;189;82m");
}

TEST(SubsystemColor, DerivedHueIsStableSipHashOfTheTag) {
  // WBV is not pinned: its candidate hue is near no reserved hue.
  EXPECT_EQ(hash_string("WBV") % 360, 321u);
  EXPECT_EQ(derive_subsystem_hue("WBV"), 321.0f);
  // Channels span 82 to 224; at hue 321 blue is 82 + 142 * (360 - 321) / 60 = 174.3, so 174.
  EXPECT_EQ(derive_subsystem_rgb("WBV"), (Rgb{224, 82, 174}));
  EXPECT_EQ(derive_subsystem_hex("WBV"), "#E052AE");
  EXPECT_EQ(derive_subsystem_ansi("WBV"), derive_subsystem_ansi("WBV"));
}

TEST(SubsystemColor, HuesNearLevelColoursAreShifted) {
  // A near hue moves on by 45 modulo 360, so 359 gives 404 - 360 = 44.
  EXPECT_EQ(find_safe_hue(0), 45.0f);     // 16 away from 16
  EXPECT_EQ(find_safe_hue(359), 44.0f);   // 17 away from 16 across 360
  EXPECT_EQ(find_safe_hue(53), 53.0f);    // exactly 20 from 33 is not near
  EXPECT_EQ(find_safe_hue(110), 155.0f);  // 10 away from 120
  EXPECT_EQ(find_safe_hue(100), 100.0f);  // exactly 20 from 120
  EXPECT_FALSE(is_near_reserved(180));
}

TEST(SubsystemColor, CaseOrLengthDifferenceTakesTheDerivedHue) {
  for (const char* tag : {"dsk", "DSKX", "DS", "odx"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(derive_subsystem_hue(tag), find_safe_hue(static_cast<float>(hash_string(tag) % 360)));
  }
  // Rules out a hash that lands on the pinned 195, which would hide a case-blind match in the
  // loop.
  EXPECT_NE(derive_subsystem_hue("dsk"), 195.0f);
}

}  // namespace
}  // namespace quennet::color
