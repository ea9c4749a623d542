#include "sdk/core/http/connection_budget.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

namespace corvinthal::http {

namespace {

// Origins remembered while none of their calls or connections is left.
constexpr std::size_t kKnownOrigins = 256;
// How long the client keeps to the sockets it had when the process ran out
// of descriptors. The program may free some at any time, and nothing tells:
// the bound comes back then, and is lowered again if they are still short.
constexpr auto kDescriptorsShortFor = std::chrono::seconds(1);

bool multiplexed(const BudgetOrigin& o) {
  return o.protocol.load(std::memory_order_relaxed) == BudgetOrigin::Protocol::http2;
}

// Over TLS, until its first connection tells: it may turn out to multiplex.
bool may_multiplex(const BudgetOrigin& o) {
  return o.protocol.load(std::memory_order_relaxed) != BudgetOrigin::Protocol::http1;
}

SocketCounts counts_of(SocketState s) {
  switch (s) {
    case SocketState::opening:
      return {1, 0, 0};
    case SocketState::busy:
      return {1, 1, 0};
    case SocketState::idle:
      return {1, 1, 1};
    case SocketState::none:
      break;
  }
  return {};
}

// A call with less time left than curl can time (a millisecond) has none:
// handed to curl, it would fail at once as whatever step it was at.
bool out_of_time(const std::optional<ConnectionBudget::Clock::time_point>& deadline,
                 ConnectionBudget::Clock::time_point now) {
  return deadline && *deadline - now < kLeastTimeLeft;
}

}  // namespace

struct BudgetWaiting {
  std::shared_ptr<BudgetCall> call;
  BudgetOrigin* origin = nullptr;
  std::string url;  // for the time limit's error
  std::uint64_t seq = 0;
  bool own = false;
  bool hurried = false;
  std::optional<ConnectionBudget::Clock::time_point> deadline;
  std::optional<asio::steady_timer> timer;
  bool queued = false;  // under the budget's lock
};

ConnectionBudget::ConnectionBudget(long limit, asio::any_io_executor timers)
    : limit_(limit), timers_(std::move(timers)), ceiling_timer_(timers_) {}

ConnectionBudget::~ConnectionBudget() = default;

void ConnectionBudget::add_driver(unsigned index, std::weak_ptr<BudgetDriver> driver) {
  std::lock_guard lock(mutex_);
  driver_refs_[index] = std::move(driver);
  drivers_ = std::max(drivers_, index + 1);
}

BudgetOrigin& ConnectionBudget::origin_locked(std::string_view key) {
  if (auto it = origins_.find(key); it != origins_.end()) return *it->second;
  if (origins_.size() >= kKnownOrigins) forget_unused_locked();
  const auto protocol = key.starts_with("https:") ? BudgetOrigin::Protocol::unknown : BudgetOrigin::Protocol::http1;
  auto made = std::make_unique<BudgetOrigin>(std::string(key), protocol);
  BudgetOrigin& o = *made;
  origins_.emplace(o.key, std::move(made));
  return o;
}

void ConnectionBudget::forget_unused_locked() {
  std::erase_if(origins_, [](const auto& entry) {
    const BudgetOrigin& o = *entry.second;
    if (!o.line.empty()) return false;
    return std::all_of(o.at.begin(), o.at.end(), [](const BudgetOrigin::AtDriver& a) {
      return a.sockets == 0 && a.calls == 0 && a.retiring == 0;
    });
  });
}

// The driver whose established connections to `o` have room for one more
// call: an idle HTTP/1.1 connection no other call was sent to, or streams to
// spare on HTTP/2. The one with the most room.
std::optional<unsigned> ConnectionBudget::with_room_locked(const BudgetOrigin& o) const {
  const bool mux = multiplexed(o);
  std::optional<unsigned> best;
  long most = 0;
  for (unsigned d = 0; d < drivers_; ++d) {
    const auto& a = o.at[d];
    // A request to close an idle connection closes one only if one is idle
    // when the driver gets to it: one taken since carries calls, and keeps.
    const long closing = std::min(a.retiring, a.idle);
    const long room = mux ? (a.ready - closing) * o.streams_per_connection - (a.calls - a.opening)
                          : a.idle - a.claims - closing;
    if (room > most) {
      most = room;
      best = d;
    }
  }
  return best;
}

// HTTP/2 connections being set up for `o` will carry more calls than their
// first: those calls wait for them rather than open connections of their own.
bool ConnectionBudget::room_coming_locked(const BudgetOrigin& o) const {
  // Until its first connection tells, a TLS origin may multiplex: a burst's
  // first call sets up a connection, and the others wait to see whether
  // they can share it rather than each close an idle connection elsewhere
  // for one of their own (curl would have them wait for it anyway).
  if (!may_multiplex(o)) return false;
  for (unsigned d = 0; d < drivers_; ++d) {
    const auto& a = o.at[d];
    // A call whose every attempt has closed (its transfer about to fail, or
    // to wait again) brings no connection, though it counts as opening until
    // its transfer ends: at most one connection for each attempt the driver
    // has open, or socket reserved.
    const long coming = std::min(a.opening, a.sockets - a.ready + a.tickets);
    if (coming > 0 && (a.ready + coming) * o.streams_per_connection > a.calls) return true;
  }
  return false;
}

std::optional<BudgetHold> ConnectionBudget::admit_locked(BudgetOrigin& o, std::uint64_t seq, unsigned open_on,
                                                         bool own, bool hurried) {
  BudgetHold h;
  h.origin = &o;
  h.seq = seq;
  std::optional<unsigned> room;
  if (!own && (room = with_room_locked(o))) {
    h.driver = *room;
    h.claim = true;
    ++o.at[h.driver].claims;
  } else if (!own && !hurried && room_coming_locked(o)) {
    return std::nullopt;
  } else if (used_ < bound_locked()) {
    h.driver = open_on;
    h.ticket = h.opening = true;
    ++used_;
    ++o.at[open_on].tickets;
    ++o.at[open_on].opening;
  } else {
    return std::nullopt;
  }
  ++o.at[h.driver].calls;
  ++driver_calls_[h.driver];
  return h;
}

long ConnectionBudget::bound_locked() const {
  if (ceiling_ > 0 && Clock::now() < ceiling_until_) return std::min(limit_, ceiling_);
  return limit_;
}

unsigned ConnectionBudget::least_busy_locked() const {
  unsigned best = 0;
  for (unsigned d = 1; d < drivers_; ++d)
    if (driver_calls_[d] < driver_calls_[best]) best = d;
  return best;
}

void ConnectionBudget::hand_over(Waiting& w, BudgetHold h, bool waited,
                                 Failed& gone) {
  std::shared_ptr<BudgetDriver> d = driver_refs_[h.driver].lock();
  if (!d) {
    // The client is gone, and its calls with it (a call holds its client:
    // only a call torn down with its task gets here).
    auto& a = h.origin->at[h.driver];
    --a.calls;
    --driver_calls_[h.driver];
    if (h.claim) --a.claims;
    if (h.ticket) {
      --a.tickets;
      --a.opening;
      --used_;
    }
    gone.emplace_back(std::move(w.call), HttpError::make("operation cancelled"));
    return;
  }
  w.call->admitted(d, h, waited, w.deadline);
  w.call.reset();
}

void ConnectionBudget::enqueue_locked(const std::shared_ptr<Waiting>& w) {
  auto& line = w->origin->line;
  if (line.empty()) lines_.push_back(w->origin);
  // By the order the calls first asked: one that waits again after curl was
  // refused a socket for it keeps its place.
  auto at = std::upper_bound(line.begin(), line.end(), w->seq,
                             [](std::uint64_t s, const std::shared_ptr<Waiting>& x) { return s < x->seq; });
  line.insert(at, w);
  w->origin->hurried += w->hurried;
  w->queued = true;
  waiting_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionBudget::dequeue_locked(Waiting& w) {
  auto& line = w.origin->line;
  // Served from the front; only a cancellation or a time limit takes one
  // from further back.
  if (!line.empty() && line.front().get() == &w)
    line.pop_front();
  else
    std::erase_if(line, [&](const std::shared_ptr<Waiting>& x) { return x.get() == &w; });
  w.origin->hurried -= w.hurried;
  if (line.empty()) std::erase(lines_, w.origin);
  w.queued = false;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

std::weak_ptr<BudgetWaiting> ConnectionBudget::start(std::shared_ptr<BudgetCall> call, std::string_view origin,
                                                     std::string_view url, std::uint64_t seq, bool own,
                                                     bool hurried, unsigned open_on,
                                                     std::optional<Clock::time_point> deadline) {
  std::vector<Retire> retire;
  Failed gone;
  std::unique_lock lock(mutex_);
  BudgetOrigin& o = origin_locked(origin);
  // Behind the calls to the same origin that wait, never before them; other
  // origins' lines are not this call's business.
  std::optional<BudgetHold> h;
  if (o.line.empty()) h = admit_locked(o, seq, open_on, own, hurried);
  if (h) {
    Waiting now;
    now.call = std::move(call);
    hand_over(now, *h, false, gone);
    lock.unlock();
    finish_serving({}, std::move(gone));
    return {};
  }
  auto w = std::make_shared<Waiting>();
  w->call = std::move(call);
  w->origin = &o;
  w->url = std::string(url);
  w->seq = seq;
  w->own = own;
  w->hurried = hurried;
  w->deadline = deadline;
  enqueue_locked(w);
  if (deadline) {
    w->timer.emplace(timers_, *deadline);
    w->timer->async_wait([weak_self = weak_from_this(), weak = std::weak_ptr<Waiting>(w)](boost::system::error_code ec) {
      if (ec) return;
      auto budget = weak_self.lock();
      auto waiting = weak.lock();
      if (budget && waiting) budget->abandon(waiting, true);
    });
  }
  // It may start at once, behind a call of its origin's that was refused
  // (that one needs a socket of its own) or, hurried, behind calls that
  // waited for a connection being set up; or make an idle connection close.
  serve_locked(retire, gone);
  lock.unlock();
  finish_serving(std::move(retire), std::move(gone));
  return w;
}

bool ConnectionBudget::cancel(const std::weak_ptr<BudgetWaiting>& place) {
  auto w = place.lock();
  if (!w) {
    // Taken so that an admission made under it has been handed over.
    std::lock_guard lock(mutex_);
    return false;
  }
  return abandon(w, false);
}

bool ConnectionBudget::abandon(const std::shared_ptr<Waiting>& w, bool timed_out) {
  {
    std::lock_guard lock(mutex_);
    if (!w->queued) return false;
    dequeue_locked(*w);
  }
  HttpError why = timed_out ? send_timed_out(w->url) : HttpError::make("operation cancelled");
  if (w->call) std::exchange(w->call, nullptr)->failed(std::move(why));
  // The head of its line may have changed, and the room it needed.
  serve();
  return true;
}

bool ConnectionBudget::open_socket(BudgetHold& h) {
  std::lock_guard lock(mutex_);
  auto& a = h.origin->at[h.driver];
  if (h.ticket) {
    h.ticket = false;
    --a.tickets;
    ++a.sockets;
    return true;
  }
  // A connection curl opens though the budget saw room on the established
  // ones: on HTTP/2 they carry fewer streams than counted on (the server's
  // SETTINGS), about as many as they have now.
  if (multiplexed(*h.origin) && !h.opening && a.ready > 0 && a.carried() >= a.ready) {
    auto& o = *h.origin;
    o.streams_seen = std::max(o.streams_seen, std::min(kStreamsPerConnection, a.carried() / a.ready));
    o.streams_per_connection = o.streams_seen;
  }
  // A transfer already admitted comes before those waiting.
  if (kept_[h.driver] > 0 || used_ < limit_) {
    if (kept_[h.driver] > 0)
      --kept_[h.driver];
    else
      ++used_;
    ++a.sockets;
    if (h.claim) {
      h.claim = false;
      --a.claims;
    }
    if (!h.opening) {
      h.opening = true;
      ++a.opening;
    }
    changed_.store(true, std::memory_order_release);
    return true;
  }
  h.refused = true;
  return false;
}

void ConnectionBudget::socket_failed(const BudgetHold& h, bool out_of_descriptors) {
  std::lock_guard lock(mutex_);
  const SocketMove gone{h.origin, SocketState::opening, SocketState::none};
  if (apply_locked(h.driver, {&gone, 1}, false)) changed_.store(true, std::memory_order_release);
  if (!out_of_descriptors) return;
  // With none of its own open, nothing would end the wait: its calls fail
  // (and are retried as a failed connect is) instead.
  long open = 0;
  for (const auto& [key, o] : origins_)
    for (unsigned d = 0; d < drivers_; ++d) open += o->at[d].sockets;
  ceiling_ = open;
  ceiling_until_ = Clock::now() + kDescriptorsShortFor;
  // Nothing else need happen for the bound to come back: the calls waiting
  // are served when the while is over.
  ceiling_timer_.expires_at(ceiling_until_);
  ceiling_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->serve();
  });
}

void ConnectionBudget::release_kept(unsigned driver) {
  {
    std::lock_guard lock(mutex_);
    if (!kept_[driver]) return;
    used_ -= kept_[driver];
    kept_[driver] = 0;
  }
  serve();
}

bool ConnectionBudget::apply_locked(unsigned driver, SocketMoves moves, bool inside_curl) {
  bool any = false;
  for (const SocketMove& m : moves) {
    if (m.from == m.to) continue;
    auto& a = m.origin->at[driver];
    const SocketCounts from = counts_of(m.from), to = counts_of(m.to);
    a.sockets += to.sockets - from.sockets;
    a.ready += to.ready - from.ready;
    a.idle += to.idle - from.idle;
    // Only open_socket counts a socket in; one that leaves gives its place.
    if (m.to == SocketState::none) {
      if (inside_curl)
        ++kept_[driver];
      else
        --used_;
    }
    any = true;
  }
  return any;
}

void ConnectionBudget::moved(unsigned driver, SocketMoves moves, bool inside_curl) {
  if (moves.empty()) return;
  std::lock_guard lock(mutex_);
  if (apply_locked(driver, moves, inside_curl)) changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::connected(BudgetHold& h, SocketMoves moves) {
  // Sent once more on the connection it is on: nothing changes.
  if (moves.empty() && !h.ticket && !h.opening && !h.claim) return;
  std::lock_guard lock(mutex_);
  auto& a = h.origin->at[h.driver];
  // A call sent to an idle connection that got there changes no one's
  // room (the idle connection it was counted on is the one it took): the
  // calls waiting are not looked at again for it, once per call of a burst.
  const bool took_its_claim = h.claim && moves.size() == 1 && moves[0].origin == h.origin &&
                              moves[0].from == SocketState::idle && moves[0].to == SocketState::busy;
  bool changed = h.opening || h.ticket || a.retiring > 0 || !(took_its_claim || (moves.empty() && !h.claim));
  apply_locked(h.driver, moves, true);
  if (h.opening) {
    h.opening = false;
    --a.opening;
  }
  if (h.claim) {
    h.claim = false;
    --a.claims;
  }
  if (h.ticket) {
    // curl found a connection for it after all.
    h.ticket = false;
    --a.tickets;
    --used_;
  }
  // curl put more streams on the connections than was counted on: the
  // server allows more than was learnt (a connection that was closing).
  auto& per = h.origin->streams_per_connection;
  if (multiplexed(*h.origin) && a.ready > 0 && a.carried() > a.ready * per) {
    per = std::min(kStreamsPerConnection, (a.carried() + a.ready - 1) / a.ready);
    changed = true;
  }
  if (changed) changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::learn(BudgetOrigin& o, bool mux) {
  const auto p = mux ? BudgetOrigin::Protocol::http2 : BudgetOrigin::Protocol::http1;
  if (o.protocol.load(std::memory_order_relaxed) == p) return;
  std::lock_guard lock(mutex_);
  o.protocol.store(p, std::memory_order_relaxed);
  // Those waiting for it may now share a connection.
  changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::release(BudgetHold& h, SocketMoves moves) {
  if (!h) return;
  bool waiters = false;
  {
    std::lock_guard lock(mutex_);
    if (apply_locked(h.driver, moves, false)) changed_.store(true, std::memory_order_release);
    auto& a = h.origin->at[h.driver];
    --a.calls;
    --driver_calls_[h.driver];
    if (h.opening) --a.opening;
    if (h.claim) --a.claims;
    if (h.ticket) {
      --a.tickets;
      --used_;
    }
    h = BudgetHold{.seq = h.seq, .refused = h.refused};
    waiters = waiting() > 0;
  }
  if (waiters) serve();
}

void ConnectionBudget::retired(BudgetOrigin& o, unsigned driver, const SocketCounts* truth) {
  {
    std::lock_guard lock(mutex_);
    auto& a = o.at[driver];
    --a.retiring;
    // None was idle: taken or closed since it was asked for (the counts
    // say so already), or the counts had parted from the driver's records.
    // They are the records' from here on, so that the same request is not
    // made again for a connection that is not there.
    if (truth && (a.sockets != truth->sockets || a.ready != truth->ready || a.idle != truth->idle)) {
      used_ += truth->sockets - a.sockets;
      a.sockets = truth->sockets;
      a.ready = truth->ready;
      a.idle = truth->idle;
      changed_.store(true, std::memory_order_release);
    }
  }
  // Another idle connection may be closed in its place: only one the
  // counts show, which is there, so this cannot go round.
  serve();
}

void ConnectionBudget::serve_if_changed() {
  if (changed_.load(std::memory_order_acquire)) serve();
}

void ConnectionBudget::serve() {
  std::vector<Retire> retire;
  Failed gone;
  {
    std::lock_guard lock(mutex_);
    serve_locked(retire, gone);
  }
  finish_serving(std::move(retire), std::move(gone));
}

void ConnectionBudget::serve_locked(std::vector<Retire>& retire, Failed& gone) {
  changed_.store(false, std::memory_order_relaxed);
  // The heads of the lines, the oldest first: the first that can start does,
  // and the next of its line becomes a head. A head that cannot start holds
  // up its own line only. A socket's place goes to the oldest head that
  // needs one, since the older heads were tried first.
  for (bool started = true; started && !lines_.empty();) {
    started = false;
    std::sort(lines_.begin(), lines_.end(),
              [](const BudgetOrigin* a, const BudgetOrigin* b) { return a->line.front()->seq < b->line.front()->seq; });
    const auto now = Clock::now();
    for (BudgetOrigin* o : lines_) {
      std::shared_ptr<Waiting> w = o->line.front();
      if (out_of_time(w->deadline, now)) {
        // Its time is up: it fails as its timer would have it, rather than
        // start a transfer with no time left (which curl would report as
        // whatever step it was at).
        dequeue_locked(*w);
        gone.emplace_back(std::move(w->call), send_timed_out(w->url));
        started = true;
        break;
      }
      // A hurried call behind it hurries it: the line keeps its order, and
      // the hurried one waits for no connection being set up.
      auto h = admit_locked(*o, w->seq, least_busy_locked(), w->own, o->hurried > 0);
      if (!h) continue;
      dequeue_locked(*w);
      hand_over(*w, *h, true, gone);
      started = true;
      break;
    }
  }
  if (lines_.empty() || used_ < bound_locked()) return;
  // At the bound: idle connections close to make room, one for each call
  // that waits for a socket (an HTTP/2 origin's line needs one connection
  // at a time), less those already asked for.
  long need = 0;
  for (const BudgetOrigin* o : lines_) {
    const Waiting& head = *o->line.front();
    if (!head.own && o->hurried == 0 && room_coming_locked(*o)) continue;
    // One connection at a time where it may be shared: those after it may
    // not need one.
    need += may_multiplex(*o) ? 1 : static_cast<long>(o->line.size());
  }
  for (const auto& [key, o] : origins_)
    for (unsigned d = 0; d < drivers_; ++d) need -= o->at[d].retiring;
  for (auto it = origins_.begin(); need > 0 && it != origins_.end(); ++it) {
    BudgetOrigin& o = *it->second;
    for (unsigned d = 0; need > 0 && d < drivers_; ++d) {
      auto& a = o.at[d];
      std::shared_ptr<BudgetDriver> driver;
      for (long spare = a.idle - a.claims - a.retiring; need > 0 && spare > 0; --spare, --need) {
        if (!driver && !(driver = driver_refs_[d].lock())) break;
        ++a.retiring;
        retire.push_back({driver, &o, d});
      }
    }
  }
}

void ConnectionBudget::finish_serving(std::vector<Retire> retire, Failed gone) {
  for (auto& [call, why] : gone) call->failed(std::move(why));
  for (auto& r : retire) r.driver->retire_idle(*r.origin);
}

long ConnectionBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::vector<std::pair<const BudgetOrigin*, SocketCounts>> ConnectionBudget::sockets_of(unsigned driver) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<const BudgetOrigin*, SocketCounts>> out;
  for (const auto& [key, o] : origins_) {
    const auto& a = o->at[driver];
    if (a.sockets || a.ready || a.idle) out.emplace_back(o.get(), SocketCounts{a.sockets, a.ready, a.idle});
  }
  return out;
}

std::string ConnectionBudget::self_check() const {
  std::lock_guard lock(mutex_);
  long places = 0;
  std::string out;
  for (unsigned d = 0; d < kMaxRuntimeDrivers; ++d) places += kept_[d];
  for (const auto& [key, o] : origins_) {
    for (unsigned d = 0; d < kMaxRuntimeDrivers; ++d) {
      const auto& a = o->at[d];
      places += a.sockets + a.tickets;
      if (a.idle < 0 || a.idle > a.ready || a.ready > a.sockets || a.tickets < 0 || a.claims < 0 || a.opening < 0 ||
          a.retiring < 0 || a.calls < a.opening + a.claims)
        out += fmt::format("{} on driver {}: sockets {} ready {} idle {} calls {} opening {} tickets {} claims {} "
                           "retiring {}\n",
                           key, d, a.sockets, a.ready, a.idle, a.calls, a.opening, a.tickets, a.claims, a.retiring);
    }
  }
  if (places != used_)
    out += fmt::format("places in use {}, but the sockets, reservations and kept places add up to {}\n", used_,
                       places);
  return out;
}

BudgetOrigin::AtDriver ConnectionBudget::totals(std::string_view origin) const {
  std::lock_guard lock(mutex_);
  BudgetOrigin::AtDriver sum;
  auto it = origins_.find(origin);
  if (it == origins_.end()) return sum;
  for (const auto& a : it->second->at) {
    sum.sockets += a.sockets;
    sum.ready += a.ready;
    sum.idle += a.idle;
    sum.calls += a.calls;
    sum.opening += a.opening;
    sum.tickets += a.tickets;
    sum.claims += a.claims;
    sum.retiring += a.retiring;
  }
  return sum;
}

}  // namespace corvinthal::http
