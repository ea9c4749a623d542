/*
 * Checks how a ClientConfig is built from arguments, from credentials and from chained setters. It
 * also checks how ApiClient::create turns that config into default headers and refuses bad header
 * bytes, and how a request builder refuses bad headers and URLs before sending. The last tests
 * cover how the URL helpers encode, validate and redact. Table-driven tests run every row through
 * the same assertions in a loop, so adding a case means adding a row.
 */
#include <gtest/gtest.h>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/core/http/url.hpp"
#include "python/binding/error_arguments.hpp"

using corvinthal::py::map_error;
using corvinthal::py::ErrorFamily;
using corvinthal::py::ErrorKind;

using namespace corvinthal;

// Scope is set only when use_scope is on and both organization and project are given; either one
// alone leaves both empty. The other optional fields stay empty, and redirects are followed by
// default.
TEST(ClientConfig, CreateSetsScopeOnlyAsAPairWhenSwitchedOn) {
  struct Case {
    std::optional<std::string> org, project;
    bool use_scope;
    bool expect_scope;
  } cases[] = {
      {"o", std::nullopt, true, false},
      {std::nullopt, "p", true, false},
      {"o", "p", false, false},
      {"o", "p", true, true},
  };
  for (const auto& c : cases) {
    auto cfg = ClientConfig::create("http://x", "k", c.use_scope, c.org, c.project, std::nullopt);
    EXPECT_EQ(cfg.api_key, "k");
    EXPECT_EQ(cfg.organization_id.has_value(), c.expect_scope);
    EXPECT_EQ(cfg.project_id.has_value(), c.expect_scope);
    EXPECT_FALSE(cfg.user_agent.has_value());
    EXPECT_FALSE(cfg.request_timeout.has_value());
    EXPECT_TRUE(cfg.follow_redirects);
  }
}

// Only the row carrying a key, an organization and a project ends up with a scope. The timeout
// passed in is kept whatever the credentials hold.
TEST(ClientConfig, CredentialsBecomeTheConfiguration) {
  struct Case {
    ClientCredentials credentials;
    bool expect_scope;
  } cases[] = {
      {{std::nullopt, "o", std::nullopt, std::nullopt}, false},
      {{std::nullopt, std::nullopt, "p", "ua/2"}, false},
      {{"k", "o", "p", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    auto cfg = ClientConfig::with_credentials("http://x", c.credentials, std::chrono::seconds(3));
    EXPECT_EQ(cfg.base_url, "http://x");
    EXPECT_EQ(cfg.api_key, c.credentials.api_key);
    EXPECT_EQ(cfg.organization_id.has_value(), c.expect_scope);
    EXPECT_EQ(cfg.project_id.has_value(), c.expect_scope);
    EXPECT_EQ(cfg.user_agent, c.credentials.user_agent);
    EXPECT_EQ(cfg.request_timeout, std::chrono::seconds(3));
  }
}

// Each setter returns the config, so the chain works, and a later with_api_key overwrites an
// earlier one.
TEST(ClientConfig, LaterKeyReplacesEarlierOne) {
  auto cfg = ClientConfig("http://x").with_api_key("one").with_api_key("two").with_user_agent("ua/1");
  EXPECT_EQ(cfg.api_key, "two");
  EXPECT_EQ(cfg.user_agent, "ua/1");
}

// Filling the field directly skips the pairing rule of create, so a lone organization becomes the
// only default header. With no key there is no Authorization header, and the user agent falls back
// to kDefaultUserAgent.
TEST(ApiClientCreate, DefaultHeadersFollowTheConfiguration) {
  ClientConfig hand("http://x");
  hand.organization_id = "org-1";  // filled by hand: one scope header alone
  auto c = ApiClient::create(std::move(hand));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->default_headers().size(), 1u);
  EXPECT_EQ(c->default_headers().get(kOrganizationHeader), "org-1");
  EXPECT_FALSE(c->default_headers().contains("Authorization"));
  EXPECT_EQ(c->user_agent(), kDefaultUserAgent);

  // An empty key still produces an Authorization header, holding just the Bearer prefix.
  auto keyed = ApiClient::create(ClientConfig("http://x").with_api_key(""));
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(keyed->default_headers().get("Authorization"), "Bearer ");
}

// Newline, other control bytes and DEL are refused in the key. Tab and bytes of 0x80 and above
// pass, valid UTF-8 or not.
TEST(ApiClientCreate, HeaderBytesAreChecked) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"secret\n", false}, {"a\x01", false}, {"a\x7f", false},
      {"with\ttab", true}, {"caf\xc3\xa9", true}, {"\xff", true},
  };
  for (const auto& c : cases) {
    auto r = ApiClient::create(ClientConfig("http://x").with_api_key(c.key));
    EXPECT_EQ(r.ok(), c.ok) << c.key;
    if (!r.ok()) {
      EXPECT_EQ(r.error().variant(), SdkError::Variant::InvalidHeaderValue);
      EXPECT_EQ(r.error().display(), "Invalid header value: failed to parse header value");
      // The Python-side mapping sorts this variant as Internal for the SandboxClient family.
      EXPECT_EQ(map_error(r.error(), ErrorFamily::SandboxClient).kind, ErrorKind::Internal);
    }
  }
  auto scope = ApiClient::create(ClientConfig("http://x").with_scope("o\r", "p"));
  ASSERT_FALSE(scope.ok());
  EXPECT_EQ(scope.error().variant(), SdkError::Variant::InvalidHeaderValue);

  // A bad user agent fails with the Http variant, not InvalidHeaderValue.
  auto agent = ApiClient::create(ClientConfig("http://x").with_user_agent("ua\n"));
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().variant(), SdkError::Variant::Http);
}

