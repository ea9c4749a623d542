#pragma once
// Inside the HTTP engine (never included by service code). One client's
// engine is a Pool (options, trust, and curl shares holding the DNS and
// TLS-session caches, and for the calling threads their cleartext
// connections) served by Drivers: each a curl multi handle driven by Asio
// socket waits and a timer on one executor. The runtime's drivers serve the
// `_async` road and every answer read outside the call that asked for it,
// each keeping its connections in its own multi handle, counted by the
// client's ConnectionBudget; a blocking call's thread has a driver of its
// own on its own loop, so the call never waits for another thread, and the
// calling threads find each other's idle cleartext connections through the
// share. TLS connections stay with the driver that made them.

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/connection_budget.hpp"
#include "sdk/core/http/http_engine.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/http/tls.hpp"
#include "sdk/core/http/tls_writes.hpp"
#include "sdk/core/http/waiter.hpp"

namespace corvinthal::http {

using Clock = std::chrono::steady_clock;

struct Head {
  std::uint16_t status = 0;
  HeaderMap headers;
  BodyStart body;
  // No answer: curl wanted a connection for the transfer that the client's
  // budget refused, before anything was sent. The call waits in line again.
  bool wait_again = false;
};
using HeadResult = Result<Head, HttpError>;
using BodyResult = Result<std::optional<std::string>, HttpError>;

class Driver;

// Whether the drivers check their records after every turn of curl
// (CORVINTHAL_CHECK_CONNECTIONS=1 when the module is loaded; for tests).
bool checking_records() noexcept;

// Whether curl may send the request once more on a new connection when the
// reused one ended before any byte of the answer (see on_prereq).
bool resendable(const Request& r);

// What every driver of one client shares. The calling threads' drivers keep
// their cleartext connections in `share`, so any of them may close one that
// another opened; each watches a socket through a descriptor of its own (see
// Watch), so a close never pulls a registration from under another.
class Pool {
 public:
  Pool(EngineOptions options, tls::TrustStore trust);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Made in a process that has forked since: its handles and sockets are
  // the parent's and must not be touched here.
  bool stale() const noexcept;

  const EngineOptions options;
  const tls::TrustStore trust;
  const std::uint64_t generation;
  // Cleartext connections, DNS and TLS sessions, for the calling threads.
  CURLSH* share = nullptr;
  // DNS and TLS sessions without connections, for TLS transfers and for the
  // runtime drivers: those keep their connections in their own multi handle,
  // where the client's budget counts them and only they close them. A transfer
  // that waits for a connection being set up, to learn whether it speaks
  // HTTP/2, is woken by curl only from the multi handle that sets it up, and
  // an HTTP/2 connection's streams are served by whichever multi handle
  // reads the socket: neither may cross from one driver to another.
  CURLSH* sessions = nullptr;
  std::atomic<std::uint64_t> connections{0};

