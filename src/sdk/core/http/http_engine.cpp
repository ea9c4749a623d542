#include "sdk/core/http/http_engine.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/durations.hpp"
#include "sdk/core/http/connection_budget.hpp"
#include "sdk/core/http/curl_driver.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::http {

namespace {

// One curl multi handle does its work on one strand, so one runtime driver
// per client caps a burst of calls at what one thread can drive (measured: a
// burst of 1,000 gathered calls took twice as long on one driver as on four,
// and longer still with curl's own connection queue); and curl looks for a
// connection to reuse, or for the oldest one to close, by walking every
// connection of its cache. A client has a few runtime drivers instead (one
// per two workers, up to kMaxRuntimeDrivers), each with a cache of its own,
// and one budget of connections for them all (connection_budget.hpp).

// Transfers a driver takes before another shares the load: calls one after
// another, or a few at once, keep to the first driver's connections and TLS
// sessions, and HTTP/2 keeps to one connection.
constexpr int kDriverLoad = 16;

// Connections a client's runtime drivers hold at once; calls beyond it wait
// for one. Without a bound a burst of gathered calls opened a connection per
// call, and all of them stayed in the pool afterwards: a few thousand calls
// took every descriptor of a process under the usual limit of 1,024, and
// the program's next open() failed. 100 is what users' other asynchronous
// clients allow a session (aiohttp's connector, httpx's pool), and it leaves
// most of that limit to the program. It costs a burst little: one connection
// serves its calls one after another without a new handshake, and over
// HTTP/2 it carries as many at once as the server allows. Blocking calls are
// not held to it: each thread waits for its own call, so threads hold no
// more connections than there are threads calling.
constexpr long kClientConnections = 100;

}  // namespace

// What a client holds: its runtime drivers, each with its pool (the first
// pool is the client's own: calling threads' drivers use it, and its options
// are the client's), and their connection budget. Drivers on callers' own
// loops are kept by those loops (below). The other runtime drivers are made
// when the first ones are busy, so that a client that is never busy costs
// one of each.
class Engine {
 public:
  explicit Engine(EngineOptions options)
      : budget(std::make_shared<ConnectionBudget>(kClientConnections, runtime::Runtime::get().executor())) {
    // The system's trust is read once, for the client and all its pools.
    auto pool = std::make_shared<Pool>(std::move(options), tls::shared_trust_store());
    drivers_[0] = Driver::make(pool, runtime::Runtime::get().executor(), budget, 0);
    budget->add_driver(0, drivers_[0]);
    pools_[0] = std::move(pool);
    count_.store(1, std::memory_order_release);
  }

  bool stale() const noexcept { return pools_[0]->stale(); }
  const std::shared_ptr<Pool>& pool() const noexcept { return pools_[0]; }

  // The driver numbered `i` (made already).
  const std::shared_ptr<Driver>& runtime_driver(unsigned i) const { return drivers_[i]; }

  // Where a call's own new connection would go: the least busy driver, the
  // first one on a tie; a new one when all are busy and there may be more.
  // Any thread.
  unsigned driver_for_new_connection() {
    std::size_t n = count_.load(std::memory_order_acquire);
    // The calls waiting in the budget's line are load too: they start on
    // the least busy drivers there are when a connection is there for them
    // (ConnectionBudget::serve). A first burst to a TLS origin waits whole
    // for the origin's first connection, to learn whether it multiplexes:
    // counting only the transfers started, the client grew no driver during
    // it, the burst opened every connection on the first, and each later
    // burst, served by those connections, ran on that one strand.
    const int waiting = static_cast<int>(std::min<std::size_t>(budget->waiting() / n, kDriverLoad));
    std::size_t best = 0;
    int load = drivers_[0]->transfers.load(std::memory_order_relaxed) + waiting;
    for (std::size_t i = 1; i < n && load >= kDriverLoad; ++i) {
      const int l = drivers_[i]->transfers.load(std::memory_order_relaxed) + waiting;
      if (l < load) {
        load = l;
        best = i;
      }
    }
    if (load < kDriverLoad || n == limit()) return static_cast<unsigned>(best);
    std::lock_guard lock(grow_);
    n = count_.load(std::memory_order_relaxed);
    if (n == limit()) return static_cast<unsigned>(best);
    pools_[n] = std::make_shared<Pool>(pools_[0]->options, tls::share(pools_[0]->trust));
    drivers_[n] = Driver::make(pools_[n], runtime::Runtime::get().executor(), budget, static_cast<unsigned>(n));
    budget->add_driver(static_cast<unsigned>(n), drivers_[n]);
    count_.store(n + 1, std::memory_order_release);
    return static_cast<unsigned>(n);
  }

