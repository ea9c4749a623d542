#include "sdk/core/http/whatwg_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvinthal::whatwg_url {
namespace {

// Expected values are what Node 20's `new URL(input).href` gives (nullptr:
// Node throws). The rows cover scheme and port rules, dot segments, the
// IPv4 shorthand forms, IPv6 compression, percent-decoding in hosts and
// hosts that must be refused.
TEST(WhatwgUrl, MatchesNodeUrl) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"http://localhost:8080/", "http://localhost:8080/"},
      {"http://localhost:8080", "http://localhost:8080/"},
      {"http://127.0.0.1:9000/api///", "http://127.0.0.1:9000/api///"},
      {"http://LOCALHOST:8080", "http://localhost:8080/"},
      {"https://proxy.example.com:443/some/path", "https://proxy.example.com/some/path"},
      {"https://proxy.example.com:8443/some/path", "https://proxy.example.com:8443/some/path"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"localhost:8080", "localhost:8080"},
      {"sandbox", nullptr},
      {"HTTP://EXAMPLE.com/a/./b/../c?x y#z w", "http://example.com/a/c?x%20y#z%20w"},
      {"  http://ex%41mple.com/  ", "http://example.com/"},
      {"http://a.b.c.xn--/", nullptr},
      {"http://xn--nxasmq6b.com/", "http://xn--nxasmq6b.com/"},
      {"http://exa mple.com/", nullptr},
      {"http://exa%20mple.com/", nullptr},
      {"http://ex%25ample.com/", nullptr},
      {"http://host:65535/", "http://host:65535/"},
      {"http://host:65536/", nullptr},
      {"http://host:00080/", "http://host/"},
      {"http://host:8o/", nullptr},
      {"http://h:/", "http://h/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/x", "wss://h/x"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://127.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", nullptr},
      {"http://09/", nullptr},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://foo.0x/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.bar.1/", nullptr},
      {"http://0x100.1.1.1/", nullptr},
      {"http://1.0x10000/", "http://1.1.0.0/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1::]/", nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"http://[g::1]/", nullptr},
      {"http://user:pass@host:81/p", "http://user:pass@host:81/p"},
      {"http://a:b@c:d@e/", "http://a:b%40c%3Ad@e/"},
      {"http://user@/", nullptr},
      {"http://@h/", "http://h/"},
      {"http:\\\\h\\a\\..\\b", "http://h/b"},
      {"http:h/p", "http://h/p"},
      {"http:/h/p", "http://h/p"},
      {"http://h/%2e/./a/%2E%2E/b", "http://h/b"},
      {"http://h/a?b'c#d`e", "http://h/a?b%27c#d%60e"},
      {"foo:a b?x", "foo:a b?x"},
      {"foo://h:0080/p", "foo://h:80/p"},
      {"foo://", "foo://"},
      {"foo:/a/../b", "foo:/b"},
      {"foo://h/a\\b", "foo://h/a\\b"},
      {"foo://h^/", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/tmp", "file:///tmp"},
      {"file://host/C:/x", "file://host/C:/x"},
      {"file:c:\\x", "file:///c:/x"},
      {"file:///C|/a/../..", "file:///C:/"},
      {"http://a..b/", "http://a..b/"},
      {"http://%zz/", nullptr},
      {"http://h/\xc2""\xa4"" \xc3""\xa9""", "http://h/%C2%A4%20%C3%A9"},
      {"http://exa\tmple.com/a\nb", "http://example.com/ab"},
      {"\x01""http://h/\x00""", "http://h/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://[::127.0.0.1]", "http://[::7f00:1]/"},
      {"HtTpS://h:0443", "https://h/"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(WhatwgUrl, HostParts) {
  auto v6 = parse("http://[0:0::1]:9000/x");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->host_kind, HostKind::Ipv6);
  EXPECT_EQ(v6->port, 9000);

  auto v4 = parse("https://0x7F.1:443");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->host_kind, HostKind::Ipv4);
  EXPECT_FALSE(v4->port.has_value());

  // "localhost:8080" reads "localhost" as the scheme: no host at all.
  auto scheme_only = parse("localhost:8080");
  ASSERT_TRUE(scheme_only.ok());
  EXPECT_EQ(scheme_only->scheme, "localhost");
  EXPECT_FALSE(scheme_only->nonempty_host());

  auto file = parse("file:///tmp/x");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->nonempty_host());
}

TEST(WhatwgUrl, ErrorReasons) {
  EXPECT_EQ(parse("sandbox").error(), "relative URL without a base");
  EXPECT_EQ(parse("http://h:99999/").error(), "invalid port number");
  EXPECT_EQ(parse("http://1.2.3.999/").error(), "invalid IPv4 address");
  EXPECT_EQ(parse("http://[::1::]/").error(), "invalid IPv6 address");
  EXPECT_EQ(parse("http://a b/").error(), "invalid domain character");
  EXPECT_EQ(parse("http://user@/").error(), "empty host");
  // Hosts that need IDNA mapping are refused instead of guessed at.
  EXPECT_EQ(parse("http://b\xc3\xbc\x63her.example/").error(),
            "international domain names are not supported");
}

TEST(WhatwgUrl, UserinfoLeftOutOfTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@localhost:8080/p?q", "http://localhost:8080/p?q"},
      {"https://a:b@c:d@host", "https://host"},
      {"http:\\\\u:p@h\\x", "http:\\\\h\\x"},
      {"foo://tok@h/p", "foo://h/p"},
      {"http://host/p@x", "http://host/p@x"},
      {"localhost:8080", "localhost:8080"},
      {"sandbox", "sandbox"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_userinfo(in), out) << in;
}

}  // namespace
}  // namespace corvinthal::whatwg_url
