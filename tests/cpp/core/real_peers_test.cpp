// The engine against real peers: nginx with a test CA made by openssl (TLS
// trust, HTTP/2, connection reuse, redirects to another origin) and
// tinyproxy (proxies from the environment).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/fake_platform.hpp"
#include "support/processes.hpp"
#include "python/binding/error_arguments.hpp"

using corvinthal::py::map_error;
using corvinthal::py::ErrorFamily;
using corvinthal::py::ErrorKind;

using namespace corvinthal;
using corvinthal::runtime::block_on;

namespace {

using cvt_test::ScopedEnv;

// nginx with four TLS servers: `trusted` (HTTP/2, echoes the protocol, the
// connection number and the credential headers), `other` (same, another
// origin), `http1` (same, HTTP/1.1 only) and `untrusted` (a certificate from
// a CA nobody trusts); and
// in cleartext, `closing`, which ends each connection after two requests,
// and `plain`, the echo kept alive.
class Nginx {
 public:
  static std::unique_ptr<Nginx>& instance() {
    static std::unique_ptr<Nginx> n = start();
    return n;
  }

  int trusted = 0, other = 0, closing = 0, untrusted = 0, plain = 0, http1 = 0;
  std::string ca_file;

 private:
  static std::unique_ptr<Nginx> start() {
    auto bin = cvt_test::find_program("nginx");
    if (!bin) return nullptr;
    auto n = std::make_unique<Nginx>();
    const std::string d = n->dir_.path();
    if (!cvt_test::make_certificate(n->dir_, "test-ca", "server") ||
        !cvt_test::make_certificate(n->dir_, "rogue-ca", "rogue"))
      throw std::runtime_error("openssl could not make the test certificates");
    n->ca_file = d + "/test-ca.pem";
    n->trusted = cvt_test::free_port();
    n->other = cvt_test::free_port();
    n->closing = cvt_test::free_port();
    n->untrusted = cvt_test::free_port();
    n->plain = cvt_test::free_port();
    n->http1 = cvt_test::free_port();
    const std::string echo =
        "location / { return 200 \"$server_protocol $connection "
        "auth=[$http_authorization] org=[$http_x_forwarded_organization_id] "
        "project=[$http_x_forwarded_project_id]\"; }\n";
    auto server = [&](int port, const std::string& cert, const std::string& extra, bool h2 = true) {
      return "server { listen 127.0.0.1:" + std::to_string(port) + (h2 ? " ssl http2;\n" : " ssl;\n") +
             "ssl_certificate " + d +
             "/" + cert + ".pem; ssl_certificate_key " + d + "/" + cert + ".key;\n" + extra + echo + "}\n";
    };
    std::string conf = "daemon off; master_process off; worker_processes 1;\n";
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http { access_log " + d + "/access.log; keepalive_requests 10000;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string(t) + "_temp_path " + d + "/" + t + ";\n";
    cvt_test::write_file(d + "/big.bin", std::string(6 << 20, 'b'));
    conf += server(n->trusted, "server",
                   "location = /big { alias " + d + "/big.bin; }\n"
                   "location = /away { return 302 https://127.0.0.1:" + std::to_string(n->other) + "/landed; }\n"
                   "location = /here { return 302 /stay; }\n");
    conf += server(n->other, "server", "");
    conf += server(n->http1, "server", "", false);
    conf += "server { listen 127.0.0.1:" + std::to_string(n->closing) + "; keepalive_requests 2;\n" + echo + "}\n";
    conf += server(n->untrusted, "rogue", "");
    conf += "server { listen 127.0.0.1:" + std::to_string(n->plain) + ";\n" + echo + "}\n";
    conf += "}\n";
    cvt_test::write_file(d + "/nginx.conf", conf);
    n->child_ = cvt_test::Child::spawn({*bin, "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.log");
    for (int port : {n->trusted, n->other, n->closing, n->untrusted, n->plain, n->http1})
      if (!cvt_test::wait_for_port(port))
        throw std::runtime_error("nginx did not start: " + cvt_test::read_file(d + "/error.log") +
                                 cvt_test::read_file(d + "/nginx.log"));
    return n;
  }

  cvt_test::TempDir dir_;
  cvt_test::Child child_;
};

std::string https_url(int port) { return "https://127.0.0.1:" + std::to_string(port); }

SdkResult<std::string> get_text(const ApiClient& c, std::string_view path) {
  auto run = [&]() -> asio::awaitable<SdkResult<std::string>> {
    auto req = c.request(Method::Get, path).build();
    if (!req) co_return fail(std::move(req).error());
    auto r = co_await c.send(std::move(req).value());
    if (!r) co_return fail(std::move(r).error());
    co_return co_await r->bytes();
  };
  return block_on(run());
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::instance()) GTEST_SKIP() << "nginx is not installed (scripts/lib/setup.sh installs nginx-light)";
    nginx = Nginx::instance().get();
  }
  ApiClient trusting_client(int port, bool follow = true) {
    // The system store is read when the client is built.
    ScopedEnv env("SSL_CERT_FILE", nginx->ca_file);
    ClientConfig cfg = ClientConfig(https_url(port)).with_api_key("k-1").with_scope("o-1", "p-1");
    cfg.follow_redirects = follow;
    return ApiClient::create(std::move(cfg)).value();
  }
  Nginx* nginx = nullptr;
};

}  // namespace