  std::uint64_t connections_opened() const {
    std::uint64_t total = 0;
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) total += pools_[i]->connections.load();
    return total;
  }

  std::vector<long> connections_by_driver() const {
    std::vector<long> out(count_.load(std::memory_order_acquire));
    for (std::size_t d = 0; d < out.size(); ++d)
      for (const auto& [origin, n] : budget->sockets_of(static_cast<unsigned>(d))) out[d] += n.sockets;
    return out;
  }

  const std::shared_ptr<ConnectionBudget> budget;

 private:
  static std::size_t limit() {
    return std::clamp<std::size_t>(runtime::Runtime::get().worker_threads() / 2, 1, kMaxRuntimeDrivers);
  }

  // Slots below count_ are set once, before count_ passes them, and never
  // change afterwards.
  std::array<std::shared_ptr<Pool>, kMaxRuntimeDrivers> pools_;
  std::array<std::shared_ptr<Driver>, kMaxRuntimeDrivers> drivers_;
  std::atomic<std::size_t> count_{0};
  std::mutex grow_;
};

HttpError forked_client_error() {
  HttpError e = HttpError::make(std::string(runtime::kCreatedBeforeFork));
  e.usage = true;
  return e;
}

namespace {

HttpError redirect_error(const std::string& from, std::string cause) {
  return HttpError::make(fmt::format("error following redirect for url ({})", url::redact(from)),
                         {std::move(cause)});
}

// The absolute URL of `location` seen from `base`, if it is http or https.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  std::string loc(location);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
      out = std::string(full);
    curl_free(scheme);
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Hands a waiter for R to `take` on the driver's strand and waits for what
// it is given. Cancelling the waiting task abandons the transfer.
template <class R, class Take>
asio::awaitable<R> wait_on_strand(std::shared_ptr<Transfer> t, Take take) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [t, take](auto handler) {
        if (t->driver->stale()) {
          Waiter<R> h(std::move(handler));
          h.complete(R(fail(forked_client_error())));
          return;
        }
        const std::uint64_t wait = ++t->waits;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Stays in the task's slot once the wait is over, until the task
          // reuses the slot: it keeps no transfer alive and acts only while
          // its own wait is pending.
          slot.assign([weak = std::weak_ptr<Transfer>(t), wait](asio::cancellation_type) {
            auto t = weak.lock();
            if (!t) return;
            asio::post(t->driver->strand, [t, wait] {
              if (t->current_wait == wait && (t->head_waiter || t->body_waiter))
                t->driver->drop(*t, HttpError::make("operation cancelled"));
            });
          });
        }
        Waiter<R> h(std::move(handler));
        asio::dispatch(t->driver->strand, [t, take, wait, h = std::move(h)]() mutable {
          t->current_wait = wait;
          take(t, std::move(h));
        });
      },
      asio::use_awaitable);
}

// Starts the transfer and waits for its head.
asio::awaitable<HeadResult> start_and_wait(std::shared_ptr<Transfer> transfer) {
  return wait_on_strand<HeadResult>(
      std::move(transfer), [](const std::shared_ptr<Transfer>& t, Waiter<HeadResult> h) {
        if (!t->attached && !t->done) t->driver->start(t);
        t->driver->take_head(t, std::move(h));
      });
}

// A transfer as a call of the client's connection budget: once admitted, it
// starts on its driver's strand, in a turn of its own, never through the
// task that waits for it.
struct BudgetedTransfer final : BudgetCall {
  BudgetedTransfer(std::shared_ptr<Transfer> t, Waiter<HeadResult> head, std::uint64_t wait)
      : transfer(std::move(t)), head(std::move(head)), wait(wait) {}

  void admitted(const std::shared_ptr<BudgetDriver>& driver, BudgetHold hold, bool waited,
                std::optional<Clock::time_point> deadline) override {
    const std::shared_ptr<Transfer>& t = transfer;
    t->driver = std::static_pointer_cast<Driver>(driver);
    t->hold = hold;
    t->driver->transfers.fetch_add(1, std::memory_order_relaxed);
    t->counted = true;
    // Its time limit runs from when the call asked.
    if (waited && deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      t->limit = std::max(left, std::chrono::nanoseconds(1));
    }
    asio::post(t->driver->strand, [t, head = std::move(head), wait = wait]() mutable {
      t->current_wait = wait;
      if (!t->attached && !t->done) t->driver->start(t);
      t->driver->take_head(t, std::move(head));
    });
  }

