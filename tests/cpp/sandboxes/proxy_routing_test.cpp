// Proxy URL selection and routing, the routing headers on the wire, and the
// proxy clients of the image builds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "sdk/core/json/json.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/images/builder_proxy.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"
#include "sandboxes/proxy_fake.hpp"
#include "support/processes.hpp"

namespace corvinthal::sandboxes {
namespace {

using runtime::block_on;
using images::connect_sandbox_proxy;
using images::default_proxy_api_client;
using images::kSandboxProxyUrlEnv;

struct RouteCase {
  const char* url;
  const char* base;  // nullptr: refused with `error`
  bool local;
  const char* error;
};

// Host rules follow the URL standard (Node's `URL` agrees; see the
// cross-check below).
const RouteCase kRoutes[] = {
    {"http://localhost:8080/", "http://localhost:8080", true, nullptr},
    {"http://localhost:8080", "http://localhost:8080", true, nullptr},
    {"http://127.0.0.1:9000/api///", "http://127.0.0.1:9000/api", true, nullptr},
    {"http://LOCALHOST:8080", "http://LOCALHOST:8080", true, nullptr},
    // The path stays on a local route; a query or fragment would end up in
    // front of the API path, so they go.
    {"http://localhost:8080/p/?x=1#f", "http://localhost:8080/p", true, nullptr},
    {"http://0x7f.0.0.1:8080/", "http://0x7f.0.0.1:8080", true, nullptr},
    {"https://proxy.example.com:443/some/path?q=1", "https://proxy.example.com", false, nullptr},
    {"https://proxy.example.com:8443/some/path", "https://proxy.example.com:8443", false, nullptr},
    {"http://Proxy.EXAMPLE.com:80/", "http://proxy.example.com", false, nullptr},
    {"http://user:secret@proxy.example.com/", "http://proxy.example.com", false, nullptr},
    {"http://[::1]:9000/", "http://[::1]:9000", false, nullptr},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]", false, nullptr},
    {"http://127.0.0.2:81/", "http://127.0.0.2:81", false, nullptr},
    {"localhost:8080", nullptr, false, "Client error: proxy url `localhost:8080` is missing a host"},
    {"sandbox", nullptr, false,
     "Client error: invalid proxy url `sandbox`: relative URL without a base"},
    {"http://user:secret@bad host/", nullptr, false,
     "Client error: invalid proxy url `http://bad host/`: invalid domain character"},
    {"file:///tmp/proxy", nullptr, false, "Client error: proxy url `file:///tmp/proxy` is missing a host"},
};

TEST(ProxyRouting, Table) {
  for (const auto& c : kRoutes) {
    auto route = route_sandbox_proxy(c.url, "sb-1");
    if (c.base == nullptr) {
      ASSERT_FALSE(route.ok()) << c.url;
      EXPECT_EQ(route.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(route.ok()) << c.url << ": " << route.error().display();
    EXPECT_EQ(route->base_url, c.base) << c.url;
    if (c.local) {
      EXPECT_EQ(route->host_override, "sb-1.local") << c.url;
      EXPECT_EQ(route->sandbox_id, std::nullopt) << c.url;
    } else {
      EXPECT_EQ(route->host_override, std::nullopt) << c.url;
      EXPECT_EQ(route->sandbox_id, "sb-1") << c.url;
    }
  }
  EXPECT_EQ(route_sandbox_proxy("http://localhost/", "")->host_override, ".local");
  EXPECT_EQ(route_sandbox_proxy("http://proxy/", "")->sandbox_id, "");

  // The id travels as a header value.
  for (const char* url : {"http://localhost/", "http://proxy/"}) {
    auto bad = route_sandbox_proxy(url, "sb\r\nX-Injected: 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().variant(), SdkError::Variant::InvalidHeaderValue);
  }
}

// Node derives the same route from its own URL parser: a host of
// "localhost" or "127.0.0.1" is local, any other gives protocol + "//" + host
// (port included when it is not the default).
TEST(ProxyRouting, AgreesWithNode) {
  if (!cvt_test::find_program("node")) GTEST_SKIP() << "node is not installed";
  cvt_test::TempDir dir;
  std::string urls;
  for (const auto& c : kRoutes) urls += json::write(json::Value(c.url)) + ",";
  urls.pop_back();
  cvt_test::write_file(dir.file("routes.js"),
                       "for (const t of [" + urls + "]) { let r; try { const u = new URL(t);"
                       " r = !u.host ? 'nohost' : (u.hostname === 'localhost' || u.hostname === "
                       "'127.0.0.1') ? 'local' : u.protocol + '//' + u.host; } catch (e) { r = "
                       "'invalid'; } console.log(r); }\n");
  ASSERT_TRUE(cvt_test::run_shell("node " + dir.file("routes.js") + " > " + dir.file("out")));
  std::istringstream out(cvt_test::read_file(dir.file("out")));
  for (const auto& c : kRoutes) {
    std::string node;
    std::getline(out, node);
    auto route = route_sandbox_proxy(c.url, "sb-1");
    std::string ours = !route ? (route.error().message().find("missing a host") != std::string::npos
                                     ? "nohost"
                                     : "invalid")
                       : route->host_override ? "local"
                                              : route->base_url;
    EXPECT_EQ(ours, node) << c.url;
  }
}

TEST(ProxyRouting, DefaultProxyClientOfImageBuilds) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com:8443/v1?x=1", "https://sandbox.example.com"},
      {"https://API.Example.com", "https://sandbox.example.com"},
      {"http://localhost:9000/api/", "http://localhost:9000/api/"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://myapi.example.com", "https://sandbox.corvinthal.ai"},
      {"https://eu.api.example.com", "https://sandbox.corvinthal.ai"},
      {"not a url", "https://sandbox.corvinthal.ai"},
  };
  for (const auto& [api, proxy] : cases) {
    images::ImageBuildClientSettings settings;
    settings.api_url = api;
    settings.token = "tok";
    auto client = default_proxy_api_client(settings);
    ASSERT_TRUE(client.ok()) << api;
    EXPECT_EQ(client->base_url(), proxy) << api;
  }
  images::ImageBuildClientSettings bad;
  bad.api_url = "https://api.example.com";
  bad.token = "tok\n";
  auto refused = default_proxy_api_client(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), SdkError::Variant::InvalidHeaderValue);
}

class ProxyHeaders : public ::testing::Test {
 protected:
  static cvt_test::FakePlatform& fake() { return proxy_test::proxy_fake(); }
  void SetUp() override {
    fake().reset();
    ::unsetenv(kSandboxProxyUrlEnv);
  }
  void TearDown() override { ::unsetenv(kSandboxProxyUrlEnv); }

  static ApiClient parent() {
    ClientConfig cfg("https://api.example.com");
    cfg.api_key = "key";
    return ApiClient::create(std::move(cfg)).value();
  }
  static void send_health(const SandboxProxyClient& c) {
    auto sent = block_on(c.health());
    ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  }
};

TEST_F(ProxyHeaders, LocalRouteSendsHostOnly) {
  auto route = route_sandbox_proxy(fake().url() + "/", "sb-local").value();
  auto client =
      SandboxProxyClient::from_route(parent().with_base_url(route.base_url), route, "hint-1").value();
  send_health(client);
  EXPECT_EQ(fake().path(), "/api/v1/health");
  EXPECT_EQ(fake().header("Host"), "sb-local.local");
  EXPECT_EQ(fake().header("X-Corvinthal-Sandbox-Id"), std::nullopt);
  EXPECT_EQ(fake().header("X-Corvinthal-Route-Hint"), "hint-1");
  EXPECT_EQ(fake().header("Authorization"), "Bearer key");
}

TEST_F(ProxyHeaders, SandboxIdHeaderWithoutHost) {
  auto client =
      SandboxProxyClient::create(parent().with_base_url(fake().url()), std::nullopt, "", "sb-2").value();
  send_health(client);
  EXPECT_EQ(fake().header("X-Corvinthal-Sandbox-Id"), "sb-2");
  EXPECT_EQ(fake().header("X-Corvinthal-Route-Hint"), "");  // present, empty
  EXPECT_NE(fake().header("Host"), "sb-2.local");

  auto bad = SandboxProxyClient::create(parent(), std::nullopt, "a\nb", "sb");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), SdkError::Variant::InvalidHeaderValue);
}

