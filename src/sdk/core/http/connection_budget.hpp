#pragma once
// Inside the HTTP engine. A client's connections: one budget for all of its
// runtime drivers, counted as the sockets they really have open, and the
// calls waiting for one.
//
// A call is admitted before its transfer is made, and the admission names
// the driver it runs on: one whose established connections to the call's
// origin have room for it (an idle HTTP/1.1 connection, or an HTTP/2
// connection below the streams its server allows), or, when none has, any
// driver with a socket reserved for a connection of the call's own. Calls to
// an HTTP/2 origin also wait for the connections being set up for it (curl
// would open one more per call beyond what the established ones carry),
// unless hurried: a call whose limits judge only its own connection
// attempt, which a wait for another's would outlast unjudged (to a store
// that never finishes TLS, through that attempt's whole limit). A hurried
// call takes room on the established connections, or a socket of its own.
//
// Each origin has its own line: calls to one origin start in the order they
// asked, and a call waits only for what its own origin lacks, never behind
// another origin's call. While a hurried call is in line, the calls ahead
// of it wait for no connection being set up either: they keep their order,
// and it never waits behind them for another call's attempt. A place freed
// goes to the oldest call, across the lines, that can use it. When the
// client is at its bound with connections idle (to another origin, or on
// another driver), those are closed to make room, as many as the calls
// waiting for a socket need.
//
// Facts have one source each. The drivers report what curl does to their
// sockets (opened, established, idle, closed) as it happens; the budget
// counts only what it decides itself (the calls it admitted, the sockets it
// reserved). So an idle connection the budget sees is one its driver holds,
// and a request to close one is never refused for a connection that is not
// there. What curl really does decides in the end: a socket curl opens that
// the budget did not foresee is counted when there is room and refused
// otherwise, and the call then waits again (nothing was sent), so no more
// than the bound are ever open.
//
// Every member is safe from any thread; the lock is never held while curl,
// a driver or a task runs (an admitted call is started by a post to its
// driver, a failed wait completes by a post to its task), and nothing here
// calls into curl: the budget runs alone against drivers and calls of a
// test's own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sdk/core/error.hpp"

namespace corvinthal::http {

namespace asio = boost::asio;

struct BudgetWaiting;

// A hop whose time limit ran out before an answer: while waiting for a
// connection, or with the limit already spent by the hops before it.
HttpError send_timed_out(std::string_view url);

// The least time a call must have left to be handed to curl, whose time
// limits are whole milliseconds.
inline constexpr std::chrono::milliseconds kLeastTimeLeft{1};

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
    // Reported by the driver, as curl acts on its sockets.
    long sockets = 0;  // open
    long ready = 0;    // of those, established connections
    long idle = 0;     // of those, with no transfer on them
    // The budget's own.
    long calls = 0;     // admitted there and not ended
    long opening = 0;   // of those, with a connection of their own being set up
    long tickets = 0;   // of those, with a socket reserved and not opened yet
    long claims = 0;    // of those, sent to the established connections and not on one yet
    long retiring = 0;  // idle connections asked to close, the driver not there yet
    // Calls on the established connections: every admitted call is one of
    // these, opening, or a claim. Counted whatever was known of the
    // protocol when they got there: a call that took a connection before
    // its origin was known to be HTTP/2 is one of its streams all the same.
    long carried() const noexcept { return calls - opening - claims; }
  };
  std::array<AtDriver, kMaxRuntimeDrivers> at{};
  // Calls waiting for a connection, by place in line.
  std::deque<std::shared_ptr<BudgetWaiting>> line;
  // Of those, hurried ones (ConnectionBudget::start): while there are any,
  // the line waits for no connection being set up.
  long hurried = 0;
};

// Where one of a runtime driver's sockets stands in the budget's counts.
enum class SocketState : unsigned char {
  none,     // not counted: not open, or shut down to make room (its place given back then)
  opening,  // open, its connection being set up
  busy,     // an established connection with transfers on it
  idle,     // an established connection with none
};

// A socket of a driver's that changed state, from the driver's own record.
struct SocketMove {
  BudgetOrigin* origin;
  SocketState from;
  SocketState to;
};
using SocketMoves = std::span<const SocketMove>;