  void failed(HttpError why) override { head.complete(HeadResult(fail(std::move(why)))); }

  std::shared_ptr<Transfer> transfer;
  Waiter<HeadResult> head;
  std::uint64_t wait;
};

// Starts the transfer on the runtime driver the client's connection budget
// names, once it has a connection for it (see ConnectionBudget::start), and
// waits for its head. Cancelling the waiting task takes the call out of
// line, or abandons the transfer once it has started.
asio::awaitable<HeadResult> admit_and_start(const std::shared_ptr<Engine>& engine, std::shared_ptr<Transfer> t,
                                            std::uint64_t seq, bool own, std::optional<Clock::time_point> deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HeadResult)>(
      [engine, t, seq, own, deadline](auto handler) {
        const std::uint64_t wait = ++t->waits;
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::string origin = url::origin(t->request.url);
        auto call = std::make_shared<BudgetedTransfer>(t, Waiter<HeadResult>(std::move(handler)), wait);
        // A stall-limited call's limits judge its own connection attempt
        // only: waiting for another call's would be judged by nothing, for
        // as long as that attempt's limit, and a store that never finishes
        // TLS would take its parts' attempts one after another.
        const bool hurried = t->request.stall_limit.has_value();
        std::weak_ptr<BudgetWaiting> place =
            engine->budget->start(std::move(call), origin, t->request.url, seq, own, hurried,
                                  engine->driver_for_new_connection(), deadline);
        if (!slot.is_connected()) return;
        // Left in the task's slot once the wait is over, like the transfers'
        // own (wait_on_strand): it keeps nothing alive and acts only while
        // its own wait is pending.
        slot.assign([budget = std::weak_ptr<ConnectionBudget>(engine->budget), place,
                     weak = std::weak_ptr<Transfer>(t), wait](asio::cancellation_type) {
          auto b = budget.lock();
          if (!b || b->cancel(place)) return;
          auto t = weak.lock();
          if (!t || !t->driver) return;
          asio::post(t->driver->strand, [t, wait] {
            if (t->current_wait == wait && (t->head_waiter || t->body_waiter))
              t->driver->drop(*t, HttpError::make("operation cancelled"));
          });
        });
      },
      asio::use_awaitable);
}

// A blocking call's thread keeps one driver per client on its loop, for as
// long as the client lives; a client dropped since is let go at the next miss.
struct CallerDrivers {
  struct Entry {
    const Engine* key;
    std::weak_ptr<Engine> client;
    std::shared_ptr<Driver> driver;
  };
  std::vector<Entry> entries;
};
constexpr char kCallerDriversKey = 0;

// The calling thread's own driver when the task runs on that thread's loop
// and the answer is read within the task; none otherwise: the call goes to a
// runtime driver, which the client's budget picks. An answer read later may
// be read from anywhere, and a calling thread's loop runs only while that
// thread waits for a call of its own.
std::shared_ptr<Driver> caller_driver(const std::shared_ptr<Engine>& engine, const asio::any_io_executor& ex,
                                      ReadScope scope) {
  if (scope != ReadScope::ThisTask) return nullptr;
  runtime::CallerLoop* loop = runtime::CallerLoop::running(ex);
  if (!loop) return nullptr;
  std::shared_ptr<void>& slot = loop->slot(&kCallerDriversKey);
  if (!slot) slot = std::make_shared<CallerDrivers>();
  auto& entries = static_cast<CallerDrivers*>(slot.get())->entries;
  for (const auto& e : entries)
    if (e.key == engine.get() && !e.client.expired()) return e.driver;
  std::erase_if(entries, [](const CallerDrivers::Entry& e) { return e.client.expired(); });
  auto driver = Driver::make(engine->pool(), loop->io().get_executor());
  entries.push_back({engine.get(), engine, driver});
  return driver;
}

}  // namespace

std::shared_ptr<Engine> make_engine(EngineOptions options) {
  // In the child of a fork an engine of the parent is left undestroyed: its
  // cleanup would end the parent's TLS sessions on their shared sockets and
  // take those sockets out of the parent's epoll set.
  return std::shared_ptr<Engine>(new Engine(std::move(options)), [](Engine* e) {
    if (!e->stale()) delete e;
  });
}

