#include <gtest/gtest.h>

#include "plugins/plugins.h"

namespace veltrane::desktop {
namespace {

TEST(PageHttpHeaders, FetchForbiddenNamesAreRefusedWhateverTheirCase) {
  struct Case {
    std::string_view name, value;
    bool forbidden;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Host", "evil.test", true},
           {"host", "x", true},
           {"CONTENT-LENGTH", "0", true},
           {"Transfer-Encoding", "chunked", true},
           {"Connection", "close", true},
           {"Keep-Alive", "x", true},
           {"Upgrade", "h2c", true},
           {"TE", "trailers", true},
           {"Trailer", "x", true},
           {"Expect", "100-continue", true},
           {"Accept-Charset", "x", true},
           {"Accept-Encoding", "gzip", true},
           {"Access-Control-Request-Headers", "x", true},
           {"Access-Control-Request-Method", "x", true},
           {"Cookie", "a=b", true},
           {"Cookie2", "x", true},
           {"Date", "x", true},
           {"DNT", "1", true},
           {"Origin", "x", true},
           {"Referer", "x", true},
           {"Set-Cookie", "x", true},
           {"Via", "x", true},
           {"Proxy-Authorization", "x", true},
           {"proxy-anything", "x", true},
           {"Sec-Fetch-Site", "x", true},
           {"sec-", "x", true},
           {"X-HTTP-Method-Override", "TRACE", true},
           {"x-http-method", " get ,\tconnect", true},
           {"X-Method-Override", "track", true},
           {"X-HTTP-Method-Override", "PATCH", false},
           {"X-Method-Override", "TRACED", false},
           {"Authorization", "Bearer x", false},
           {"Content-Type", "application/json", false},
           {"Accept", "*/*", false},
           {"Hosts", "x", false},
           {"X-Host", "x", false},
           {"Proxy", "x", false},  // no prefix without its dash
           {"Secret", "x", false},
       })
    EXPECT_EQ(forbidden_request_header(c.name, c.value), c.forbidden) << c.name << ": " << c.value;
}

TEST(PageHttpHeaders, NamesAreTokens) {
  for (std::string_view good : {"x-test", "X_Y", "a!#$%&'*+-.^_`|~9"})
    EXPECT_TRUE(is_header_name(good)) << good;
  for (std::string_view bad : {"", "Bad Name", " Host", "Host:", "a\tb", "na\xc3\xafve", "x\r\n"})
    EXPECT_FALSE(is_header_name(bad)) << bad;
}

}  // namespace
}  // namespace veltrane::desktop
