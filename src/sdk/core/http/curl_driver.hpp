#pragma once
// Inside the HTTP engine (never included by service code). One client's
// engine is a Pool (options, trust, and a curl share holding the connection,
// DNS and TLS-session caches) served by Drivers: each a curl multi handle
// driven by Asio socket waits and a timer on one executor. The runtime's
// driver serves the `_async` road and every answer read outside the call that
// asked for it; a blocking call's thread has a driver of its own on its own
// loop, so the call never waits for another thread. Through the share both
// find the same idle cleartext connections; TLS connections stay with the
// driver that made them, which shares only DNS answers and TLS sessions.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/http_engine.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/http/tls.hpp"

namespace corvinthal::http {

using Clock = std::chrono::steady_clock;

struct Head {
  std::uint16_t status = 0;
  HeaderMap headers;
  BodyStart body;
};
using HeadResult = Result<Head, HttpError>;
using BodyResult = Result<std::optional<std::string>, HttpError>;

// A waiting task's completion handler, type-erased; completing it posts the
// result to the task's own executor. The task's cancellation slot is left as
// it is: the task emits it on its own executor while this runs on the
// driver's strand, so only the task may clear or reuse it (see
// wait_on_strand for the handler left there).
template <class R>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  void complete(R result) {
    auto impl = std::move(impl_);
    if (impl) impl->complete(std::move(result));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(R result) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(R result) override {
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

class Driver;

// A hop whose time limit ran out before an answer: while waiting for a
// connection, or with the limit already spent by the hops before it.
HttpError send_timed_out(std::string_view url);

// What every driver of one client shares. Connections live in the share, so
// any driver may close one that another opened: the runtime driver keeps its
// sockets registered with its reactor for their whole life, and those are
// closed on its strand only (see close_socket).
class Pool {
 public:
  explicit Pool(EngineOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Made in a process that has forked since: its handles and sockets are
  // the parent's and must not be touched here.
  bool stale() const noexcept;

  const EngineOptions options;
  const tls::TrustStore trust;
  const std::uint64_t generation;
  // Cleartext connections, DNS and TLS sessions, for every driver.
  CURLSH* share = nullptr;
  // DNS and TLS sessions without connections, for TLS transfers: each
  // driver keeps its TLS connections in its own multi handle. A transfer
  // that waits for a connection being set up, to learn whether it speaks
  // HTTP/2, is woken by curl only from the multi handle that sets it up, and
  // an HTTP/2 connection's streams are served by whichever multi handle
  // reads the socket: neither may cross from one driver to another.
  CURLSH* tls_share = nullptr;
  std::atomic<std::uint64_t> connections{0};

  // The close callback of every connection (curl keeps the opener's).
  static int close_socket(void* pool, curl_socket_t fd);

 private:
  friend class Driver;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlock(CURL*, curl_lock_data data, void* pool);

  // Closes `fd` now, or, while drivers that did not open it still watch
  // it, when the last of them lets it go. With sockets_mutex_ held.
  int close_unless_watched(curl_socket_t fd);

  std::mutex locks_[CURL_LOCK_DATA_LAST];
  // Sockets the runtime driver registered for good, and that driver while
  // it lives; sockets curl let go of while it was being destroyed.
  std::mutex sockets_mutex_;
  Driver* reactor_owner_ = nullptr;
  std::unordered_set<curl_socket_t> owned_;
  std::unordered_set<curl_socket_t> closed_while_leaving_;
  // Sockets watched by drivers that did not open them. curl returns a
  // connection to the share before its multi handle drops the socket's
  // registration, so another thread may take that connection and close it
  // while the registration is still being dropped: the close waits for it,
  // and the number cannot be reused under a registration meanwhile.
  struct Borrow {
    int watchers = 0;
    bool close_pending = false;
  };
  std::unordered_map<curl_socket_t, Borrow> borrowed_;
};

struct Watch {
  Watch(curl_socket_t s, asio::posix::stream_descriptor d) : fd(s), desc(std::move(d)) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;  // curl's socket, never closed through this
  int want = 0;
  bool read_pending = false;
  bool write_pending = false;
  bool kick_pending = false;
  int kick_flags = 0;  // readiness seen by the check that queued the kick, for `want` as it is
  bool alive = true;
  bool owned = false;  // made by this driver and kept registered while it is open
  bool fresh = true;   // registered and not waited on yet: the reactor reports its readiness as it is
  unsigned generation = 0;  // bumped when waits are cancelled: their handlers are stale
};

struct Transfer {
  ~Transfer();

  std::shared_ptr<Driver> driver;
  bool counted = false;  // in driver->transfers
  Request request;  // the hop being sent
  bool strip_credentials = false;
  std::optional<std::chrono::nanoseconds> limit;

  // What the transfer takes of its driver's connections while it runs (see
  // Driver::claim): a connection of its own, or a stream of an HTTP/2
  // connection to `origin` (set for TLS transfers on a bounded driver).
  enum class Claim : unsigned char { none, connection, stream };
  Claim claim = Claim::none;
  std::string origin;
  // Waiting for its driver to have a connection for it; its time limit runs
  // from when it asked.
  bool waiting = false;
  std::optional<Clock::time_point> wait_deadline;
  std::optional<asio::steady_timer> wait_timer;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string post_body;

  std::uint16_t status = 0;
  std::vector<HeaderMap::Entry> headers;
  bool head_ready = false;

  ChunkQueue chunks;
  std::size_t buffered = 0;
  bool recv_paused = false;

  std::string upload_buf;
  std::size_t upload_pos = 0;
  std::uint64_t upload_total = 0;
  bool upload_eof = false;
  bool upload_fetching = false;
  bool send_paused = false;
  std::optional<std::string> upload_error;

  // Sent on a connection: curl wants to send it once more (see on_prereq).
  bool sent = false;
  bool resend_refused = false;

  bool attached = false;
  bool done = false;
  std::optional<HttpError> failure;

  Waiter<HeadResult> head_waiter;
  Waiter<BodyResult> body_waiter;
  // Numbers the waits on this transfer: a cancellation handler outlives its
  // wait and must not drop the transfer for a later one.
  std::atomic<std::uint64_t> waits{0};
  std::uint64_t current_wait = 0;  // on the strand
};

// One multi handle on one executor; every curl call it makes runs on its
// strand. `keeps_sockets`: the runtime's driver, whose reactor is always
// running, keeps the sockets it opens registered until they close; a calling
// thread's driver registers a socket only while a transfer of its own uses it.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // `connection_bound`: connections this driver's transfers may hold at
  // once, the others waiting for one (0: no bound).
  static std::shared_ptr<Driver> make(std::shared_ptr<Pool> pool, asio::any_io_executor ex,
                                      bool keeps_sockets, long connection_bound = 0);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // --- on the strand ---------------------------------------------------------
  void start(const std::shared_ptr<Transfer>& t);
  // Detaches a transfer whose answer is no longer wanted.
  void drop(Transfer& t, std::optional<HttpError> why);
  void take_body(const std::shared_ptr<Transfer>& t, Waiter<BodyResult> h);
  void take_head(const std::shared_ptr<Transfer>& t, Waiter<HeadResult> h);

  bool stale() const noexcept { return pool->stale(); }

  // Transfers given to this driver and not yet destroyed (any thread): how
  // busy it is, for choosing among a client's runtime drivers.
  std::atomic<int> transfers{0};

  const std::shared_ptr<Pool> pool;
  // Where every curl call of this driver runs: a strand on the runtime; on a
  // calling thread's loop, which that thread alone runs, the loop's own
  // executor, so that a wait there is no extra turn of the loop.
  asio::any_io_executor strand;

 private:
  friend class Pool;
  friend struct Transfer;
  Driver(std::shared_ptr<Pool> pool, asio::any_io_executor ex, bool keeps_sockets, long connection_bound);

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long ms, void* userp);
  static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static size_t on_header(char* data, size_t size, size_t n, void* userp);
  static size_t on_write(char* data, size_t size, size_t n, void* userp);
  static size_t on_read(char* buf, size_t size, size_t n, void* userp);
  static int on_prereq(void* userp, char*, char*, int, int);
  static void take_upload_piece(Transfer& t, std::string piece);

  // A socket of this driver's that curl has closed (from any thread): its
  // registration goes first, then the descriptor.
  void close_owned(curl_socket_t fd);
  void forget_watch(curl_socket_t fd);
  // Drops the registration of a socket this driver watched without owning
  // it. With the pool's sockets_mutex_ held.
  void give_back(Watch& w);

  // The connection bound: a transfer claims its share of the connections
  // before it is handed to curl, waits in `waiting_` when there is none, and
  // gives it back when curl is done with it.
  void launch(const std::shared_ptr<Transfer>& t);
  long claim_cost(const Transfer& t) const;
  bool claim(Transfer& t);
  void release(Transfer& t);
  void wait_for_connection(const std::shared_ptr<Transfer>& t);
  void admit_waiting();
  void learn_protocol(Transfer& t, bool multiplexed);

  void arm_timer();
  void socket_action(curl_socket_t s, int flags);
  void run_due();
  void defer_due();
  void arm(const std::shared_ptr<Watch>& w);
  void kick(const std::shared_ptr<Watch>& w, int flags);
  static int ready_flags(const Watch& w);
  void flush_heads();
  void collect_done();
  void finish(Transfer& t, CURLcode rc);
  void maybe_deliver_head(Transfer& t);
  HttpError exchange_error(Transfer& t, CURLcode rc);
  void recycle(Transfer& t);
  void resume_receive(Transfer& t);
  void unpause(Transfer& t, int still_paused);
  void fetch_upload(Transfer& t);
  void upload_arrived(Transfer& t, SdkResult<std::string> chunk);
  CURL* acquire();
  std::optional<HttpError> configure(Transfer& t);

  const bool keeps_sockets_;
  // The runtime driver's strand, for running_in_this_thread.
  std::optional<asio::strand<asio::any_io_executor>> serial_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  bool in_curl_ = false;
  bool adding_ = false;
  bool timeout_due_ = false;  // curl asked to be driven at once
  bool running_due_ = false;
  bool due_deferred_ = false;
  std::deque<std::shared_ptr<Watch>> kicks_;  // sockets found ready
  std::optional<Clock::time_point> deadline_;  // curl's, when it has one
  bool timer_armed_ = false;
  std::vector<Transfer*> heads_due_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> owned_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> idle_;

  const long connection_bound_;
  long connections_claimed_ = 0;
  // TLS origins this driver has heard from: whether they answer over HTTP/2,
  // and the streams claimed on their connections.
  struct Origin {
    bool multiplexed = false;
    long streams = 0;
  };
  std::unordered_map<std::string, Origin> origins_;
  std::deque<std::weak_ptr<Transfer>> waiting_;  // in the order they asked
  bool admit_due_ = false;  // a connection was given back while curl ran
};

}  // namespace corvinthal::http
