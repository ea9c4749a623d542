#include "sdk/core/http/connection_budget.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/http/curl_driver.hpp"

namespace corvinthal::http {

namespace {

// Origins remembered while none of their calls or connections is left.
constexpr std::size_t kKnownOrigins = 256;

bool multiplexed(const BudgetOrigin& o) {
  return o.protocol.load(std::memory_order_relaxed) == BudgetOrigin::Protocol::http2;
}

}  // namespace

struct BudgetWaiting {
  std::shared_ptr<Transfer> transfer;
  Waiter<HeadResult> head;
  std::uint64_t wait = 0;
  BudgetOrigin* origin = nullptr;  // once in line
  std::uint64_t seq = 0;
  bool own = false;
  std::optional<ConnectionBudget::Clock::time_point> deadline;
  std::optional<asio::steady_timer> timer;
  bool queued = false;  // under the budget's lock
};

ConnectionBudget::ConnectionBudget(long limit) : limit_(limit) {}

ConnectionBudget::~ConnectionBudget() = default;

void ConnectionBudget::add_driver(unsigned index, std::weak_ptr<Driver> driver) {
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
    if (o.waiting) return false;
    return std::all_of(o.at.begin(), o.at.end(), [](const BudgetOrigin::AtDriver& a) {
      return a.sockets == 0 && a.calls == 0;
    });
  });
}