// Each bad name, value or path must fail at build(), before the client tries the unreachable port
// 1. The error text must never echo the rejected value.
TEST(RequestBuilder, RefusesBadHeadersAndUrlsBeforeSending) {
  auto client = ApiClient::create(ClientConfig("http://127.0.0.1:1")).value();
  struct Case {
    std::string name, value, path;
  } cases[] = {
      {"X-Ok", "bad\nvalue", "/"},
      {"Bad Name", "v", "/"},
      {"", "v", "/"},
      {"X-Ok", "v", " not a url"},
  };
  for (const auto& c : cases) {
    auto r = client.request(Method::Get, c.path).header(c.name, c.value).build();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Http);
    EXPECT_EQ(r.error().full_text().find("bad\nvalue"), std::string::npos);
  }
  // create accepts a file-scheme base URL, but building a request on it fails.
  auto other_scheme = ApiClient::create(ClientConfig("file:///etc")).value();
  EXPECT_FALSE(other_scheme.request(Method::Get, "/passwd").build().ok());
}

// Segment encoding escapes slash, space and non-ASCII bytes but keeps tilde. Form encoding turns
// space into plus, keeps asterisk and escapes tilde. Empty, "." and ".." are refused as segments;
// "..." passes.
TEST(UrlHelpers, EncodeSegmentsAndQueries) {
  EXPECT_EQ(url::encode_path_segment("a/b c~é"), "a%2Fb%20c~%C3%A9");
  EXPECT_EQ(url::form_urlencode("/tmp/a b.txt*~"), "%2Ftmp%2Fa+b.txt*%7E");
  EXPECT_EQ(url::encode_query({{"path", "/x y"}, {"n", ""}}), "path=%2Fx+y&n=");
  for (std::string_view bad : {"", ".", ".."}) EXPECT_FALSE(url::path_segment(bad).ok()) << bad;
  EXPECT_EQ(url::path_segment("...").value(), "...");
}

// Userinfo, query and fragment are dropped. origin lowercases scheme and host, drops the scheme's
// default port, keeps an IPv6 host's brackets, and keeps other ports apart.
TEST(UrlHelpers, RedactDropsCredentialsAndQuery) {
  EXPECT_EQ(url::redact("https://user:pw@host:8443/p/a?sig=abc#frag"), "https://host:8443/p/a");
  EXPECT_EQ(url::origin("HTTPS://Host:443/x"), "https://host");
  EXPECT_EQ(url::origin("http://[::1]:80/"), "http://[::1]");
  EXPECT_NE(url::origin("http://h:8080/"), url::origin("http://h:8081/"));
}