  // The close callback of the calling threads' connections (curl keeps the
  // opener's, and a connection in `share` may be closed by any of them).
  static int close_socket(void* pool, curl_socket_t fd) noexcept;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* pool) noexcept;

  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// A socket curl asked to be told about, registered with the reactor. A
// runtime driver's connection is registered under curl's own descriptor once
// it is established: curl closes it only through the close callback
// (on_close), which takes the registration out first. Until then, and for
// every socket of a calling thread's driver, the registration is on a
// duplicate of curl's descriptor, ours to close: curl closes a connection
// attempt that failed or lost its race with no word to anyone, and another
// thread's driver may close a connection of the share that this one still
// watches; the number may then be reused at once by any thread, but the
// duplicate never is, so taking it out never touches another socket.
struct Watch {
  Watch(curl_socket_t s, asio::posix::stream_descriptor d, bool own)
      : fd(s), desc(std::move(d)), owned(own) {}
  curl_socket_t fd;                     // curl's number, to tell curl which socket is ready
  asio::posix::stream_descriptor desc;  // what the reactor watches
  bool owned;                           // desc is a duplicate, ours to close; else curl's, released
  int want = 0;
  bool read_pending = false;
  bool write_pending = false;
  bool kick_pending = false;
  int kick_flags = 0;  // readiness seen by the check that queued the kick, for `want` as it is
  bool alive = true;
  bool fresh = true;   // registered and not waited on yet: the reactor reports its readiness as it is
  unsigned generation = 0;  // bumped when waits are cancelled: their handlers are stale
  // What the connection's TLS wrote (an HTTP/2 connection's, once a transfer
  // was sent on it), looked up again when the driver learns of another
  // (writes_gen); and whether its write readiness is held back: curl was
  // handed it and wrote nothing (see Driver::hold).
  std::shared_ptr<tls_writes::Count> writes;
  std::uint64_t writes_gen = 0;
  bool held = false;
  std::uint64_t held_at = 0;  // writes->bytes when held
  std::chrono::steady_clock::time_point held_until{};
  int wants() const noexcept { return held ? want & ~CURL_POLL_OUT : want; }
};

// One end of a TCP connection.
struct Endpoint {
  std::array<unsigned char, 16> address{};  // an IPv4 address in the first four bytes
  std::uint16_t port = 0;
  bool v6 = false;
  bool operator==(const Endpoint&) const = default;
};

// A connection by its whole address, both ends: unique among the sockets
// open at one time. A local port alone is not: the kernel gives one port to
// connections to different peers.
struct ConnectionKey {
  Endpoint local;
  Endpoint remote;
  bool operator==(const ConnectionKey&) const = default;
  // The connected socket's own, or curl's word for its connection.
  static std::optional<ConnectionKey> of_socket(int fd) noexcept;
  static std::optional<ConnectionKey> of_text(const char* local_ip, int local_port, const char* remote_ip,
                                              int remote_port) noexcept;
};

struct ConnectionKeyHash {
  std::size_t operator()(const ConnectionKey& k) const noexcept;
};

// A descriptor number as a driver stored it, with the id of the record it
// named then: the number may name another socket since, the id never.
struct SocketRef {
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::uint64_t id = 0;
  explicit operator bool() const noexcept { return id != 0; }
};

// What a connection's counts in the kernel are worth: some kernels answer
// in the full shape with counts that never move.
enum class Counting : std::uint8_t { unknown, counts, blind };

// What the send buffer of a connection whose kernel counts nothing is to
// hold next for a stall limit `limit`, holding `room` now, when curl took
// `drained` bytes of bodies for it in `elapsed` (curl_stalls.cpp).
std::uint64_t next_send_room(std::uint64_t room, std::uint64_t drained, std::chrono::nanoseconds elapsed,
                             std::chrono::nanoseconds limit) noexcept;
inline constexpr std::uint64_t kFirstSendRoom = 64 << 10;
inline constexpr std::uint64_t kMostSendRoom = 4 << 20;

// A socket a runtime driver opened, counted by the client's budget until it
// is closed: through the close callback, or by curl alone (a connection
// attempt's), which the driver finds out by the descriptor no longer being
// that socket.
struct SocketRecord {
  std::uint64_t id = 0;  // this driver's own number for it, never reused
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  BudgetOrigin* origin = nullptr;
  int spare = -1;          // the duplicate made when it opened, until a watch takes it
  bool confirmed = false;  // its connection was established: curl closes it through the callback
  bool retired = false;    // shut down by the driver to make room: already given back
  std::optional<ConnectionKey> key;  // of an established connection, to find it from curl's word
  long users = 0;          // transfers on it, as seen when each sends its request
  // For the stall limits of the transfers on it (curl_stalls.cpp): whether
  // the kernel's counts of it are worth anything, judged once bytes have
  // certainly crossed it; and the times the reactor found it readable (the
  // peer sent something).
  Counting counting = Counting::unknown;
  std::uint64_t reads = 0;
  // On a connection whose kernel counts nothing, the send buffer we size
  // for the bodies of stall-limited transfers (curl_stalls.cpp): what it
  // may hold (0: the kernel's own sizing), the bytes of those bodies curl
  // took, as summed at the looks, and the window over which their pace is
  // measured.
  struct SendRoom {
    std::uint64_t room = 0;
    std::uint64_t taken = 0;
    std::uint64_t taken_before = 0;  // `taken` when the window began
    Clock::time_point since{};
    // Seen at this look: one of them took body bytes (`limit`: the least of
    // their limits), one was held back by our own side. Curl may have filled
    // room since the last look faster than the store drains it (the room
    // grew, or a body held back came back).
    bool looked = false;
    bool held = false;
    bool refilling = false;
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::max();
  } send;
  // Where it stands in the budget's counts, from these facts alone.
  SocketState state() const noexcept {
    if (retired) return SocketState::none;
    if (!confirmed) return SocketState::opening;
    return users > 0 ? SocketState::busy : SocketState::idle;
  }
};

struct Transfer {
  ~Transfer();

