#pragma once
// Inside the HTTP engine. A client's connections: one budget for all of its
// runtime drivers, counted as the sockets they really have open, and the
// calls waiting for one, served first come first served across the drivers.
//
// A call is admitted before its transfer is made, and the admission names
// the driver it runs on: one whose established connections to the call's
// origin have room for it (an idle HTTP/1.1 connection, or an HTTP/2
// connection below the streams its server allows), or, when none has, any
// driver with a socket reserved for a connection of the call's own. Calls to
// an HTTP/2 origin also wait for the connections being set up for it (curl
// would open one more per call beyond what the established ones carry). A
// call waits only while neither is possible: all the client's connections
// are busy. When the client is at its bound with some connections idle (to
// another origin), one of them is closed to make room. What curl really does
// decides in the end: a socket curl opens that the budget did not foresee is
// counted when there is room and refused otherwise, and the call then waits
// again (nothing was sent), so no more than the bound are ever open.
//
// Every member is safe from any thread; the lock is never held while curl
// or a task runs (a waiting call is started by a post to its driver's
// strand, a failed wait completes by a post to its task), and nothing here
// calls into curl.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/waiter.hpp"

namespace corvinthal::http {

class Driver;
struct Transfer;
struct Head;
struct BudgetWaiting;

// Runtime drivers of one client, at most.
inline constexpr unsigned kMaxRuntimeDrivers = 4;
// The streams curl puts on one HTTP/2 connection before it opens another
// (its own default, set explicitly on every multi handle because the budget
// counts on it), unless the server allows fewer.
inline constexpr long kStreamsPerConnection = 100;

// What the budget knows of one origin (scheme, host and port) of its
// client, learnt once for all the client's drivers.
struct BudgetOrigin {
  enum class Protocol : unsigned char { unknown, http1, http2 };

  BudgetOrigin(std::string key, Protocol p) : key(std::move(key)), protocol(p) {}

  const std::string key;
  // Known from the first answer over TLS; cleartext is HTTP/1.1.
  std::atomic<Protocol> protocol;
  // Streams one HTTP/2 connection carries: curl's own limit until curl is
  // seen opening another connection with fewer on those it has (it honours
  // the server's SETTINGS), then the most seen so: a connection the server
  // is closing (GOAWAY after so many requests) carries fewer for a while,
  // which must not lower it for good.
  long streams_per_connection = kStreamsPerConnection;
  long streams_seen = 0;

  struct AtDriver {
    long sockets = 0;  // open, the driver's own
    long ready = 0;    // of those, established connections
    long calls = 0;    // admitted there and not ended
    long opening = 0;  // of those, with a connection of their own being set up
    long tickets = 0;  // of those, with a socket reserved and not opened yet
    long streams = 0;  // of those, with their HTTP/2 stream's connection established
  };
  std::array<AtDriver, kMaxRuntimeDrivers> at{};
  long waiting = 0;  // calls waiting in line for this origin
};

// What an admitted call's transfer holds of the budget. Written only under
// the budget's lock (by the budget, for the driver that runs the transfer).
struct BudgetHold {
  BudgetOrigin* origin = nullptr;
  unsigned driver = 0;
  std::uint64_t seq = 0;   // its place in line, kept when it waits again
  bool ticket = false;     // a socket reserved for a connection of its own
  bool opening = false;    // that connection is being set up
  bool connected = false;  // its connection is established
  bool stream = false;     // counted among its origin's HTTP/2 streams
  bool refused = false;    // curl wanted a socket for it that the bound refused
  explicit operator bool() const noexcept { return origin != nullptr; }
};

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionBudget(long limit);
  ~ConnectionBudget();
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A runtime driver of the client, numbered from 0 in the order made.
  void add_driver(unsigned index, std::weak_ptr<Driver> driver);

