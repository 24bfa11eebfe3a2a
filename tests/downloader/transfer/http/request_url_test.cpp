#include "downloader/transfer/http/request_url.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

TEST(RequestUrls, EncodeWhatABrowserWouldAndLeaveEscapesAlone) {
  struct Case {
    std::string_view pasted;
    std::string_view sent;
  };
  const Case cases[] = {
      {"https://example.test/a file.iso", "https://example.test/a%20file.iso"},
      {"https://example.test/caf\xC3\xA9/\xC3\xB1.bin",
       "https://example.test/caf%C3%A9/%C3%B1.bin"},
      {"https://example.test/already%20done x", "https://example.test/already%20done%20x"},
      {"https://example.test/100%", "https://example.test/100%"},
      {"https://example.test/q?name=a b&x=\"y\"", "https://example.test/q?name=a%20b&x=%22y%22"},
      {"https://example.test/<a>{b}|c^`d\\e", "https://example.test/%3Ca%3E%7Bb%7D%7Cc%5E%60d%5Ce"},
      {"https://example.test/tab\there", "https://example.test/tab%09here"},
      {"https://example.test/page#part two", "https://example.test/page#part%20two"},
      {"http://user:pa ss@example.test:8080/x y", "http://user:pa%20ss@example.test:8080/x%20y"},
      {"https://example.test/plain-name_1.2~3", "https://example.test/plain-name_1.2~3"},
      {"https://example.test", "https://example.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_request_url(c.pasted), c.sent) << c.pasted;
}

}  // namespace
}  // namespace tdm