  std::shared_ptr<Driver> driver;
  bool counted = false;  // in driver->transfers
  Request request;  // the hop being sent
  bool strip_credentials = false;
  std::optional<std::chrono::nanoseconds> limit;
  // When the driver ends it if curl has not (see end_overdue).
  Clock::time_point ends_by = Clock::time_point::max();

  // What it holds of the client's connection budget (runtime transfers),
  // the sockets opened for it whose connection is not established yet, and
  // the connection it sent its request on.
  BudgetHold hold;
  std::vector<SocketRef> opened;
  SocketRef on;
  // A socket could not be made or watched for it: the system's word.
  int os_error = 0;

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

  // Head and body bytes curl has handed over for it.
  std::uint64_t received = 0;
  // Its stall limit (Request::stall_limit), judged from what the peer did
  // for it (curl_stalls.cpp).
  struct Stall {
    bool watched = false;
    // Its connection multiplexes (HTTP/2): the connection's own counts are
    // not all its own.
    bool shared = false;
    // Shared: the connection's count of bytes acknowledged by which its own
    // are, as of the look that saw curl take some; nothing where the kernel
    // does not say.
    std::optional<std::uint64_t> acked_by;
    std::uint64_t sent = 0;  // curl's count of its body bytes, at the last look
    std::uint64_t received_before = 0;  // `received` when it was sent on this connection
    std::uint64_t seen = 0;  // its progress, when last looked at
    // Its body sizes its connection's send buffer (the kernel counts
    // nothing there) until curl has taken all of it; curl's count of its
    // body bytes at the last look.
    bool paced = false;
    std::uint64_t paced_taken = 0;
    // Since when it has been seen doing nothing, or our side last held it
    // back.
    Clock::time_point quiet_since{};
  } stall;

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
// strand. `budget`: the runtime's drivers, each counting its connections in
// the client's budget (`index`: its number there), keep the sockets they
// open registered until they close; a calling thread's driver (no budget)
// registers a socket only while a transfer of its own uses it.
class Driver : public BudgetDriver, public std::enable_shared_from_this<Driver> {
 public:
  static std::shared_ptr<Driver> make(std::shared_ptr<Pool> pool, asio::any_io_executor ex,
                                      std::shared_ptr<ConnectionBudget> budget = nullptr, unsigned index = 0);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // --- on the strand ---------------------------------------------------------
  void start(const std::shared_ptr<Transfer>& t);
  // Detaches a transfer whose answer is no longer wanted.
  void drop(Transfer& t, std::optional<HttpError> why);
  void take_body(const std::shared_ptr<Transfer>& t, Waiter<BodyResult> h);
  void take_head(const std::shared_ptr<Transfer>& t, Waiter<HeadResult> h);
  // Closes an idle connection to `origin`, for the budget to give its place
  // to a call that needs a new one (posts to the strand).
  void retire_idle(BudgetOrigin& origin) override;

  bool stale() const noexcept { return pool->stale(); }

  // Transfers given to this driver and not yet destroyed (any thread): how
  // busy it is, for choosing among a client's runtime drivers.
  std::atomic<int> transfers{0};