// The driver whose established connections to `o` have room for one more
// call: an idle HTTP/1.1 connection, or streams to spare on HTTP/2. The one
// with the most room.
std::optional<unsigned> ConnectionBudget::with_room_locked(const BudgetOrigin& o) const {
  const bool mux = multiplexed(o);
  std::optional<unsigned> best;
  long most = 0;
  for (unsigned d = 0; d < drivers_; ++d) {
    const auto& a = o.at[d];
    const long on_ready = a.calls - a.opening;
    const long room = mux ? a.ready * o.streams_per_connection - on_ready : a.ready - on_ready;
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
  if (!multiplexed(o)) return false;
  for (unsigned d = 0; d < drivers_; ++d) {
    const auto& a = o.at[d];
    if (a.opening > 0 && (a.ready + a.opening) * o.streams_per_connection > a.calls) return true;
  }
  return false;
}

std::optional<BudgetHold> ConnectionBudget::admit_locked(BudgetOrigin& o, std::uint64_t seq, unsigned open_on,
                                                         bool own) {
  BudgetHold h;
  h.origin = &o;
  h.seq = seq;
  std::optional<unsigned> room;
  if (!own && (room = with_room_locked(o))) {
    h.driver = *room;
  } else if (!own && room_coming_locked(o)) {
    return std::nullopt;
  } else if (used_ < limit_) {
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

// A driver holding an idle connection, to close it for a call to another
// origin: an HTTP/1.1 connection no call is using, or an HTTP/2 one with no
// stream left.
std::optional<unsigned> ConnectionBudget::idle_driver_locked() const {
  for (const auto& [key, o] : origins_) {
    const bool mux = multiplexed(*o);
    for (unsigned d = 0; d < drivers_; ++d) {
      const auto& a = o->at[d];
      if (mux ? (a.ready > 0 && a.calls == 0) : (a.ready - (a.calls - a.opening) > 0)) return d;
    }
  }
  return std::nullopt;
}

unsigned ConnectionBudget::least_busy_locked() const {
  unsigned best = 0;
  for (unsigned d = 1; d < drivers_; ++d)
    if (driver_calls_[d] < driver_calls_[best]) best = d;
  return best;
}

std::weak_ptr<BudgetWaiting> ConnectionBudget::start(const std::shared_ptr<Transfer>& t, std::string_view origin,
                                                     std::uint64_t seq, bool own, unsigned open_on,
                                                     std::optional<Clock::time_point> deadline, Waiter<HeadResult> head,
                                                     std::uint64_t wait) {
  Waiting now;
  now.transfer = t;
  now.head = std::move(head);
  now.wait = wait;
  std::unique_lock lock(mutex_);
  BudgetOrigin& o = origin_locked(origin);
  std::optional<BudgetHold> h;
  if (waiting_.empty()) {
    h = admit_locked(o, seq, open_on, own);
  } else if (multiplexed(o) && !own) {
    // Behind those waiting, only a stream on a connection that has room:
    // none of them can use that room, or they would not be waiting.
    if (auto d = with_room_locked(o)) h = admit_locked(o, seq, *d, false);
  }
  if (h) {
    hand_over(now, *h, false);
    return {};
  }
  auto w = std::make_shared<Waiting>(std::move(now));
  w->origin = &o;
  w->seq = seq;
  w->own = own;
  w->deadline = deadline;
  w->queued = true;
  ++o.waiting;  // keeps the entry while it waits
  if (deadline) {
    w->timer.emplace(runtime::Runtime::get().executor(), *deadline);
    w->timer->async_wait([weak_self = weak_from_this(), weak = std::weak_ptr<Waiting>(w)](boost::system::error_code ec) {
      if (ec) return;
      auto budget = weak_self.lock();
      auto waiting = weak.lock();
      if (budget && waiting) budget->abandon(waiting, true);
    });
  }
  // In line by the order the calls first asked: one that waits again after
  // curl was refused a socket for it keeps its place.
  auto at = std::upper_bound(waiting_.begin(), waiting_.end(), seq,
                             [](std::uint64_t s, const std::shared_ptr<Waiting>& x) { return s < x->seq; });
  waiting_.insert(at, w);
  lock.unlock();
  // A place at the head may be served by a connection closed for it.
  serve();
  return w;
}

void ConnectionBudget::hand_over(Waiting& w, BudgetHold h, bool waited) {
  const std::shared_ptr<Transfer>& t = w.transfer;
  std::shared_ptr<Driver> d = driver_refs_[h.driver].lock();
  if (!d) {
    // The client is gone, and its calls with it (a call holds its client:
    // only a call torn down with its task gets here).
    auto& a = h.origin->at[h.driver];
    --a.calls;
    --driver_calls_[h.driver];
    if (h.ticket) {
      --a.tickets;
      --a.opening;
      --used_;
    }
    w.head.complete(HeadResult(fail(HttpError::make("operation cancelled"))));
    return;
  }
  t->driver = d;
  t->hold = h;
  d->transfers.fetch_add(1, std::memory_order_relaxed);
  t->counted = true;
  // Its time limit runs from when the call asked.
  if (waited && w.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*w.deadline - Clock::now());
    t->limit = std::max(left, std::chrono::nanoseconds(1));
  }
  asio::post(d->strand, [t, head = std::move(w.head), wait = w.wait]() mutable {
    t->current_wait = wait;
    if (!t->attached && !t->done) t->driver->start(t);
    t->driver->take_head(t, std::move(head));
  });
}

bool ConnectionBudget::cancel(const std::weak_ptr<BudgetWaiting>& place) {
  auto w = place.lock();
  if (!w) {
    // Taken so that the driver set by whoever started the call is seen.
    std::lock_guard lock(mutex_);
    return false;
  }
  return abandon(w, false);
}

bool ConnectionBudget::abandon(const std::shared_ptr<Waiting>& w, bool timed_out) {
  {
    std::lock_guard lock(mutex_);
    if (!w->queued) return false;
    w->queued = false;
    --w->origin->waiting;
    std::erase(waiting_, w);
  }
  HttpError why = timed_out ? send_timed_out(w->transfer->request.url) : HttpError::make("operation cancelled");
  w->head.complete(HeadResult(fail(std::move(why))));
  // The head may have changed.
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
  if (multiplexed(*h.origin) && !h.opening && a.ready > 0 && a.streams >= a.ready) {
    auto& o = *h.origin;
    o.streams_seen = std::max(o.streams_seen, std::min(kStreamsPerConnection, a.streams / a.ready));
    o.streams_per_connection = o.streams_seen;
  }
  // A transfer already admitted comes before those waiting.
  if (kept_[h.driver] > 0 || used_ < limit_) {
    if (kept_[h.driver] > 0)
      --kept_[h.driver];
    else
      ++used_;
    ++a.sockets;
    if (!h.opening) {
      h.opening = true;
      ++a.opening;
    }
    return true;
  }
  h.refused = true;
  return false;
}

void ConnectionBudget::socket_failed(const BudgetHold& h) { socket_closed(*h.origin, h.driver, false); }

void ConnectionBudget::release_kept(unsigned driver) {
  {
    std::lock_guard lock(mutex_);
    if (!kept_[driver]) return;
    used_ -= kept_[driver];
    kept_[driver] = 0;
  }
  serve();
}

void ConnectionBudget::socket_ready(BudgetOrigin& o, unsigned driver, long n) {
  std::lock_guard lock(mutex_);
  o.at[driver].ready += n;
  changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::socket_closed(BudgetOrigin& o, unsigned driver, bool was_ready, bool inside_curl) {
  std::lock_guard lock(mutex_);
  if (inside_curl)
    ++kept_[driver];
  else
    --used_;
  --o.at[driver].sockets;
  if (was_ready) --o.at[driver].ready;
  no_idle_seen_ = false;
  changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::connected(BudgetHold& h, long made) {
  const bool first = !h.connected;
  h.connected = true;
  // Streams are counted for HTTP/2 only, to learn what its server allows;
  // an HTTP/1.1 call on a connection it found has nothing to say.
  const bool mux = multiplexed(*h.origin);
  if (!made && !h.ticket && !h.opening && !(first && mux)) return;
  std::lock_guard lock(mutex_);
  auto& a = h.origin->at[h.driver];
  a.ready += made;
  if (h.opening) {
    h.opening = false;
    --a.opening;
  }
  if (h.ticket) {
    // curl found a connection for it after all.
    h.ticket = false;
    --a.tickets;
    --used_;
  }
  if (first && mux) {
    h.stream = true;
    ++a.streams;
    // curl put more streams on the connections than was counted on: the
    // server allows more than was learnt (a connection that was closing).
    auto& per = h.origin->streams_per_connection;
    if (a.ready > 0 && a.streams > a.ready * per)
      per = std::min(kStreamsPerConnection, (a.streams + a.ready - 1) / a.ready);
  }
  changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::learn(BudgetOrigin& o, bool mux) {
  const auto p = mux ? BudgetOrigin::Protocol::http2 : BudgetOrigin::Protocol::http1;
  if (o.protocol.load(std::memory_order_relaxed) == p) return;
  std::lock_guard lock(mutex_);
  o.protocol.store(p, std::memory_order_relaxed);
  // Those waiting for it may now share a connection.
  if (mux) changed_.store(true, std::memory_order_release);
}

void ConnectionBudget::release(BudgetHold& h) {
  if (!h) return;
  bool waiters = false;
  {
    std::lock_guard lock(mutex_);
    auto& a = h.origin->at[h.driver];
    --a.calls;
    --driver_calls_[h.driver];
    if (h.stream) --a.streams;
    if (h.opening) --a.opening;
    if (h.ticket) {
      --a.tickets;
      --used_;
    }
    h = BudgetHold{.seq = h.seq, .refused = h.refused};
    no_idle_seen_ = false;
    waiters = !waiting_.empty();
  }
  if (waiters) serve();
}

void ConnectionBudget::retired(unsigned, bool closed) {
  {
    std::lock_guard lock(mutex_);
    --retiring_;
    // The counts showed an idle connection the driver did not find (a
    // socket still being set up, one the next count change will settle):
    // no other request until something changes, or they would go round.
    if (!closed) no_idle_seen_ = true;
  }
  if (closed) serve();
}

void ConnectionBudget::serve_if_changed() {
  if (changed_.load(std::memory_order_acquire)) serve();
}

void ConnectionBudget::serve() {
  std::optional<unsigned> retire_on;
  {
    std::lock_guard lock(mutex_);
    changed_.store(false, std::memory_order_relaxed);
    // The head first, for as long as it can be served.
    while (!waiting_.empty()) {
      Waiting& w = *waiting_.front();
      auto h = admit_locked(*w.origin, w.seq, least_busy_locked(), w.own);
      if (!h) break;
      w.queued = false;
      --w.origin->waiting;
      hand_over(w, *h, true);
      waiting_.pop_front();
    }
    if (!waiting_.empty()) {
      // The client is at its bound: an idle connection, to another origin
      // or on another driver, is closed to make room. One at a time.
      if (retiring_ == 0 && !no_idle_seen_ && (retire_on = idle_driver_locked())) ++retiring_;
      // Behind the head, only room the head cannot use: streams to spare on
      // an HTTP/2 origin's connections (see start).
      const bool spare = std::any_of(origins_.begin(), origins_.end(), [&](const auto& entry) {
        const BudgetOrigin& o = *entry.second;
        return o.waiting > 0 && multiplexed(o) && with_room_locked(o);
      });
      for (auto it = std::next(waiting_.begin()); spare && it != waiting_.end();) {
        Waiting& w = **it;
        std::optional<BudgetHold> h;
        if (multiplexed(*w.origin) && !w.own)
          if (auto d = with_room_locked(*w.origin)) h = admit_locked(*w.origin, w.seq, *d, false);
        if (!h) {
          ++it;
          continue;
        }
        w.queued = false;
        --w.origin->waiting;
        hand_over(w, *h, true);
        it = waiting_.erase(it);
      }
    }
  }
  if (retire_on) {
    std::shared_ptr<Driver> d;
    {
      std::lock_guard lock(mutex_);
      d = driver_refs_[*retire_on].lock();
    }
    if (!d) {
      retired(*retire_on, false);
      return;
    }
    asio::post(d->strand, [d] { d->retire_idle(); });
  }
}

long ConnectionBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace corvinthal::http
