#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/ascii.h"
#include "base/no_destructor.h"

using veltrane::base::NoDestructor;

namespace {

struct Counted {
  static inline int destroyed = 0;
  explicit Counted(std::string t, int n) : text(std::move(t) + std::to_string(n)) {}
  ~Counted() { ++destroyed; }
  std::string text;
};

struct alignas(64) Wide {
  std::string text;
};

}  // namespace

// The holder registers nothing to run at exit whatever it holds, which is the point of it.
static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>);
static_assert(!std::is_copy_constructible_v<NoDestructor<std::string>>);
static_assert(alignof(NoDestructor<Wide>) == 64);

TEST(NoDestructor, BuildsInPlaceFromItsArgumentsAndNeverDestroys) {
  {
    NoDestructor<Counted> held("run ", 7);
    EXPECT_EQ(held->text, "run 7");
    (*held).text += "!";
    EXPECT_EQ(held.get()->text, "run 7!");
  }
  EXPECT_EQ(Counted::destroyed, 0);
  // An aggregate, from a value of its own type; the storage keeps the type's alignment.
  const NoDestructor<Wide> wide(Wide{.text = "aligned"});
  EXPECT_EQ(wide->text, "aligned");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
}

TEST(Ascii, ChangesAndMatchesOnlyAsciiLetters) {
  // The bytes beside 'A'..'Z' and 'a'..'z', and UTF-8 and Latin-1 letters, stay as they are.
  EXPECT_EQ(veltrane::base::ascii_lowered("@AZ[`az{ Content-TYPE"), "@az[`az{ content-type");
  EXPECT_EQ(veltrane::base::ascii_lowered("\xC3\x89T\xC9"), "\xC3\x89t\xC9");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"DATA:", "data:", true},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"host", "hosts", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(veltrane::base::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(veltrane::base::ascii_istarts_with("Data:text/plain,x", "data:"));
  EXPECT_FALSE(veltrane::base::ascii_istarts_with("dat", "data:"));
}