  const std::shared_ptr<Pool> pool;
  // The runtime drivers' budget; null for a calling thread's.
  const std::shared_ptr<ConnectionBudget> budget;
  // Where every curl call of this driver runs: a strand on the runtime; on a
  // calling thread's loop, which that thread alone runs, the loop's own
  // executor, so that a wait there is no extra turn of the loop.
  asio::any_io_executor strand;

 private:
  friend struct Transfer;
  Driver(std::shared_ptr<Pool> pool, asio::any_io_executor ex, std::shared_ptr<ConnectionBudget> budget,
         unsigned index);

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept;
  static int on_timer(CURLM*, long ms, void* userp) noexcept;
  static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr) noexcept;
  static int on_close(void* userp, curl_socket_t fd) noexcept;
  static size_t on_header(char* data, size_t size, size_t n, void* userp) noexcept;
  static size_t on_write(char* data, size_t size, size_t n, void* userp) noexcept;
  static size_t on_read(char* buf, size_t size, size_t n, void* userp) noexcept;
  static int on_prereq(void* userp, char* remote_ip, char* local_ip, int remote_port, int local_port) noexcept;
  static curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) noexcept;
  static void take_upload_piece(Transfer& t, std::string piece);

  // Every call into curl: under the fork gate, with in_curl_ set so that
  // the work curl's callbacks start waits until curl has returned.
  template <class F>
  void into_curl(F&& call);

  void launch(const std::shared_ptr<Transfer>& t);
  // The end of a transfer's part in curl: its easy handle back, what it
  // held of the budget back.
  void settle(Transfer& t);
  // The sockets opened for `t` that curl has closed since, with no word;
  // with `established`, or once `t` has ended, those left open carry
  // connections.
  void check_opened(Transfer& t, bool established);
  // The record `ref` was stored for, if it is still there.
  SocketRecord* record(SocketRef ref);
  bool still_open(curl_socket_t fd, const SocketRecord& r) const;
  bool confirm(curl_socket_t fd, SocketRecord& r);
  void check_orphans();
  void forget_socket(curl_socket_t fd);
  // Changes a record, noting what that did to its place in the budget's
  // counts in moves_ (reported by the caller, with what else changes).
  template <class F>
  void update(SocketRecord& r, F&& change);
  // moves_ reported on their own (`inside_curl` where curl is running).
  void report_moves();
  // A socket counted by the budget left the counts inside curl: its place
  // is kept for this driver's transfers until curl returns.
  void note_kept();
  std::shared_ptr<Watch> watch(curl_socket_t s);
  void close_watch(curl_socket_t fd);
  // The transfer `t` sends its request on the connection curl names.
  void take_connection(Transfer& t, const char* local_ip, int local_port, const char* remote_ip, int remote_port);
  // The transfer leaves its connection.
  void leave_connection(Transfer& t);
  void retire(BudgetOrigin& origin);
  // Learns whether the origin of `t` multiplexes from the protocol its
  // connection's TLS handshake agreed on, before any answer.
  void learn_protocol(Transfer& t);
  // Whether the TLS handshake of the connection `easy` sends on agreed on
  // HTTP/2; nothing over cleartext, or where curl does not tell.
  static std::optional<bool> agreed_http2(CURL* easy);
  // Makes curl look over its idle connections to `origin` now, and close
  // those that are dead (one retired), without a request of its own.
  void reap(BudgetOrigin& origin);
  void end_reaper(CURL* easy);
  // A transfer curl cannot serve for want of a resource (a descriptor, a
  // registration), found inside curl: ended once curl has returned.
  void fail_later(CURL* easy, int error) noexcept;
  void fail_pending();

  // With the check on (tests): the records against the kernel and the
  // transfers, and the budget's counts against the records; a difference
  // ends the process with both sides printed, where it starts.
  void check_records();

