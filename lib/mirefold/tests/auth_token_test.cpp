// The process-wide ingestion token and the runtime. Its own program: the token is set once per
// process, so the order of these cases is the point.
#include "mirefold/auth_token.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mirefold/ingest.h"
#include "mirefold/runtime.h"

using namespace veltrane;
using mirefold::MirefoldIssue;

namespace {

// An accepted token stays for the rest of the process, so every check of the missing state has to
// run before the two threads set one; the later checks build on whichever token won.
TEST(AuthToken, SetOnceTrimmedThenSameOrConflict) {
  EXPECT_EQ(mirefold::auth_token::token_value().error().kind(), MirefoldIssue::Kind::TokenMissing);
  // Without a token no client can be built.
  auto schema = arrow::schema({arrow::field("a", arrow::int64())});
  EXPECT_EQ(mirefold::MirefoldIngest::new_fixed_schema({"http://127.0.0.1:1", 1000, 1000, 3}, "a.b",
                                                       schema)
                .error()
                .display(),
            "mirefold token missing");
  EXPECT_EQ(
      mirefold::MirefoldIngest::create({"http://127.0.0.1:1", 1000, 1000, 3}).error().display(),
      "mirefold token missing");
  // U+3000 is the ideographic space, so trimming has to cover Unicode whitespace and not just
  // ASCII for this token to count as missing.
  EXPECT_EQ(
      mirefold::MirefoldIngest::new_with_token({"http://127.0.0.1:1", 1000, 1000, 3}, " \u3000")
          .error()
          .display(),
      "mirefold token missing");
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(mirefold::auth_token::set_auth_token_inner(blank).error().kind(),
              MirefoldIssue::Kind::TokenMissing);
  }
  EXPECT_FALSE(mirefold::auth_token::token_value());

  // Two threads with different tokens at once: exactly one wins.
  std::expected<void, MirefoldIssue> r1, r2;
  // Each thread writes only its own result, and both are joined before either is read.
  std::thread t1([&] { r1 = mirefold::auth_token::set_auth_token_inner("  tok-A\n"); });
  std::thread t2([&] { r2 = mirefold::auth_token::set_auth_token("tok-B"); });
  t1.join();
  t2.join();
  // Fatal on purpose: with two successes, the error() call on the loser below would be undefined
  // behaviour.
  ASSERT_NE(r1.has_value(), r2.has_value());
  const std::string winner = r1 ? "tok-A" : "tok-B";
  const auto& loser = r1 ? r2 : r1;
  EXPECT_EQ(loser.error().display(), "mirefold token conflict: mirefold token already set");
  EXPECT_EQ(mirefold::auth_token::token_value().value(), winner);

  // Setting the same token again succeeds because the comparison is made after trimming: " tok-A
  // \n" equals the stored "tok-A".
  EXPECT_TRUE(mirefold::auth_token::set_auth_token_keep_env(" " + winner + " \n"));
  EXPECT_FALSE(mirefold::auth_token::set_auth_token_inner(winner + "x"));
  EXPECT_EQ(mirefold::auth_token::token_value().value(), winner);
  // The same arguments failed at the top of this test; only the stored token has changed.
  EXPECT_TRUE(mirefold::MirefoldIngest::new_fixed_schema({"http://127.0.0.1:1", 1000, 1000, 3},
                                                         "a.b", schema));
}

TEST(Runtime, CurrentOnlyInsideARuntimeJob) {
  EXPECT_EQ(mirefold::MirefoldRuntime::current().error().kind(), MirefoldIssue::Kind::Runtime);
  auto runtime = mirefold::MirefoldRuntime::create().value();
  ASSERT_TRUE(runtime.owned());
  // The promise carries the results back to the test thread, and waiting on its future keeps the
  // captured locals alive until the job has set them.
  std::promise<std::pair<bool, bool>> inside;
  runtime.spawn_blocking([&] {
    auto current = mirefold::MirefoldRuntime::current();
    inside.set_value({current.has_value(), current && !current->owned()});
  });
  auto [found, borrowed] = inside.get_future().get();
  EXPECT_TRUE(found);
  EXPECT_TRUE(borrowed);
}

}  // namespace