TEST_F(NginxTest, TrustsTheStoreNamedBySslCertFileAndSpeaksHttp2) {
  auto c = trusting_client(nginx->trusted);
  auto body = get_text(c, "/");
  ASSERT_TRUE(body.ok()) << body.error().full_text();
  EXPECT_EQ(body->rfind("HTTP/2.0 ", 0), 0u) << *body;
  EXPECT_NE(body->find("auth=[Bearer k-1] org=[o-1] project=[p-1]"), std::string::npos) << *body;
}

TEST_F(NginxTest, RefusesCertificatesItDoesNotTrust) {
  // Signed by another CA.
  auto c = trusting_client(nginx->untrusted);
  auto r = get_text(c, "/");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().http_error(), nullptr);
  EXPECT_TRUE(r.error().http_error()->no_connection) << r.error().full_text();
  EXPECT_EQ(map_error(r.error(), ErrorFamily::SandboxClient).kind, ErrorKind::Connection);
  // Without the test CA the trusted server is a stranger too.
  auto plain = ApiClient::create(ClientConfig(https_url(nginx->trusted))).value();
  auto s = get_text(plain, "/");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().http_error()->no_connection);
}

TEST_F(NginxTest, RequestsOfOneClientShareOneConnection) {
  auto c = trusting_client(nginx->trusted);
  auto derived = c.with_base_url(https_url(nginx->trusted));
  std::set<std::string> connections;
  for (int i = 0; i < 12; ++i) {
    auto body = get_text(i % 2 ? c : derived, "/");
    ASSERT_TRUE(body.ok()) << body.error().full_text();
    std::istringstream in(*body);
    std::string proto, conn;
    in >> proto >> conn;
    connections.insert(conn);
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(c.connections_opened(), 1u);

  // Concurrent requests multiplex over HTTP/2 on that connection.
  auto one = [&]() -> asio::awaitable<std::string> {
    auto body = co_await c.send(c.request(Method::Get, "/").build().value());
    if (!body) co_return "failed";
    auto text = co_await body->bytes();
    co_return text ? text->substr(0, text->find(" auth")) : "failed";
  };
  auto together = [&]() -> asio::awaitable<std::set<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, d, e] = co_await (one() && one() && one() && one());
    co_return std::set<std::string>{a, b, d, e};
  };
  auto seen = block_on(together());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count("failed"), 0u);
  EXPECT_EQ(c.connections_opened(), 1u);
}

namespace {

// Four threads blocking on their own loops and four tasks on the runtime,
// all at once, each making 15 calls read within the call; the calls that
// failed or whose answer does not begin with `prefix`.
int calls_of_threads_and_tasks_together(const ApiClient& c, std::string_view prefix) {
  auto whole = [](std::string_view b) { return SdkResult<std::string>(std::string(b)); };
  std::atomic<int> failed{0};
  auto many = [&](int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto r = co_await c.send_json<std::string>(c.request(Method::Get, "/").build().value(), whole);
      if (!r || !r->value.starts_with(prefix)) ++failed;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { block_on(many(15)); });
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(asio::co_spawn(runtime::Runtime::get().executor(), many(15), asio::use_future));
  for (auto& t : threads) t.join();
  for (auto& t : tasks) t.get();
  return failed.load();
}

}  // namespace

TEST_F(NginxTest, ConnectionsEndedUnderOneCallerAreLetGoByAnother) {
  // Threads and runtime tasks take turns on connections the server keeps
  // ending: each is closed by whichever driver sees it end, whoever opened
  // it.
  auto c = ApiClient::create(ClientConfig("http://127.0.0.1:" + std::to_string(nginx->closing))).value();
  EXPECT_EQ(calls_of_threads_and_tasks_together(c, ""), 0);
  EXPECT_GE(c.connections_opened(), 8u * 15 / 2);  // the server did end them
}

