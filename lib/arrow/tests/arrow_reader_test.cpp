// The reader on damaged input: truncations, flipped bytes, wrong lengths, offsets out of range,
// bad UTF-8. Every case must end in an error or in data that passes full validation, never in
// a crash; scripts/checks/arrow-sanitizers.sh runs this under AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "sample_batches.h"

using namespace veltrane::arrow;

namespace {

// Encodes each sample into its own byte vector, in the order of sample_streams(). A write error
// makes value() throw, so no test goes on with a missing input.
std::vector<std::vector<std::uint8_t>> sample_bytes() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : samples::sample_streams())
    out.push_back(ipc::write_stream(s.schema, s.batches).value());
  return out;
}

// A read that succeeds must give data that holds up to full validation and re-encoding.
void expect_safe(std::span<const std::uint8_t> bytes) {
  // The ASSERT macros return from this helper alone, so a caller's loop carries on with its next
  // input after a failure.
  auto r = ipc::read_stream(bytes);
  if (r) {
    for (const auto& b : r->batches) {
      for (const auto& c : b->columns()) ASSERT_TRUE(validate_full(*c).has_value());
    }
    ASSERT_TRUE(ipc::write_stream(r->schema, r->batches).has_value());
  } else {
    // A refusal must also say why: an error with an empty message counts as a failure.
    ASSERT_FALSE(r.error().message.empty());
  }
  (void)ipc::read_stream_schema(bytes);
}

TEST(DamagedStreams, EveryTruncationIsAnError) {
  for (const auto& bytes : sample_bytes()) {
    // The range starts with an empty prefix and stops one byte short of the full stream, the one
    // length that must be accepted.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = ipc::read_stream(std::span(bytes).subspan(0, n));
      // The 8-byte end marker is part of the stream, so even a cut that leaves the batches whole
      // has to fail here. The two calls that follow discard their results, because without the
      // marker requirement some prefixes are valid; they only have to return.
      ASSERT_FALSE(r.has_value()) << "prefix of " << n << " bytes was accepted";
      (void)ipc::read_stream(std::span(bytes).subspan(0, n), {.require_end_marker = false});
      (void)ipc::read_stream_schema(std::span(bytes).subspan(0, n));
    }
  }
}

TEST(DamagedStreams, AFlippedByteAnywhereNeverCrashes) {
  // Taken by value, since the loop below edits the bytes in place.
  for (auto bytes : sample_bytes()) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The masks flip all bits, the lowest bit and the top bit. A byte of 0x40 becomes 0xBF, 0x41
      // and 0xC0 in turn.
      for (std::uint8_t mask : {0xFF, 0x01, 0x80}) {
        bytes[i] ^= mask;
        expect_safe(bytes);
        // A second XOR with the same mask restores the byte, so each trial differs from the valid
        // stream in exactly one place.
        bytes[i] ^= mask;
      }
    }
  }
}

TEST(DamagedStreams, RandomCorruptionNeverCrashes) {
  // A fixed seed gives the same edits on every run, so a failing round can be reproduced.
  std::mt19937 rng(20260101);
  auto samples = sample_bytes();
  for (int round = 0; round < 3000; ++round) {
    // Each round damages a new copy and the samples take turns, so damage does not add up from one
    // round to the next.
    auto bytes = samples[round % samples.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The size is read again for each edit because an earlier one may have shortened the buffer.
      // It is never zero here, which the modulo needs.
      std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1: {  // a plausible but wrong 32-bit value: lengths and offsets
          // About a third of the values lie between -63 and 0, the rest between 0 and 69999.
          std::int32_t v = static_cast<std::int32_t>(rng() % 3 == 0 ? -static_cast<int>(rng() % 64)
                                                                    : rng() % 70000);
          // Near the end, where fewer than four bytes remain, the edit is skipped rather than
          // written past the buffer.
          if (at + 4 <= bytes.size()) std::memcpy(bytes.data() + at, &v, 4);
          break;
        }
        default:
          // Cuts 0 to 15 bytes but keeps at least one. With 10 bytes left and a draw of 15, the
          // minimum is 9 and one byte stays.
          bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size() - 1, rng() % 16));
          break;
      }
    }
    expect_safe(bytes);
  }
}

// Arrays built by hand, bypassing the builders, that the writer frames but the reader refuses.
ArrayDataPtr raw(DataTypePtr type, std::int64_t length, std::int64_t nulls,
                 std::vector<BufferPtr> buffers, std::vector<ArrayDataPtr> children = {}) {
  auto a = std::make_shared<ArrayData>();
  a->type = std::move(type);
  a->length = length;
  a->null_count = nulls;
  // Slot 0 is the validity bitmap, where nullptr means that no row is null. After it come the
  // values, or the offsets followed by the text bytes.
  a->buffers = std::move(buffers);
  a->children = std::move(children);
  return a;
}