// A driver's sockets to one origin, by state.
struct SocketCounts {
  long sockets = 0;  // open (opening, busy or idle)
  long ready = 0;    // established (busy or idle)
  long idle = 0;
  bool operator==(const SocketCounts&) const = default;
};

// What an admitted call's transfer holds of the budget. Written only under
// the budget's lock (by the budget, for the driver that runs the transfer).
struct BudgetHold {
  BudgetOrigin* origin = nullptr;
  unsigned driver = 0;
  std::uint64_t seq = 0;   // its place in line, kept when it waits again
  bool ticket = false;     // a socket reserved for a connection of its own
  bool opening = false;    // that connection is being set up
  bool claim = false;      // sent to the established connections, not on one yet
  bool refused = false;    // curl wanted a socket for it that the bound refused
  explicit operator bool() const noexcept { return origin != nullptr; }
};

// A client's runtime driver, as the budget sees it.
class BudgetDriver {
 public:
  virtual ~BudgetDriver() = default;
  // Close one idle connection to `origin` (on the driver's own executor,
  // never inside the call), then report it with ConnectionBudget::retired.
  virtual void retire_idle(BudgetOrigin& origin) = 0;
};

// A call asking the budget for a connection.
class BudgetCall {
 public:
  virtual ~BudgetCall() = default;
  // It may run on `driver` now, holding `hold`; `waited`: it waited in line,
  // and its time limit runs from `deadline`. Called with the budget's lock
  // held: it must hand the call over (post it), never run it here.
  virtual void admitted(const std::shared_ptr<BudgetDriver>& driver, BudgetHold hold, bool waited,
                        std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Its wait ended without a connection: time limit, cancellation, client gone.
  virtual void failed(HttpError why) = 0;
};

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // `timers`: where the waiting calls' time limits run.
  ConnectionBudget(long limit, asio::any_io_executor timers);
  ~ConnectionBudget();
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A runtime driver of the client, numbered from 0 in the order made.
  void add_driver(unsigned index, std::weak_ptr<BudgetDriver> driver);

  // A call's place in line.
  std::uint64_t next_seq() noexcept { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Admits `call` to `origin`, its place in line `seq`: at once, or once the
  // client has a connection for it (BudgetCall::admitted), or fails its wait
  // once `deadline` passes (with the send timeout of `url`) or when it is
  // cancelled. `open_on`: the driver a connection of its own would go to.
  // `own`: only with a socket reserved for it (a call that curl found no
  // room for where the budget saw some: the room is not what it seemed, and
  // it would go round). `hurried`: it waits for no connection being set up
  // for other calls, only for a socket when the client is at its bound.
  // Returns its place in line, empty when it was admitted at once.
  std::weak_ptr<BudgetWaiting> start(std::shared_ptr<BudgetCall> call, std::string_view origin, std::string_view url,
                                     std::uint64_t seq, bool own, bool hurried, unsigned open_on,
                                     std::optional<Clock::time_point> deadline);
  // Takes a call out of line, its wait failing with "operation cancelled";
  // false when it is not in line (admitted already). Either way, once this
  // returns, an admission made before has been handed to its call.
  bool cancel(const std::weak_ptr<BudgetWaiting>& place);

  // --- from the driver running the transfer (on its executor, inside curl or not)

  // Whether a socket may be opened for the transfer's connection: counted
  // as opening from here on.
  bool open_socket(BudgetHold& hold);
  // A socket open_socket allowed that could not be made. `out_of_descriptors`:
  // the process has none left (EMFILE, ENFILE): until a while has passed,
  // the client opens no more sockets than it has open now, and its calls
  // wait for those rather than fail for want of a descriptor; the calls
  // waiting are served again when that while is over.
  void socket_failed(const BudgetHold& hold, bool out_of_descriptors = false);
  // Sockets of `driver`'s changed state, as its records saw them. A socket
  // that left the counts inside curl keeps its place for the driver's
  // transfers until release_kept: curl closes a dead connection before it
  // opens the one that replaces it, which must not find the place taken by
  // another call.
  void moved(unsigned driver, SocketMoves moves, bool inside_curl);
  void release_kept(unsigned driver);
  // The transfer is on an established connection; `moves`: what that did to
  // its driver's sockets (one opened for it established, an idle one taken,
  // the one it was on left). An unused reservation goes back. One change,
  // so that no one sees the connection idle in between. Inside curl.
  void connected(BudgetHold& hold, SocketMoves moves);
  // From the status line of an answer, or the protocol its connection's
  // TLS handshake agreed on.
  void learn(BudgetOrigin& origin, bool multiplexed);
  // The transfer has ended (or waits again): what it held goes back, with
  // what leaving its connection did to the driver's sockets, and the calls
  // waiting are served. Not inside curl.
  void release(BudgetHold& hold, SocketMoves moves = {});
  // A request to close an idle connection of `driver`'s to `origin` has
  // been handled: a connection closed (reported by moved), or none found,
  // and then `truth` is what the driver holds of the origin, which the
  // budget takes for its counts.
  void retired(BudgetOrigin& origin, unsigned driver, const SocketCounts* truth = nullptr);

  // Serves the calls waiting, if anything changed since the last time.
  // Called by a driver once curl has returned: a socket given back inside
  // curl goes first to the transfers curl is running, which may need it
  // (a request sent again on a new connection, the next address).
  void serve_if_changed();
  void serve();

  long limit() const noexcept { return limit_; }
  // Sockets open and reserved (for tests and probes).
  long in_use() const;
  // Calls waiting in line (any thread, without the lock: a count a moment
  // old).
  std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }
  // An origin's counts summed over the drivers, all zero for one never seen
  // (for tests: what a client that has ended every call must come back to).
  BudgetOrigin::AtDriver totals(std::string_view origin) const;
  // What the budget counts of `driver`'s sockets, by origin (those with
  // any), for a check against the driver's records; and whether its own
  // counts agree with each other (the places in use with the sockets,
  // reservations and kept places they are made of): empty when they do.
  std::vector<std::pair<const BudgetOrigin*, SocketCounts>> sockets_of(unsigned driver) const;
  std::string self_check() const;