std::optional<std::string> check_url(const std::string& text) {
  // The verdict depends on the text alone, and a thread tends to send to
  // one URL again and again (polling a sandbox): the last URL it found
  // valid is not parsed again. One that may carry a secret (user-info, a
  // query such as a signature) is not kept.
  thread_local std::string last_valid;
  // curl takes the URL as a C string: a NUL would end it there, and the
  // request would go to another resource.
  if (text.find('\0') != std::string::npos) return std::string("invalid URL");
  if (!last_valid.empty() && text == last_valid) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::string("invalid URL");
  std::optional<std::string> why;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    why = "invalid URL";
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
    why = "URL scheme is not allowed";
  } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !*host) {
    why = "URL has no host";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!why && text.find_first_of("@?") == std::string::npos) last_valid = text;
  return why;
}

std::uint64_t connections_opened(const Engine& engine) { return engine.connections_opened(); }

std::vector<long> connections_by_driver(const Engine& engine) { return engine.connections_by_driver(); }

void abandon(const std::shared_ptr<Transfer>& t) {
  if (!t || !t->driver || t->driver->stale()) return;
  asio::dispatch(t->driver->strand, [t] { t->driver->drop(*t, std::nullopt); });
}

asio::awaitable<Result<std::optional<std::string>, HttpError>> read_body(
    const std::shared_ptr<Transfer>& transfer) {
  return wait_on_strand<BodyResult>(transfer, [](const std::shared_ptr<Transfer>& t, Waiter<BodyResult> h) {
    t->driver->take_body(t, std::move(h));
  });
}

asio::awaitable<Result<Response, HttpError>> execute(std::shared_ptr<Engine> engine, Request request,
                                                     ReadScope scope) {
  if (engine->stale()) co_return fail(forked_client_error());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = deadline_after(*request.timeout);
  bool strip = false;
  std::uint64_t seq = 0;  // the call's place in line for a connection, kept across hops
  bool delayed = false;   // it went back in line: its limit runs from the deadline
  bool refused = false;   // curl found no room for it where the budget saw some
  for (int hop = 0;;) {
    auto t = std::make_shared<Transfer>();
    t->strip_credentials = strip;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      if ((hop > 0 || delayed) && left < kLeastTimeLeft) co_return fail(send_timed_out(request.url));
      t->limit = hop == 0 && !delayed ? *request.timeout : left;
    }
    // The transfer owns the request from here on; the strand may read it
    // (the body stream) while this task looks at it, but nobody writes it.
    t->request = std::move(request);
    std::optional<asio::awaitable<HeadResult>> starting;
    // A stall limit is judged from what is known of the transfer's
    // connection, which only a runtime driver's records name.
    if (auto own = t->request.stall_limit ? nullptr : caller_driver(engine, ex, scope)) {
      t->driver = std::move(own);
      t->driver->transfers.fetch_add(1, std::memory_order_relaxed);
      t->counted = true;
      starting.emplace(start_and_wait(t));
    } else {
      if (!seq) seq = engine->budget->next_seq();
      starting.emplace(admit_and_start(engine, t, seq, refused, deadline));
    }
    // Named first: g++ 12 loses temporaries in an awaited call's arguments.
    HeadResult head = co_await std::move(*starting);
    if (!head) co_return fail(std::move(head).error());
    if (head->wait_again) {
      // Nothing was sent: the same hop, once a connection is free.
      request = std::move(t->request);
      delayed = refused = true;
      continue;
    }

    const Request& sent = t->request;
    auto location = head->headers.get("Location");
    if (engine->pool()->options.follow_redirects && is_redirect(head->status) && location &&
        !sent.stream_body) {
      if (hop >= kMaxRedirects) {
        abandon(t);
        co_return fail(redirect_error(sent.url, "too many redirects"));
      }
      auto next = resolve_location(sent.url, *location);
      if (!next) {
        abandon(t);
        co_return fail(redirect_error(sent.url, "invalid redirect location"));
      }
      request = sent;
      abandon(t);
      if (url::origin(*next) != url::origin(request.url)) strip = true;
      const bool extension = !request.extension_method.empty();
      const bool to_get = head->status == 303
                              ? (extension || request.method != Method::Head)
                              : (head->status <= 302 && !extension && request.method == Method::Post);
      if (to_get) {
        request.method = Method::Get;
        request.extension_method.clear();
        request.body.reset();
        request.shared_body.reset();
        for (auto h : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
          request.headers.remove(h);
      }
      request.url = std::move(*next);
      refused = false;
      ++hop;
      continue;
    }
    std::string answered = sent.url;
    co_return Response(head->status, std::move(head->headers), std::move(answered), std::move(t),
                       std::move(head->body));
  }
}

}  // namespace corvinthal::http
