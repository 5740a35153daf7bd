/*
 * Checks that TRY and ASSIGN_OR_RETURN hand the first error to the caller and run their expression
 * once. The helpers count their calls in one shared counter, and steps chains them, so the counter
 * and `reached` together show where a run stopped. A second test passes lvalues through both
 * macros and then looks at the source again.
 */
#include "base/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace {

struct Error {
  std::string text;
};

// A narrower error that the wider one is made from, as a layer's error becomes its caller's.
struct Wider {
  Wider(Error e) : text("wrapped: " + std::move(e.text)) {}
  std::string text;
};

// Counts failed calls too, as each helper adds to it before it tests `ok`; a case must reset it
// first.
int calls = 0;

std::expected<std::unique_ptr<int>, Error> boxed(bool ok, int v) {
  ++calls;
  if (!ok) return std::unexpected(Error{"no box for " + std::to_string(v)});
  return std::make_unique<int>(v);
}

std::expected<int, Error> number(bool ok, int v) {
  ++calls;
  if (!ok) return std::unexpected(Error{"no number " + std::to_string(v)});
  return v;
}

std::expected<void, Error> check(bool ok) {
  ++calls;
  if (!ok) return std::unexpected(Error{"check failed"});
  return {};
}

template <typename A, typename B>
std::expected<std::pair<A, B>, Error> paired(A a, B b) {
  ++calls;
  return std::pair<A, B>(a, b);
}

// Each step may fail; `reached` says how far the function ran.
std::expected<int, Wider> steps(bool first, bool second, bool third, int& reached) {
  reached = 0;
  TRY(check(first));
  reached = 1;
  ASSIGN_OR_RETURN(auto box, boxed(second, 7));  // a move-only value
  reached = 2;
  int sum = 0;
  // Assigns to a variable that already exists. The box holds 7, so number gets 8, hence "no number
  // 8".
  ASSIGN_OR_RETURN(sum, number(third, *box + 1));
  reached = 3;
  // Angle brackets do not group for the preprocessor, so this comma splits the macro's arguments.
  ASSIGN_OR_RETURN(auto pair, paired<int, int>(sum, 2));  // a comma in the expression
  return pair.first * pair.second;
}

}  // namespace

TEST(Try, ReturnsTheFirstErrorAndStopsThere) {
  struct Case {
    bool first, second, third;
    int reached;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {true, true, true, 3, nullptr},
      {false, true, true, 0, "wrapped: check failed"},
      {true, false, true, 1, "wrapped: no box for 7"},
      {true, true, false, 2, "wrapped: no number 8"},
  };
  for (const Case& c : cases) {
    calls = 0;
    int reached = -1;
    auto r = steps(c.first, c.second, c.third, reached);
    EXPECT_EQ(reached, c.reached);
    // The failing call counts as well: a failure in check gives reached 0 and one call, success
    // gives 3 and four.
    EXPECT_EQ(calls, c.reached + 1) << "each expression runs once, and nothing after a failure";
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 16);
    }
  }
}

TEST(Try, CopiesFromAnLvalueAndLeavesItWhole) {
  // Too long for the usual small-string buffers, so a move would empty the source and show in the
  // checks below.
  std::expected<std::string, Error> held = std::string(64, 'x');
  std::expected<std::string, Error> failed = std::unexpected(Error{std::string(64, 'e')});
  auto take = [](const auto& source) -> std::expected<std::string, Error> {
    ASSIGN_OR_RETURN(std::string out, source);
    return out;
  };
  auto pass = [](auto& source) -> std::expected<void, Error> {
    TRY(source);
    return {};
  };
  EXPECT_EQ(take(held).value(), std::string(64, 'x'));
  EXPECT_EQ(*held, std::string(64, 'x'));
  std::expected<std::string, Error> copy = held;
  ASSERT_TRUE(pass(copy));
  EXPECT_EQ(*copy, std::string(64, 'x'));
  EXPECT_EQ(take(failed).error().text, std::string(64, 'e'));
  EXPECT_EQ(pass(failed).error().text, std::string(64, 'e'));
  // Read after both lambdas have returned this error: a macro that moved from its lvalue would
  // fail here.
  EXPECT_EQ(failed.error().text, std::string(64, 'e'));
}
