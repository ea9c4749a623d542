#include "sdk/sandboxes/proxy_url_defaults.hpp"

#include <gtest/gtest.h>

namespace corvinthal::sandboxes {
namespace {

struct LocalCase {
  const char* url;
  bool local;
};

TEST(IsLocalApiHost, ComparesTheSerialisedHost) {
  const LocalCase cases[] = {
      {"http://localhost:8900", true},
      {"http://LOCALHOST:9000", true},
      {"http://127.0.0.1:8900/", true},
      {"https://user:pw@localhost/x?y#z", true},
      {"  http://localhost  ", true},      // surrounding blanks are not part of the URL
      {"http://127.1/", true},             // IPv4 shorthand normalises to 127.0.0.1
      {"http://0x7f.0.0.1/", true},
      {"http:localhost", true},            // special schemes need no slashes
      {"foo://localhost/", true},
      {"foo://LOCALHOST/", false},         // opaque hosts keep their case
      {"http://[::1]:9000", false},
      {"http://0.0.0.0", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"localhost:8080", false},           // "localhost" is read as the scheme
      {"localhost", false},
      {"", false},
      {"http://", false},
      {"http://local host", false},
      {"http://localhost:99999", false},   // port out of range: does not parse
      {"mailto:someone@localhost", false},
      {"file://localhost/etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_api_host(c.url), c.local) << c.url;
}

struct DeriveCase {
  const char* api_url;
  std::string expected;
};

TEST(DeriveDefaultProxyUrl, TurnsApiIntoSandbox) {
  const std::string builtin(kDefaultSandboxEndpoint);
  const DeriveCase cases[] = {
      {"https://api.example.com", "https://sandbox.example.com"},
      {"https://api.example.com/", "https://sandbox.example.com"},
      {"https://api.example.com:8443/v1/", "https://sandbox.example.com:8443/v1"},
      {"https://API.Example.com", "https://sandbox.example.com"},
      {"https://api.example.com:443/a//", "https://sandbox.example.com/a/"},  // one "/" only
      {"https://u:p@api.example.com/x?q=1#f", "https://u:p@sandbox.example.com/x?q=1#f"},
      {"https://api.example.com/a/./b/../c", "https://sandbox.example.com/a/c"},
      {"https://api.example.com/?", "https://sandbox.example.com/?"},
      {"http://127.0.0.1:8900/", "http://127.0.0.1:8900/"},                  // local: unchanged
      {"http://LOCALHOST:8900", "http://LOCALHOST:8900"},
      {"https://example.com", builtin},
      {"https://myapi.example.com", builtin},
      {"https://api", builtin},
      {"api.example.com", builtin},                                          // no scheme
      {"not a url", builtin},
      {"", builtin},
      {"https://[::1]/", builtin},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_default_proxy_url(c.api_url), c.expected) << c.api_url;
  EXPECT_EQ(builtin.size(), 29u);
  EXPECT_EQ(builtin.rfind("https://", 0), 0u);
}

TEST(SelectSandboxProxyUrl, FirstNonBlankCandidateTrimmed) {
  using O = std::optional<std::string>;
  struct Case {
    O first, second;
    std::string expected;
  };
  const Case cases[] = {
      {O(" \thttp://a/ \n"), O("http://b"), "http://a/"},
      {O("   "), O(" http://127.0.0.1:9000/ "), "http://127.0.0.1:9000/"},
      {O(""), O("http://b"), "http://b"},
      {std::nullopt, O("http://b"), "http://b"},
      {O("\u00a0\u3000http://a\u2028"), std::nullopt, "http://a"},  // Unicode white space
      {O("http://a\u00e9"), std::nullopt, "http://a\u00e9"},        // not white space
  };
  for (const auto& c : cases) {
    auto r = select_sandbox_proxy_url(c.first, c.second);
    ASSERT_TRUE(r.ok()) << c.expected;
    EXPECT_EQ(*r, c.expected);
  }
  for (const auto& [a, b] : {std::pair<O, O>{std::nullopt, std::nullopt}, {O(" "), O("\u2003")}}) {
    auto r = select_sandbox_proxy_url(a, b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Client error: server response did not include sandbox_url; refusing to derive a proxy URL");
  }
}

}  // namespace
}  // namespace corvinthal::sandboxes