BufferPtr bytes_of(std::vector<std::uint8_t> v) { return Buffer::from_vector(std::move(v)); }
// Packs the offsets as raw 32-bit integers in host byte order, so {0, 2} gives 8 bytes. An array
// of n values needs n + 1 offsets.
BufferPtr offsets_of(std::vector<std::int32_t> v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return Buffer::from_vector(std::move(b));
}
BufferPtr text_of(std::string s) { return bytes_of(std::vector<std::uint8_t>(s.begin(), s.end())); }

TEST(DamagedStreams, InconsistentArraysAreRefused) {
  // Two zero int64 values in 16 bytes. They also serve as the child that is too short for the list
  // ending at offset 10 and for the struct of three rows.
  auto ints = raw(int64(), 2, 0, {nullptr, bytes_of(std::vector<std::uint8_t>(16, 0))});
  // Each case breaks one rule and keeps the rest intact. In the split character, C3 A9 is valid as
  // a whole, but offsets 0, 1, 2 give each value half of it. In the null count case, bitmap 0x03
  // marks both rows as valid while the count says 1.
  struct Case {
    const char* what;
    DataTypePtr type;
    ArrayDataPtr array;
    const char* error;
  } cases[] = {
      {"bad UTF-8", utf8(), raw(utf8(), 1, 0, {nullptr, offsets_of({0, 2}), text_of("a\xff")}),
       "invalid UTF-8"},
      {"overlong UTF-8", utf8(),
       raw(utf8(), 1, 0, {nullptr, offsets_of({0, 2}), text_of("\xc0\xaf")}), "invalid UTF-8"},
      {"surrogate", utf8(),
       raw(utf8(), 1, 0, {nullptr, offsets_of({0, 3}), text_of("\xed\xa0\x80")}), "invalid UTF-8"},
      {"value split inside a character", utf8(),
       raw(utf8(), 2, 0, {nullptr, offsets_of({0, 1, 2}), text_of("\xc3\xa9")}), "invalid UTF-8"},
      {"decreasing offsets", utf8(),
       raw(utf8(), 2, 0, {nullptr, offsets_of({0, 5, 3}), text_of("hello")}), "offsets decrease"},
      {"negative first offset", utf8(),
       raw(utf8(), 1, 0, {nullptr, offsets_of({-4, 0}), text_of("")}), "offset out of range"},
      {"null count without nulls", int64(),
       raw(int64(), 2, 1, {bytes_of({0x03}), bytes_of(std::vector<std::uint8_t>(16, 0))}),
       "null count"},
      {"list offsets past the child", list(field("l", int64())),
       raw(list(field("l", int64())), 1, 0, {nullptr, offsets_of({0, 10})}, {ints}),
       "offset out of range"},
      {"struct child shorter", struct_({field("x", int64())}),
       raw(struct_({field("x", int64())}), 3, 0, {nullptr}, {ints}), "shorter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = schema({field("c", c.type)});
    auto batch = RecordBatch::make(s, c.array->length, {c.array});
    // Building and writing have to succeed, otherwise the case would never reach the reader's
    // checks.
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    auto bytes = ipc::write_stream(s, std::vector<RecordBatchPtr>{*batch});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    auto r = ipc::read_stream(*bytes);
    ASSERT_FALSE(r.has_value());
    // Matching a fragment of the message proves that the intended check fired, not some other one.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    // The schema alone is still readable.
    EXPECT_TRUE(ipc::read_stream_schema(*bytes).has_value());
  }
}

// Patches the first 16-byte (offset, length) buffer record equal to `from` in a message.
bool patch_span(std::vector<std::uint8_t>& bytes, std::int64_t off, std::int64_t len,
                std::int64_t new_off, std::int64_t new_len) {
  std::int64_t want[2] = {off, len};
  // The scan moves in steps of 8 because the records hold 64-bit integers and are aligned to them.
  // Adding 16 to i, rather than subtracting it from the size, keeps the unsigned comparison right
  // for buffers under 16 bytes.
  for (std::size_t i = 0; i + 16 <= bytes.size(); i += 8) {
    if (std::memcmp(bytes.data() + i, want, 16) == 0) {
      std::int64_t repl[2] = {new_off, new_len};
      std::memcpy(bytes.data() + i, repl, 16);
      return true;
    }
  }
  // Nothing was changed. Callers assert on the result, so a layout change shows up as a failed
  // patch and not as a stream that is still valid.
  return false;
}

TEST(DamagedStreams, FramingAndBufferErrorsAreNamed) {
  StringBuilder b;
  // One value needs two offsets, 8 bytes padded to 64, so the text is recorded as offset 64,
  // length 5. The patches below search for that pair.
  b.append("hello");
  auto s = schema({field("s", utf8())});
  auto batch = RecordBatch::make(s, {b.finish().value()}).value();
  const auto good = ipc::write_stream(s, std::vector<RecordBatchPtr>{batch}).value();
  const auto schema_only = ipc::schema_stream(*s);
  // Applies an edit to a copy, which leaves `good` intact for the other cases and for the last
  // check.
  auto with = [&](auto edit) {
    auto copy = good;
    edit(copy);
    return copy;
  };
  // In a stream, position 0 holds the continuation marker, position 4 the metadata length, and the
  // metadata starts at 8.
  auto put32 = [](std::vector<std::uint8_t>& v, std::size_t at, std::int32_t x) {
    std::memcpy(v.data() + at, &x, 4);
  };
  // Both streams open with the same schema message, and schema_only adds just the 8-byte end
  // marker, so its size less 8 is the length of that message.
  const std::size_t batch_at = schema_only.size() - 8;  // where the record-batch message starts
  // The three patched records fail in different ways: 64 + 4096 runs past the body, length 3 is
  // less than the last offset of 5, and offset 65 breaks alignment.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty input", {}, "truncated"},
      {"legacy framing", with([&](auto& v) { put32(v, 0, 56); }), "continuation marker"},
      {"negative metadata length", with([&](auto& v) { put32(v, 4, -64); }), "metadata length"},
      {"metadata length not a multiple of 8", with([&](auto& v) { put32(v, 4, 57); }),
       "metadata length"},
      {"metadata past the end", with([&](auto& v) { put32(v, 4, 1 << 30); }), "truncated"},
      {"garbage metadata", with([&](auto& v) { std::memset(v.data() + 8, 0x5a, 40); }),
       "malformed"},
      {"bytes after the end marker", with([&](auto& v) { v.insert(v.end(), 8, 0); }),
       "after the end-of-stream"},
      {"no schema first",
       std::vector<std::uint8_t>(good.begin() + static_cast<long>(batch_at), good.end()),
       "schema message"},
      {"data buffer past the body",
       with([&](auto& v) { ASSERT_TRUE(patch_span(v, 64, 5, 64, 4096)); }),
       "outside the message body"},
      {"data buffer shorter than offsets",
       with([&](auto& v) { ASSERT_TRUE(patch_span(v, 64, 5, 64, 3)); }), "offset out of range"},
      {"misaligned buffer", with([&](auto& v) { ASSERT_TRUE(patch_span(v, 64, 5, 65, 4)); }),
       "aligned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ipc::read_stream(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // The unedited stream reads well, so the refusals above come from the edits.
  EXPECT_TRUE(ipc::read_stream(good).has_value());
}

TEST(DamagedStreams, SchemaTextMustBeUtf8) {
  // The bad bytes sit in a field name, a metadata value and a time zone, three separate strings
  // that the reader has to check. schema_stream encodes them without complaint.
  for (auto bad : {schema({field("bad\xff", int64())}),
                   schema({field("x", int64(), true, {{"k", "\xc0\x80"}})}),
                   schema({field("t", timestamp(TimeUnit::Micro, "\xed\xa0\x80"))})}) {
    auto r = ipc::read_stream(ipc::schema_stream(*bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("invalid UTF-8"), std::string::npos);
  }
}

TEST(DamagedStreams, UnsupportedFeaturesAreRefusedNotMisread) {
  // A stream with two schema messages, and one cut right after its schema message.
  auto s = schema({field("x", int64())});
  auto one = ipc::schema_stream(*s);
  // Dropping the 8-byte end marker lets the second schema message follow the first directly; with
  // the marker kept, the reader would meet the end of the stream first.
  std::vector<std::uint8_t> twice(one.begin(), one.end() - 8);
  twice.insert(twice.end(), one.begin(), one.end());
  auto r = ipc::read_stream(twice);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("second schema"), std::string::npos);
  std::vector<std::uint8_t> cut(one.begin(), one.end() - 8);
  // The same bytes are refused or accepted depending on the option alone. Reading just the schema
  // does not need the marker.
  EXPECT_FALSE(ipc::read_stream(cut).has_value());
  EXPECT_TRUE(ipc::read_stream(cut, {.require_end_marker = false}).has_value());
  EXPECT_TRUE(ipc::read_stream_schema(cut).has_value());
}

}  // namespace