 private:
  using Waiting = BudgetWaiting;
  // Calls whose wait ended, to be told outside the lock.
  using Failed = std::vector<std::pair<std::shared_ptr<BudgetCall>, HttpError>>;
  struct Retire {
    std::shared_ptr<BudgetDriver> driver;
    BudgetOrigin* origin;
    unsigned index;
  };

  BudgetOrigin& origin_locked(std::string_view key);
  std::optional<unsigned> with_room_locked(const BudgetOrigin& o) const;
  bool room_coming_locked(const BudgetOrigin& o) const;
  std::optional<BudgetHold> admit_locked(BudgetOrigin& o, std::uint64_t seq, unsigned open_on, bool own,
                                         bool hurried);
  unsigned least_busy_locked() const;
  // The bound in force: the limit, or fewer while descriptors ran out.
  long bound_locked() const;
  void forget_unused_locked();
  // With the lock held: the call runs on the driver `h` names.
  void hand_over(Waiting& w, BudgetHold h, bool waited, Failed& gone);
  void enqueue_locked(const std::shared_ptr<Waiting>& w);
  void dequeue_locked(Waiting& w);
  void serve_locked(std::vector<Retire>& retire, Failed& gone);
  void finish_serving(std::vector<Retire> retire, Failed gone);
  bool abandon(const std::shared_ptr<Waiting>& w, bool timed_out);
  // Whether any socket moved.
  bool apply_locked(unsigned driver, SocketMoves moves, bool inside_curl);

  const long limit_;
  const asio::any_io_executor timers_;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> changed_{false};
  mutable std::mutex mutex_;
  long used_ = 0;  // sockets open plus reservations
  long ceiling_ = 0;  // sockets open when descriptors last ran out
  Clock::time_point ceiling_until_{};
  asio::steady_timer ceiling_timer_;  // serves the calls waiting once the ceiling lapses
  unsigned drivers_ = 0;
  std::array<std::weak_ptr<BudgetDriver>, kMaxRuntimeDrivers> driver_refs_;
  std::array<long, kMaxRuntimeDrivers> driver_calls_{};
  std::array<long, kMaxRuntimeDrivers> kept_{};  // places kept for a driver inside curl
  std::atomic<std::size_t> waiting_{0};  // written under the lock
  // Looked up by a view of the call's origin, with no text made for it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<BudgetOrigin>, KeyHash, std::equal_to<>> origins_;
  // Origins with calls in line.
  std::vector<BudgetOrigin*> lines_;
};

}  // namespace corvinthal::http