TEST_F(ProxyHeaders, ConnectUsesServerUrlThenEnvironment) {
  // A local server URL: both the Host override and the id header.
  auto local = connect_sandbox_proxy(parent(), "sb-3", fake().url() + "//", "hint");
  ASSERT_TRUE(local.ok()) << local.error().display();
  EXPECT_EQ(local->api_client().base_url(), fake().url());
  send_health(*local);
  EXPECT_EQ(fake().header("Host"), "sb-3.local");
  EXPECT_EQ(fake().header("X-Corvinthal-Sandbox-Id"), "sb-3");
  EXPECT_EQ(fake().header("X-Corvinthal-Route-Hint"), "hint");
  EXPECT_EQ(fake().header("Authorization"), "Bearer key");  // the parent's headers

  // No server URL: the environment, when it is not blank.
  ::setenv(kSandboxProxyUrlEnv, " \t ", 1);
  auto blank = connect_sandbox_proxy(parent(), "sb-4", "  ", std::nullopt);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().display(),
            "Client error: server response did not include sandbox_url; refusing to derive a "
            "proxy URL");
  ::setenv(kSandboxProxyUrlEnv, (" " + fake().url() + " ").c_str(), 1);
  auto from_env = connect_sandbox_proxy(parent(), "sb-4", std::nullopt, std::nullopt);
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->api_client().base_url(), fake().url());
  // The server's URL wins over the environment.
  auto server = connect_sandbox_proxy(parent(), "sb-5", "https://proxy.example.com:444/x", std::nullopt);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->api_client().base_url(), "https://proxy.example.com:444");
  EXPECT_EQ(server->host_override(), std::nullopt);
  EXPECT_EQ(server->sandbox_id(), "sb-5");

  auto unroutable = connect_sandbox_proxy(parent(), "sb", "sandbox", std::nullopt);
  ASSERT_FALSE(unroutable.ok());
  EXPECT_EQ(unroutable.error().display(),
            "Client error: invalid proxy url `sandbox`: relative URL without a base");
}

}  // namespace
}  // namespace corvinthal::sandboxes
