#include "oneinstance/oneinstance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace veltrane::oneinstance {
namespace {

using namespace std::chrono_literals;

std::string unique_name(const char* tag) {
  return socket_name(std::string("test.oneinstance.") + tag, ::getuid(),
                     "/tmp/" + std::to_string(::getpid()));
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
  void put(Message m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  }
};

TEST(OneInstance, TheSecondLaunchHandsItsArgumentsToTheFirst) {
  std::string name = unique_name("handover");
  Inbox inbox;
  auto first = Claim::run(name, {}, [&](Message m) { inbox.put(std::move(m)); });
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  // The acknowledgement comes after the message arrived, so it is there when run returns.
  auto second = Claim::run(name, {{"veltrane://open/x?y=1", "--flag"}, "/work"}, {});
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.error;
  std::unique_lock lock(inbox.mu);
  inbox.cv.wait_for(lock, 30s, [&] { return !inbox.got.empty(); });
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"veltrane://open/x?y=1", "--flag"}));
  EXPECT_EQ(inbox.got[0].cwd, "/work");
}

TEST(OneInstance, TheNameIsFreeAgainOnceTheInstanceEnds) {
  std::string name = unique_name("release");
  {
    auto first = Claim::run(name, {}, {});
    ASSERT_EQ(first.outcome, Outcome::Primary);
  }
  auto again = Claim::run(name, {}, {});
  EXPECT_EQ(again.outcome, Outcome::Primary) << again.error;
}

TEST(OneInstance, NamesDifferByUserAndDataDirectory) {
  std::string a = socket_name("com.veltrane.app", 1000, "/home/a/.local/share/com.veltrane.app");
  EXPECT_TRUE(a.starts_with("com.veltrane.app."));
  EXPECT_EQ(a.size(), std::string("com.veltrane.app.").size() + 32);
  EXPECT_NE(a, socket_name("com.veltrane.app", 1001, "/home/a/.local/share/com.veltrane.app"));
  EXPECT_NE(a, socket_name("com.veltrane.app", 1000, "/tmp/other"));
  EXPECT_EQ(a, socket_name("com.veltrane.app", 1000, "/home/a/.local/share/com.veltrane.app"));
}

TEST(OneInstance, WireFormRefusesWhatIsNotAMessage) {
  Message m{{"a", "b"}, "/c"};
  std::string wire = encode(m);
  auto back = decode(std::string_view(wire).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  for (std::string bad : {"", "[]", "{\"args\":3}", "{\"args\":[1]}", "garbage"})
    EXPECT_FALSE(decode(bad)) << bad;
}

}  // namespace
}  // namespace veltrane::oneinstance
