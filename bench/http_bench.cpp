// ApiClient against plain libcurl on the same local nginx in the same run:
// 2,000 sequential keep-alive GETs (ApiClient vs. one reused easy handle)
// and 2,000 concurrent GETs (ApiClient tasks vs. one raw multi loop).
// Prints requests per second and the ratios.

#include <curl/curl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/processes.hpp"

using namespace corvinthal;
using Clock = std::chrono::steady_clock;

namespace {

// Every one of the four timed runs issues this many requests, so each ratio compares equal work.
constexpr int kRequests = 2000;

// libcurl write callback that throws the body away; returning s * n tells libcurl every byte was
// taken, and a smaller value would make it fail the transfer with a write error.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

// Decoder for send_json that only copies the body, so the sequential run measures the exchange
// rather than any parsing.
SdkResult<std::string> whole_body(std::string_view body) { return std::string(body); }

// Context switches of this process (every thread) so far: each hand-off
// between runtime threads costs at least one.
long context_switches() {
  // Sums voluntary and involuntary switches over all threads of the process, because getrusage is
  // called with RUSAGE_SELF.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// For example, 2000 requests in 0.5 s gives 4000 req/s.
double per_second(int n, Clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

// A single easy handle is reused for every request, which lets libcurl keep one keep-alive
// connection; the result of curl_easy_perform is not checked.
Clock::duration curl_sequential(const std::string& url) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) curl_easy_perform(e);
  auto d = Clock::now() - start;
  curl_easy_cleanup(e);
  return d;
}

// The timed span covers creating and adding all the handles as well as the transfers.
Clock::duration curl_concurrent(const std::string& url) {
  CURLM* m = curl_multi_init();
  std::vector<CURL*> handles;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_multi_add_handle(m, e);
    handles.push_back(e);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(m, &running);
    // Waits up to 1000 ms for socket activity; the loop ends once curl_multi_perform reports no
    // running transfers.
    if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  auto d = Clock::now() - start;
  // Cleanup happens after the duration is taken, so it is not timed.
  for (CURL* e : handles) {
    curl_multi_remove_handle(m, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(m);
  return d;
}

// Runs the requests one after another in a single coroutine; block_on drives it and returns the
// number of failed calls.
Clock::duration sdk_sequential(const ApiClient& c, int* failures) {
  auto run = [&]() -> asio::awaitable<int> {
    int failed = 0;
    for (int i = 0; i < kRequests; ++i) {
      // Read whole within the call, as every record call does: a blocking
      // caller's thread serves the exchange itself.
      auto r = co_await c.send_json<std::string>(c.request(Method::Get, "/").build().value(), &whole_body);
      if (!r) ++failed;
    }
    co_return failed;
  };
  auto start = Clock::now();
  *failures = runtime::block_on(run());
  return Clock::now() - start;
}

// The spawned lambdas capture locals by reference, which holds because this function does not
// return until the promise is set.
Clock::duration sdk_concurrent(const ApiClient& c, int* failures) {
  std::atomic<int> left{kRequests};
  std::atomic<int> failed{0};
  std::promise<void> done;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        runtime::Runtime::get().executor(),
        [&]() -> asio::awaitable<void> {
          auto r = co_await c.send(c.request(Method::Get, "/").build().value());
          bool ok = r.ok();
          // A request counts as successful only after its whole body has been read.
          if (ok) ok = (co_await r->bytes()).ok();
          if (!ok) failed.fetch_add(1);
          // fetch_sub returns the previous value, so only the task that brings the count from 1 to
          // 0 sets the promise, and it does so exactly once.
          if (left.fetch_sub(1) == 1) done.set_value();
        },
        asio::detached);
  }
  done.get_future().wait();
  *failures = failed.load();
  return Clock::now() - start;
}

}  // namespace

int main() {
  // Client and server share one CPU (nginx inherits the mask): on a virtual
  // machine a wake-up across CPUs costs more than a whole request, and where
  // the scheduler puts each side would decide the figures.
  cpu_set_t all;
  // Keeps only the first CPU of the current mask; threads and processes created afterwards inherit
  // it.
  if (::sched_getaffinity(0, sizeof all, &all) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      break;
    }
  }
  // 2,000 concurrent connections need more descriptors than the usual 1,024.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // Raises the soft limit to the hard limit; if that fails it is ignored.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const auto nginx = cvt_test::find_program("nginx");
  // A missing nginx skips the benchmark with exit status 0 instead of failing.
  if (!nginx) {
    std::puts("nginx not found: install nginx-light (scripts/lib/setup.sh) to run this benchmark");
    return 0;
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("cvt-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const int port = cvt_test::free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    // A single nginx process in the foreground, so the whole server stays on the pinned CPU.
    conf << "daemon off; master_process off; worker_processes 1; worker_rlimit_nofile 16384;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << ";\n"
         << "events { worker_connections 8192; }\n"
         << "http { access_log off; keepalive_requests 100000;\n";
    // Puts nginx's temporary directories inside the scratch directory, so nothing is written to
    // its default locations.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << t << "_temp_path " << (dir / t).string() << ";\n";
    // Every request gets a fixed tiny 200 answer, so the figures reflect per-request overhead.
    conf << "server { listen 127.0.0.1:" << port << " backlog=4096; location / { return 200 \"ok\"; } } }\n";
  }
  std::string prefix = dir.string();
  cvt_test::Child server;
  try {
    server = cvt_test::Child::spawn({*nginx, "-p", prefix, "-c", (dir / "nginx.conf").string()});
  } catch (const std::exception&) {
    std::puts("could not start nginx");
    return 1;
  }
  cvt_test::wait_for_port(port);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  ClientConfig cfg(base);
  auto client = ApiClient::create(std::move(cfg)).value();

  int seq_fail = 0, con_fail = 0;
  // One warm-up round each, so that both sides start with a warm server.
  curl_sequential(base + "/");
  sdk_sequential(client, &seq_fail);

  auto curl_seq = curl_sequential(base + "/");
  const long cs0 = context_switches();
  auto sdk_seq = sdk_sequential(client, &seq_fail);
  const long seq_switches = context_switches() - cs0;
  auto curl_con = curl_concurrent(base + "/");
  // A new client for the concurrent run, so the connection count printed below belongs to the
  // sequential client alone.
  auto fresh = ApiClient::create(ClientConfig(base)).value();
  const long cs1 = context_switches();
  auto sdk_con = sdk_concurrent(fresh, &con_fail);
  const long con_switches = context_switches() - cs1;

  // A ratio above 1 means ApiClient served more requests per second than libcurl.
  const double cs = per_second(kRequests, curl_seq), ss = per_second(kRequests, sdk_seq);
  const double cc = per_second(kRequests, curl_con), sc = per_second(kRequests, sdk_con);
  fmt::print("{} sequential keep-alive GETs: ApiClient {:.0f} req/s, libcurl easy loop {:.0f} req/s, ratio {:.2f}\n",
             kRequests, ss, cs, ss / cs);
  fmt::print("{} concurrent GETs:            ApiClient {:.0f} req/s, libcurl multi loop {:.0f} req/s, ratio {:.2f}\n",
             kRequests, sc, cc, sc / cc);
  std::puts("(client and nginx pinned to one CPU)");
  fmt::print("ApiClient context switches per request: sequential {:.2f}, concurrent {:.2f} ({} runtime workers)\n",
             double(seq_switches) / kRequests, double(con_switches) / kRequests,
             runtime::Runtime::get().worker_threads());
  fmt::print("failures: sequential {}, concurrent {}; connections opened by the sequential client: {}\n", seq_fail,
             con_fail, client.connections_opened());

  server.stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