  // A call's place in line.
  std::uint64_t next_seq() noexcept { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Starts `t`, the next transfer of the call whose place in line is `seq`,
  // on the driver its admission names: at once, or once the client has a
  // connection for it. Its head goes to `head`, or the failure that ended
  // its wait: the send timeout of its URL once `deadline` passes, or
  // "operation cancelled" (cancel). `open_on`: the driver a connection of
  // its own would go to. `own`: only with a socket reserved for it (a call
  // that curl found no room for where the budget saw some: the room is not
  // what it seemed, and it would go round). `wait` numbers this wait on `t`,
  // for a cancellation that comes once it has started. Returns its place in
  // line, empty when it started at once. A waiting call is started on its
  // driver's strand by whichever driver gave back the connection, in a turn
  // of that strand of its own, never through the task that waits for it.
  std::weak_ptr<BudgetWaiting> start(const std::shared_ptr<Transfer>& t, std::string_view origin, std::uint64_t seq,
                                     bool own, unsigned open_on, std::optional<Clock::time_point> deadline,
                                     Waiter<Result<Head, HttpError>> head, std::uint64_t wait);
  // Takes a call out of line, its head failing with "operation cancelled";
  // false when it is not in line (it has started). Either way, once this
  // returns, the driver the call was started on, if any, is set in its
  // transfer.
  bool cancel(const std::weak_ptr<BudgetWaiting>& place);

  // --- from the driver running the transfer (on its strand, inside curl or not)

  // Whether a socket may be opened for the transfer's connection.
  bool open_socket(BudgetHold& hold);
  // A socket open_socket allowed that could not be made.
  void socket_failed(const BudgetHold& hold);
  // Sockets of `driver`'s to `origin` carry established connections.
  void socket_ready(BudgetOrigin& origin, unsigned driver, long n = 1);
  // A socket of `driver`'s to `origin` is closed (or shut down for good).
  // Inside curl, its place is kept for the driver's transfers until
  // release_kept: curl closes a dead connection before it opens the one
  // that replaces it, which must not find the place taken by another call.
  void socket_closed(BudgetOrigin& origin, unsigned driver, bool was_ready, bool inside_curl = false);
  void release_kept(unsigned driver);
  // The transfer's connection is established (`made`: sockets opened for it
  // that carry a connection now, its own): an unused reservation goes back.
  // One change, so that no one sees the connection idle in between.
  void connected(BudgetHold& hold, long made);
  // From the status line of an answer.
  void learn(BudgetOrigin& origin, bool multiplexed);
  // The transfer has ended (or waits again): what it held goes back, and the
  // calls waiting are served. Not inside curl.
  void release(BudgetHold& hold);
  // A request to close an idle connection of `driver` (below) has been
  // handled, a connection closed or not.
  void retired(unsigned driver, bool closed);

  // Serves the calls waiting, if anything changed since the last time.
  // Called by a driver once curl has returned: a socket given back inside
  // curl goes first to the transfers curl is running, which may need it
  // (a request sent again on a new connection, the next address).
  void serve_if_changed();
  void serve();

  long limit() const noexcept { return limit_; }
  // Sockets open and reserved (for tests and probes).
  long in_use() const;

 private:
  using Waiting = BudgetWaiting;

  BudgetOrigin& origin_locked(std::string_view key);
  std::optional<unsigned> with_room_locked(const BudgetOrigin& o) const;
  bool room_coming_locked(const BudgetOrigin& o) const;
  std::optional<BudgetHold> admit_locked(BudgetOrigin& o, std::uint64_t seq, unsigned open_on, bool own);
  std::optional<unsigned> idle_driver_locked() const;
  unsigned least_busy_locked() const;
  void forget_unused_locked();
  // With the lock held: `t` runs on the driver `h` names.
  void hand_over(Waiting& w, BudgetHold h, bool waited);
  bool abandon(const std::shared_ptr<Waiting>& w, bool timed_out);

  const long limit_;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> changed_{false};
  mutable std::mutex mutex_;
  long used_ = 0;  // sockets open plus reservations
  unsigned drivers_ = 0;
  std::array<std::weak_ptr<Driver>, kMaxRuntimeDrivers> driver_refs_;
  std::array<long, kMaxRuntimeDrivers> driver_calls_{};
  std::array<long, kMaxRuntimeDrivers> kept_{};  // places kept for a driver inside curl
  unsigned retiring_ = 0;  // requests to close an idle connection, in flight
  bool no_idle_seen_ = false;
  // Looked up by a view of the call's origin, with no text made for it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<BudgetOrigin>, KeyHash, std::equal_to<>> origins_;
  std::deque<std::shared_ptr<Waiting>> waiting_;  // by place in line
};

}  // namespace corvinthal::http
