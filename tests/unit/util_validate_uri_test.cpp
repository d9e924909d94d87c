#include <gtest/gtest.h>

#include <string>

#include "util/validate_uri.h"

namespace marlquist::util {
namespace {

TEST(ValidateURI, Table) {
  const struct {
    std::string in;
    std::string error;  // empty: valid
  } cases[] = {
      {"http://127.0.0.1:8080/stat", ""},
      {"https://example.com", ""},
      {"HTTP://Example.com/a?b=c#d", ""},
      {"http://user:p%40ss@host:80/x", ""},
      {"http://[::1]:9000/", ""},
      {"http:///path-without-host", ""},
      {"ftp://host/x", "unsupported scheme: ftp"},
      {"mailto:someone", "unsupported scheme: mailto"},
      {"/stat", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"", R"(invalid URI format: parse "": empty url)"},
      {"example.com/stat",
       R"(invalid URI format: parse "example.com/stat": invalid URI for request)"},
      {"://x", R"(invalid URI format: parse "://x": missing protocol scheme)"},
      {"http://a b/",
       R"(invalid URI format: parse "http://a b/": invalid character " " in host name)"},
      {"http://host:port/",
       R"(invalid URI format: parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(invalid URI format: parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(invalid URI format: parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(invalid URI format: parse "http://h/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(invalid URI format: parse "http://%41/": invalid URL escape "%41")"},
      {"http://u{@h/", R"(invalid URI format: parse "http://u{@h/": net/url: invalid userinfo)"},
      {"http://h/\n",
       R"(invalid URI format: parse "http://h/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    const auto st = ValidateURI(c.in);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.in;
  }
  // The parse error stays as the cause.
  const auto st = ValidateURI("nope");
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), R"(parse "nope": invalid URI for request)");
}

}  // namespace
}  // namespace marlquist::util