TEST_F(NginxTest, ThreadsAndRuntimeTasksStartTogetherOnAFreshTlsClient) {
  // Blocking calls on their threads' own loops and `_async` ones on the
  // runtime, on a client that has no connection yet: none may wait for a
  // connection another driver is still setting up.
  for (const auto& [port, protocol] : {std::pair{nginx->trusted, "HTTP/2.0 "}, std::pair{nginx->http1, "HTTP/1.1 "}}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(calls_of_threads_and_tasks_together(trusting_client(port), protocol), 0);
  }
}

// Sockets this process has open.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST_F(NginxTest, ABurstOfRequestsKeepsItsConnectionsForTheNextOne) {
  // When a burst ends, the connections it opened stay for the next one
  // rather than being closed as fewer and fewer transfers run; a burst
  // spreads over the client's runtime drivers and their shares.
  auto c = ApiClient::create(ClientConfig("http://127.0.0.1:" + std::to_string(nginx->plain))).value();
  std::atomic<int> failed{0};
  auto one = [&]() -> asio::awaitable<void> {
    auto r = co_await c.send(c.request(Method::Get, "/").build().value());
    if (!r) {
      ++failed;
      co_return;
    }
    if (!co_await r->bytes()) ++failed;
  };
  auto burst = [&] {
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 150; ++i)
      calls.push_back(asio::co_spawn(runtime::Runtime::get().executor(), one(), asio::use_future));
    for (auto& f : calls) f.get();
  };
  const std::size_t sockets_before = open_sockets();
  burst();
  const std::uint64_t opened = c.connections_opened();
  const std::size_t kept = open_sockets() - sockets_before;
  burst();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(opened, 16u);  // the burst did run many at once
  EXPECT_GE(kept, opened) << opened << " connections opened";
}

// A first burst to a TLS origin waits for its first connection, to learn
// whether it multiplexes; the connections the burst then opens (HTTP/1.1)
// are spread over the client's runtime drivers, as a known origin's are.
// Opened all on one driver, they carried every later burst on that one
// driver's thread.
TEST_F(NginxTest, AFirstBurstToATlsOriginSpreadsItsConnectionsOverTheRuntimeDrivers) {
  if (runtime::Runtime::get().worker_threads() < 8) {
    // A client has a runtime driver per two workers, up to four: the case
    // runs in a process of its own whose runtime has eight.
    const cvt_test::TempDir dir;
    const std::string log = dir.path() + "/child.log";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const bool ok = cvt_test::run_shell("CORVINTHAL_WORKER_THREADS=8 '" + self +
                                        "' --gtest_brief=1 --gtest_filter=" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                                        "." + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                        " >'" + log + "' 2>&1");
    EXPECT_TRUE(ok) << cvt_test::read_file(log);
    return;
  }
  auto c = trusting_client(nginx->http1);
  std::mutex m;
  std::vector<std::string> failures;
  auto one = [&]() -> asio::awaitable<void> {
    std::optional<std::string> failure;
    auto r = co_await c.send(c.request(Method::Get, "/").build().value());
    if (!r) {
      failure = r.error().full_text();
    } else {
      auto body = co_await r->bytes();
      if (!body) failure = body.error().full_text();
    }
    if (failure) {
      std::lock_guard lock(m);
      failures.push_back(std::move(*failure));
    }
  };
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 300; ++i)
    calls.push_back(asio::co_spawn(runtime::Runtime::get().executor(), one(), asio::use_future));
  for (auto& f : calls) f.get();
  // Every driver trusts what the client trusted when it was made, though
  // the environment has changed since (trusting_client's variable is gone).
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << (failures.empty() ? "" : failures[0]);
  const std::vector<long> per = c.connections_by_driver();
  long total = 0, busiest = 0;
  for (long n : per) {
    total += n;
    busiest = std::max(busiest, n);
  }
  std::string seen;
  for (long n : per) seen += std::to_string(n) + " ";
  EXPECT_GE(per.size(), 2u) << "connections by driver: " << seen;
  EXPECT_GT(total, 16) << "the burst ran many calls at once; by driver: " << seen;
  EXPECT_LE(busiest * 2, total) << "connections by driver: " << seen;
}