  void wake_at(Clock::time_point at);
  void arm_timer(Clock::time_point at);
  void end_overdue(Clock::time_point now);
  // A transfer with a stall limit, on the connection it sends on now:
  // judged from what the peer does for it (curl_stalls.cpp).
  void watch_stall(Transfer& t);
  // Our own side held the transfer back until now: its clock starts over.
  static void restart_stall(Transfer& t);
  // What the peer has done for `t` so far, as one sum of counts that only
  // grow; nothing while its connection is gone.
  std::optional<std::uint64_t> stall_progress(Transfer& t);
  // At a look: a multiplexed transfer that took more of its body since the
  // last one has its bytes on their way (`marks`: each connection's, taken
  // at this look).
  void mark_sends(Transfer& t, std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>& marks);
  // Where the kernel counts nothing: `t` sends its body on `r`, whose send
  // buffer follows its store's pace from here (pace_sends, at each look).
  void pace_send(Transfer& t, SocketRecord& r);
  void note_pace(Transfer& t);
  void pace_sends(Clock::time_point now);
  // The reactor found curl's socket `s` readable.
  void note_read(curl_socket_t s);
  // The transfer `t` sends on an HTTP/2 connection: what its TLS writes is
  // counted from here on, for the holds below.
  void count_writes(Transfer& t, const char* local_ip, int local_port, const char* remote_ip, int remote_port);
  // The count of the connection `w` watches, if it has one.
  const std::shared_ptr<tls_writes::Count>& writes_of(Watch& w);
  // curl was handed `w` writable and wrote nothing: its write readiness is
  // held back until the connection has something to read, curl asks for
  // something else, anything is written on it, or a short while passes.
  void hold(const std::shared_ptr<Watch>& w);
  void release(Watch& w);
  // After a turn of curl: the holds of connections written on since.
  void check_holds();
  void end_due_holds(Clock::time_point now);
  void look_for_stalls_by(Clock::time_point at);
  void check_stalls(Clock::time_point now);
  void socket_action(curl_socket_t s, int flags);
  void after_curl();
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
  const unsigned index_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  bool in_curl_ = false;
  bool kept_ = false;  // the budget keeps places for this driver's transfers until curl returns
  bool adding_ = false;
  bool timeout_due_ = false;  // curl asked to be driven at once
  bool running_due_ = false;
  bool due_deferred_ = false;
  std::deque<std::shared_ptr<Watch>> kicks_;  // sockets found ready
  std::optional<Clock::time_point> deadline_;  // curl's, when it has one
  bool timer_armed_ = false;
  // No later than the earliest `ends_by` of the attached transfers; earlier
  // once that one has ended.
  Clock::time_point limits_due_ = Clock::time_point::max();
  // The next look at the transfers with a stall limit.
  Clock::time_point stalls_due_ = Clock::time_point::max();
  // Watches whose write readiness is held back, and when the first hold
  // ends by the clock.
  std::vector<std::shared_ptr<Watch>> held_;
  Clock::time_point holds_due_ = Clock::time_point::max();
  // The write counts of the HTTP/2 connections, by their two ends; bumped
  // with each new one (see Watch::writes_gen).
  std::unordered_map<ConnectionKey, std::weak_ptr<tls_writes::Count>, ConnectionKeyHash> write_counts_;
  std::uint64_t write_counts_gen_ = 0;
  std::vector<Transfer*> heads_due_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<curl_socket_t, SocketRecord> sockets_;  // a runtime driver's own
  std::unordered_map<ConnectionKey, SocketRef, ConnectionKeyHash> by_address_;  // established ones
  std::vector<SocketMove> moves_;  // noted by update, not reported yet
  // Sockets left open and not connected by transfers that ended, until curl
  // has closed them (see check_opened).
  std::vector<SocketRef> orphans_;
  // A transfer's connection not found among the records (for the check).
  std::uint64_t unknown_connections_ = 0;
  // Connection attempts whose descriptor the last check found no longer
  // their socket (curl closed them with no word): their records must be
  // gone by the next check (for the check).
  std::vector<std::uint64_t> closed_attempts_;
  std::uint64_t next_socket_id_ = 0;
  std::vector<CURL*> reapers_;
  std::vector<std::pair<CURL*, int>> failing_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> idle_;
};

}  // namespace corvinthal::http