TEST_F(NginxTest, SlowReaderGetsALargeBodyWholeOverHttp2) {
  auto c = trusting_client(nginx->trusted);
  auto run = [&]() -> asio::awaitable<SdkResult<std::size_t>> {
    auto r = co_await c.send(c.request(Method::Get, "/big").build().value());
    if (!r) co_return fail(std::move(r).error());
    // Let the engine fill its buffer and pause the stream before reading.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await wait.async_wait(asio::use_awaitable);
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await r->next_chunk();
      if (!piece) co_return fail(std::move(piece).error());
      if (!*piece) break;
      total += (*piece)->size();
    }
    co_return total;
  };
  auto total = block_on(run());
  ASSERT_TRUE(total.ok()) << total.error().full_text();
  EXPECT_EQ(*total, std::size_t(6) << 20);
}

TEST_F(NginxTest, RedirectToAnotherOriginDropsCredentials) {
  auto c = trusting_client(nginx->trusted);
  auto away = get_text(c, "/away");
  ASSERT_TRUE(away.ok()) << away.error().full_text();
  EXPECT_NE(away->find("auth=[] org=[] project=[]"), std::string::npos) << *away;
  auto here = get_text(c, "/here");
  ASSERT_TRUE(here.ok());
  EXPECT_NE(here->find("auth=[Bearer k-1]"), std::string::npos) << *here;
}

namespace {

class Tinyproxy {
 public:
  static std::unique_ptr<Tinyproxy>& instance() {
    static std::unique_ptr<Tinyproxy> t = start();
    return t;
  }
  int port = 0;
  std::string log() const { return cvt_test::read_file(dir_.file("tinyproxy.log")); }

 private:
  static std::unique_ptr<Tinyproxy> start() {
    auto bin = cvt_test::find_program("tinyproxy");
    if (!bin) return nullptr;
    auto t = std::make_unique<Tinyproxy>();
    t->port = cvt_test::free_port();
    std::string conf = "Port " + std::to_string(t->port) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n" +
                       "MaxClients 20\nLogLevel Info\nLogFile \"" + t->dir_.file("tinyproxy.log") + "\"\n" +
                       "PidFile \"" + t->dir_.file("tinyproxy.pid") + "\"\n";
    if (::geteuid() == 0) conf += "User root\nGroup root\n";
    cvt_test::write_file(t->dir_.file("tinyproxy.conf"), conf);
    t->child_ = cvt_test::Child::spawn({*bin, "-d", "-c", t->dir_.file("tinyproxy.conf")}, t->dir_.file("out.log"));
    if (!cvt_test::wait_for_port(t->port))
      throw std::runtime_error("tinyproxy did not start: " + cvt_test::read_file(t->dir_.file("out.log")));
    return t;
  }
  cvt_test::TempDir dir_;
  cvt_test::Child child_;
};

}  // namespace

TEST(ProxyTest, ProxiesComeFromTheEnvironment) {
  if (!Tinyproxy::instance()) GTEST_SKIP() << "tinyproxy is not installed (scripts/lib/setup.sh installs it)";
  auto& proxy = *Tinyproxy::instance();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
  auto* fake = &cvt_test::FakePlatform::shared();
  fake->reset();
  fake->script(R"({"path": "/p", "body": "ok", "repeat": -1})");
  auto c = ApiClient::create(ClientConfig(fake->url())).value();

  {
    ScopedEnv http("http_proxy", proxy_url);
    ScopedEnv none("no_proxy", "");
    ASSERT_TRUE(get_text(c, "/p").ok());
    auto via = fake->header("Via");
    ASSERT_TRUE(via.has_value());
    EXPECT_NE(via->find("tinyproxy"), std::string::npos);
  }
  {
    ScopedEnv http("http_proxy", proxy_url);
    ScopedEnv bypass("no_proxy", "127.0.0.1");
    ASSERT_TRUE(get_text(c, "/p").ok());
    EXPECT_EQ(fake->header("Via"), std::nullopt);
  }
  if (Nginx::instance()) {
    // TLS through the proxy's CONNECT tunnel, verified end to end.
    ScopedEnv https("https_proxy", proxy_url);
    ScopedEnv none("no_proxy", "");
    ScopedEnv ca("SSL_CERT_FILE", Nginx::instance()->ca_file);
    auto tls = ApiClient::create(ClientConfig(https_url(Nginx::instance()->trusted))).value();
    auto body = get_text(tls, "/");
    ASSERT_TRUE(body.ok()) << body.error().full_text();
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  }
}
