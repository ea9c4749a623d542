// What the drivers watch: curl's sockets, each registered with the reactor
// (see Watch), the sockets a runtime driver opens and
// counts in the client's budget until they close, and curl's timer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/curl_driver.hpp"
#include "sdk/core/http/tcp_info.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/std_streams.hpp"

namespace corvinthal::http {

namespace {

using boost::system::error_code;

// The longest a socket's write readiness is held back (see Driver::hold).
constexpr auto kHoldBound = std::chrono::milliseconds(50);

// The registration's own descriptor for curl's socket `fd` (see Watch).
int duplicate(curl_socket_t fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// What the descriptor `fd` is now, to tell whether it is still the socket
// it was: a number curl closed may already be another file's.
bool identify(int fd, std::uint64_t& inode, std::uint64_t& device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  inode = st.st_ino;
  device = st.st_dev;
  return true;
}

}  // namespace

// A watcher of the socket in another thread's driver holds a descriptor of
// its own: the socket ends when that watcher lets it go too.
int Pool::close_socket(void*, curl_socket_t fd) noexcept { return ::close(fd); }
// The close callback of a runtime driver's connections, which stay in its
// own multi handle: curl calls it on the driver's strand, or while the
// driver is destroyed. The registration goes first, while the number is
// still this socket's.
int Driver::on_close(void* userp, curl_socket_t fd) noexcept {
  auto* self = static_cast<Driver*>(userp);
  try {
    self->forget_socket(fd);
    self->report_moves();
  } catch (...) {
    // The socket closes all the same; what the records missed, the next
    // open of this number or the driver's end finds.
  }
  return ::close(fd);
}

// Never fails curl's multi handle for one socket's sake: an error returned
// here would end every transfer of the driver, and leave curl's table of the
// socket's transfers naming this one, which curl walks again once the handle
// is reused or freed. A registration that cannot be made fails the transfer
// that asked for it, once curl has returned.
int Driver::on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void*) noexcept {
  auto* self = static_cast<Driver*>(userp);
  if (self->closing_) return 0;
  try {
  if (what == CURL_POLL_REMOVE) {
    auto it = self->watches_.find(s);
    if (it == self->watches_.end()) return 0;
    Watch& w = *it->second;
    if (self->keeps_sockets_ && self->sockets_.count(s)) {
      // A connection of its own keeps its registration while it is open,
      // idle or not: no registering again per request on a reused one.
      w.want = 0;
      w.kick_flags = 0;
      if (w.held) self->release(w);
      ++w.generation;
      w.read_pending = w.write_pending = false;
      error_code ec;
      w.desc.cancel(ec);
    } else {
      self->close_watch(s);
    }
    return 0;
  }
  auto& w = self->watches_[s];
  if (!w && !(w = self->watch(s))) {
    const int error = errno;
    self->watches_.erase(s);
    self->fail_later(easy, error);
    return 0;
  }
  if (w->want != what) {
    w->kick_flags = 0;
    if (w->held) self->release(*w);
  }
  w->want = what;
  self->arm(w);
  } catch (...) {
    // Memory ran out: the transfer that asked fails, as one whose socket
    // could not be registered.
    self->fail_later(easy, ENOMEM);
  }
  return 0;
}

// A registration for curl's socket `s`, which curl is using now (so the
// number is still that socket); errno set when none could be made.
std::shared_ptr<Watch> Driver::watch(curl_socket_t s) {
  int fd = -1;
  bool owned = true;
  if (keeps_sockets_) {
    if (auto r = sockets_.find(s); r != sockets_.end()) {
      // A connection being set up: the duplicate made when it opened. An
      // established one is watched under curl's number.
      fd = std::exchange(r->second.spare, -1);
      if (fd < 0 && r->second.confirmed) {
        fd = s;
        owned = false;
      }
    } else {
      // Not a connection (the resolver's wake-up pipe): curl tells this
      // driver it stops watching before it closes it.
      fd = s;
      owned = false;
    }
  }
  if (fd < 0 && (fd = duplicate(s)) < 0) return nullptr;
  asio::posix::stream_descriptor desc(strand);
  error_code ec;
  desc.assign(fd, ec);
  if (ec) {
    if (owned) ::close(fd);
    errno = ec.value();
    return nullptr;
  }
  return std::make_shared<Watch>(s, std::move(desc), owned);
}


// curl moves its one deadline often (set, cleared, moved later); the
// Asio timer is only re-armed when the deadline comes earlier than the
// pending wait, and a wait that fires early just re-arms.
int Driver::on_timer(CURLM*, long ms, void* userp) noexcept {
  auto* self = static_cast<Driver*>(userp);
  if (self->closing_) return 0;
  if (ms < 0) {
    self->deadline_.reset();
    return 0;
  }
  if (ms == 0) {
    self->deadline_.reset();
    if (self->adding_) return 0;  // start() drives it right after
    // Served by run_due once curl has returned.
    self->timeout_due_ = true;
    return 0;
  }
  try {
    self->deadline_ = deadline_after(std::chrono::milliseconds(ms));
    self->wake_at(*self->deadline_);
  } catch (...) {
    // Memory ran out arming the timer: curl is driven once it has returned,
    // as if its deadline had come, and tells its deadline again then.
    self->deadline_.reset();
    self->timeout_due_ = true;
  }
  return 0;
}

// The timer serves curl's deadline, the transfers' own limits
// (end_overdue) and the looks at stall-limited transfers' connections
// (check_stalls), whichever comes first.
void Driver::wake_at(Clock::time_point at) {
  if (!timer_armed_ || at < timer_.expiry()) arm_timer(at);
}

void Driver::arm_timer(Clock::time_point at) {
  timer_armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait(asio::bind_executor(strand, [weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec == asio::error::operation_aborted) return;
    self->timer_armed_ = false;
    if (self->deadline_ && *self->deadline_ <= Clock::now()) {
      self->deadline_.reset();
      self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }
    // After curl, which ends the transfers it can in its own words.
    const auto now = Clock::now();
    if (self->limits_due_ <= now) self->end_overdue(now);
    if (self->stalls_due_ <= now) self->check_stalls(now);
    if (self->holds_due_ <= now) self->end_due_holds(now);
    if (self->deadline_) self->wake_at(*self->deadline_);
    for (Clock::time_point due : {self->limits_due_, self->stalls_due_, self->holds_due_})
      if (due != Clock::time_point::max()) self->wake_at(due);
  }));
}

// curl 7.88 never checks the time limit of a transfer that waits for a
// connection (one being set up that may turn out to multiplex: PIPEWAIT),
// and starts the limit's timer over when the transfer stops waiting. To a
// peer that never completes a connection, such a transfer waited until
// some other transfer of the multi handle ended, long past its limit. One
// that curl has not ended by its own limit ends here.
void Driver::end_overdue(Clock::time_point now) {
  limits_due_ = Clock::time_point::max();
  std::vector<std::shared_ptr<Transfer>> overdue;
  for (const auto& [raw, t] : active_) {
    if (!t->attached) continue;
    if (t->ends_by <= now)
      overdue.push_back(t);
    else
      limits_due_ = std::min(limits_due_, t->ends_by);
  }
  for (const auto& t : overdue) {
    if (!t->attached) continue;  // ended meanwhile, by another's drop
    HttpError e = t->head_ready ? HttpError::make("error reading a body from connection", {"operation timed out"})
                                : send_timed_out(t->request.url);
    e.timeout = true;
    drop(*t, std::move(e));
  }
}

// Sockets are made here so that descriptors never leak into a program the
// process runs, and so that a runtime driver counts every connection it
// opens in the client's budget, which may refuse it: curl then fails the
// transfer's connection, and the transfer waits in line again (see finish).
// A socket that cannot be made (descriptors run out) fails that one
// connection attempt, the system's word kept for the transfer's error.
curl_socket_t Driver::on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  Driver& self = *t->driver;
  const bool counted = purpose == CURLSOCKTYPE_IPCXN && t->hold;
  int fd = -1;
  int spare = -1;
  try {
    if (counted) {
      // An earlier attempt of this transfer's, closed by curl since, gives
      // its place back first.
      self.check_opened(*t, false);
      if (!self.orphans_.empty()) self.check_orphans();
      self.report_moves();
      if (!self.budget->open_socket(t->hold)) return CURL_SOCKET_BAD;
    }
    fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    // Watched through a duplicate until its connection is established (see
    // Watch): made here, where a failure is this attempt's alone.
    spare = fd >= 0 && counted ? duplicate(fd) : 0;
    if (fd < 0 || spare < 0) {
      t->os_error = errno;
      if (fd >= 0) ::close(fd);
      if (counted) self.budget->socket_failed(t->hold, t->os_error == EMFILE || t->os_error == ENFILE);
      return CURL_SOCKET_BAD;
    }
    if (purpose == CURLSOCKTYPE_IPCXN) self.pool->connections.fetch_add(1);
    if (!counted) return fd;
    // A record or a watch still held for this number is that of a socket curl
    // closed with no word, found out only now.
    self.forget_socket(fd);
    self.report_moves();
    SocketRecord r;
    r.id = ++self.next_socket_id_;
    r.origin = t->hold.origin;
    r.spare = spare;
    identify(fd, r.inode, r.device);
    t->opened.reserve(t->opened.size() + 1);
    self.sockets_.emplace(fd, r);
    t->opened.push_back({fd, r.id});
    return fd;
  } catch (...) {
    // Memory ran out: this attempt fails, as one whose socket could not be
    // made. A socket counted already is given back by the record it left,
    // or here when it has none.
    t->os_error = ENOMEM;
    if (fd >= 0 && !(counted && self.sockets_.count(fd))) {
      if (spare > 0) ::close(spare);
      ::close(fd);
      if (counted) self.budget->socket_failed(t->hold);
    }
    return CURL_SOCKET_BAD;
  }
}

curl_socket_t Driver::refuse_socket(void*, curlsocktype, curl_sockaddr*) noexcept { return CURL_SOCKET_BAD; }

// Lets go of what this driver holds for curl's socket `fd`: its watch, and
// for its own, the place in the budget (noted in moves_). The number is not
// touched.
void Driver::forget_socket(curl_socket_t fd) {
  close_watch(fd);
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  SocketRecord& r = it->second;
  if (r.spare >= 0) ::close(r.spare);
  if (r.key) {
    auto at = by_address_.find(*r.key);
    if (at != by_address_.end() && at->second.id == r.id) by_address_.erase(at);
  }
  if (const SocketState was = r.state(); was != SocketState::none) moves_.push_back({r.origin, was, SocketState::none});
  sockets_.erase(it);
}

template <class F>
void Driver::update(SocketRecord& r, F&& change) {
  const SocketState from = r.state();
  change(r);
  if (const SocketState to = r.state(); to != from) moves_.push_back({r.origin, from, to});
}

void Driver::note_kept() {
  if (!in_curl_ || closing_) return;
  for (const SocketMove& m : moves_)
    if (m.to == SocketState::none) kept_ = true;
}

void Driver::report_moves() {
  if (moves_.empty()) return;
  note_kept();
  budget->moved(index_, moves_, in_curl_ && !closing_);
  moves_.clear();
}

SocketRecord* Driver::record(SocketRef ref) {
  if (!ref) return nullptr;
  auto it = sockets_.find(ref.fd);
  return it != sockets_.end() && it->second.id == ref.id ? &it->second : nullptr;
}

void Driver::close_watch(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  Watch& w = *it->second;
  if (w.held) release(w);
  w.alive = false;
  error_code ec;
  // The registration out, then the duplicate closed; curl's own number is
  // curl's to close.
  if (w.owned)
    w.desc.close(ec);
  else
    w.desc.release();
  watches_.erase(it);
}

bool Driver::still_open(curl_socket_t fd, const SocketRecord& r) const {
  std::uint64_t inode = 0, device = 0;
  return identify(fd, inode, device) && inode == r.inode && device == r.device;
}

// An established connection: found from curl's word by its two ends, and
// watched under curl's own number from now on (curl closes it only through
// on_close). False, and nothing changed, for a socket not connected.
bool Driver::confirm(curl_socket_t fd, SocketRecord& r) {
  auto key = ConnectionKey::of_socket(fd);
  if (!key) return false;
  update(r, [&](SocketRecord& rec) {
    rec.confirmed = true;
    rec.key = key;
  });
  // No two open sockets have the same two ends: one found under them is
  // a record that outlived its socket, which the new one replaces.
  by_address_.insert_or_assign(*key, SocketRef{fd, r.id});
  if (r.spare >= 0) {
    ::close(r.spare);
    r.spare = -1;
  }
  auto it = watches_.find(fd);
  if (it == watches_.end() || !it->second->owned) return true;
  // Moved off the duplicate: its waits are cancelled, and the new
  // registration waits for what curl wants.
  Watch& w = *it->second;
  asio::posix::stream_descriptor mine(strand);
  error_code ec;
  mine.assign(fd, ec);
  if (ec) return true;  // stays on the duplicate: safe, one descriptor more
  ++w.generation;
  w.read_pending = w.write_pending = false;
  w.fresh = true;
  w.desc.close(ec);
  w.desc = std::move(mine);
  w.owned = false;
  if (w.want) arm(it->second);
  return true;
}

// curl closes a connection attempt that failed or lost its race with no
// callback. Once the transfer's connection is established, or the transfer
// has ended, every attempt still open and connected is the connection's
// (curl closes the others as it decides), and curl closes it through
// on_close. One open and not connected is an attempt that failed and is not
// closed yet, or a connection reset as it was made: curl closes it, with or
// without a word, and it is looked at again until then (once its transfer
// has ended, with the others left so: orphans_).
void Driver::check_opened(Transfer& t, bool established) {
  if (t.opened.empty()) return;
  const bool ending = !t.attached;
  std::erase_if(t.opened, [&](SocketRef ref) {
    SocketRecord* r = record(ref);
    if (!r) return true;  // closed through the callback, the number taken since
    if (!still_open(ref.fd, *r)) {
      forget_socket(ref.fd);
      return true;
    }
    if (!established && !ending) return false;
    if (confirm(ref.fd, *r)) return true;
    if (ending) orphans_.push_back(ref);
    return ending;
  });
}

void Driver::check_orphans() {
  std::erase_if(orphans_, [&](SocketRef ref) {
    SocketRecord* r = record(ref);
    if (!r) return true;
    if (still_open(ref.fd, *r)) return false;
    forget_socket(ref.fd);
    return true;
  });
}

void Driver::take_connection(Transfer& t, const char* local_ip, int local_port, const char* remote_ip,
                             int remote_port) {
  SocketRef ref;
  SocketRecord* r = nullptr;
  if (auto key = ConnectionKey::of_text(local_ip, local_port, remote_ip, remote_port)) {
    auto it = by_address_.find(*key);
    if (it != by_address_.end() && (r = record(it->second)) && !r->retired) ref = it->second;
  }
  if (!ref) {
    // A connection reset as it was made has no ends to read: it is one of
    // those the transfer opened and that are still open. Every other
    // connection of this driver's was opened through on_open and found by
    // its ends: one not found is a fault of the records, which the check
    // reports; the transfer counts as on none.
    for (SocketRef mine : t.opened)
      if ((r = record(mine))) {
        ref = mine;
        break;
      }
    if (!ref) {
      ++unknown_connections_;
      leave_connection(t);
      return;
    }
  }
  if (ref.id == t.on.id) return;  // sent once more on the same one
  leave_connection(t);  // the one it was on has ended: curl closes it
  update(*r, [](SocketRecord& rec) { ++rec.users; });
  t.on = ref;
}

void Driver::leave_connection(Transfer& t) {
  SocketRecord* r = record(std::exchange(t.on, {}));
  if (r) update(*r, [](SocketRecord& rec) { --rec.users; });
}

void Driver::retire_idle(BudgetOrigin& origin) {
  asio::post(strand, [self = shared_from_this(), o = &origin] { self->retire(*o); });
}

void Driver::retire(BudgetOrigin& origin) {
  for (auto& [fd, r] : sockets_) {
    if (r.origin != &origin || r.state() != SocketState::idle) continue;
    // Shut down, it is a dead connection, which curl closes through
    // on_close when it next looks over its idle connections to the origin:
    // at once, made to by reap. Its place is given back now.
    ::shutdown(fd, SHUT_RDWR);
    update(r, [](SocketRecord& rec) { rec.retired = true; });
    report_moves();
    reap(origin);
    budget->retired(origin, index_);
    return;
  }
  // None idle: the budget takes what this driver holds of the origin.
  SocketCounts truth;
  for (const auto& [fd, r] : sockets_) {
    if (r.origin != &origin) continue;
    const SocketState st = r.state();
    truth.sockets += st != SocketState::none;
    truth.ready += st == SocketState::busy || st == SocketState::idle;
  }
  budget->retired(origin, index_, &truth);
}

// A transfer's socket that curl's socket callback could not register.
// Called where nothing may throw: failing_ has room for every easy handle
// of the multi handle (launch and reap make it), and one entry a handle is
// enough.
void Driver::fail_later(CURL* easy, int error) noexcept {
  for (const auto& [e, _] : failing_)
    if (e == easy) return;
  if (failing_.size() < failing_.capacity()) failing_.emplace_back(easy, error);
}

void Driver::fail_pending() {
  while (!failing_.empty()) {
    auto [easy, error] = failing_.back();
    failing_.pop_back();
    Transfer* raw = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw)) != CURLE_OK) continue;
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    HttpError e = HttpError::make(fmt::format("error sending request for url ({})", url::redact(t->request.url)),
                                  {IoError::from_errno(error).text});
    e.no_connection = !t->head_ready;
    drop(*t, std::move(e));
  }
}

// Asio's reactor reports readiness as edges; curl expects levels.
// Readiness that is already there is served by run_due without a wait;
// otherwise a wait is queued and, on the runtime, readiness is checked once
// more, so that an edge another worker's reactor run takes between the
// check and the wait is not lost. A calling thread's loop runs its reactor
// on that thread alone, never inside this: an edge stays with the kernel
// until the wait is queued, and a descriptor registered just now reports
// the readiness it has, so neither check is needed there.
void Driver::arm(const std::shared_ptr<Watch>& w) {
  if (!w->alive || w->kick_pending) return;
  const bool fresh = std::exchange(w->fresh, false);
  if (keeps_sockets_ || !fresh) {
    if (int f = ready_flags(*w)) {
      kick(w, f);
      return;
    }
  }
  auto wait = [this, &w](asio::posix::stream_descriptor::wait_type type, bool Watch::*pending, int ready) {
    (*w).*pending = true;
    w->desc.async_wait(type, asio::bind_executor(strand, [weak = weak_from_this(), w, pending, ready,
                                                          gen = w->generation](error_code ec) {
      auto self = weak.lock();
      if (!self || gen != w->generation) return;
      (*w).*pending = false;
      if (!w->alive || ec == asio::error::operation_aborted) return;
      // A write wait queued before the hold: nothing for curl to write yet.
      if (!ec && ready == CURL_CSELECT_OUT && w->held) return;
      self->socket_action(w->fd, ec ? CURL_CSELECT_ERR : ready);
    }));
  };
  const int wants = w->wants();
  if ((wants & CURL_POLL_IN) && !w->read_pending)
    wait(asio::posix::stream_descriptor::wait_read, &Watch::read_pending, CURL_CSELECT_IN);
  if ((wants & CURL_POLL_OUT) && !w->write_pending)
    wait(asio::posix::stream_descriptor::wait_write, &Watch::write_pending, CURL_CSELECT_OUT);
  if (keeps_sockets_) {
    if (int f = ready_flags(*w)) kick(w, f);
  }
}

void Driver::kick(const std::shared_ptr<Watch>& w, int flags) {
  w->kick_pending = true;
  w->kick_flags = flags;
  kicks_.push_back(w);
}

int Driver::ready_flags(const Watch& w) {
  pollfd p{const_cast<asio::posix::stream_descriptor&>(w.desc).native_handle(), 0, 0};
  const int wants = w.wants();
  if (wants & CURL_POLL_IN) p.events |= POLLIN;
  if (wants & CURL_POLL_OUT) p.events |= POLLOUT;
  if (!p.events || ::poll(&p, 1, 0) <= 0) return 0;
  int f = 0;
  if (p.revents & (POLLIN | POLLHUP)) f |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) f |= CURL_CSELECT_OUT;
  if (p.revents & (POLLERR | POLLNVAL)) f |= CURL_CSELECT_ERR;
  return f;
}

// --- write readiness curl cannot use ------------------------------------------
//
// libcurl 7.88 asks to write on an HTTP/2 connection for as long as a
// stream's upload is unfinished, whether or not the peer has left the stream
// any window: handed the socket writable, it writes nothing and asks again,
// and the socket is writable at once. A transfer waiting for a store's
// window would keep a core busy. So a turn that was handed write readiness
// alone and wrote nothing on the connection holds that readiness back: the
// socket is watched for reading only (a WINDOW_UPDATE comes as data), until
// curl asks for something else, or writes on the connection in another turn
// (a new stream, a body source that had nothing ready), or the bound passes.
// Never edge-triggered: the bound is how late a wake-up curl needs can come,
// in the one case none of the others sees.
//
// What the connection wrote is counted above the socket, where the TLS
// library hands its records down (tls_writes): a kernel's byte counts are
// not exact enough within one turn, and gVisor's count nothing. Only HTTP/2
// connections are counted and held; over HTTP/1.1 curl asks to write only
// with something to write.

void Driver::count_writes(Transfer& t, const char* local_ip, int local_port, const char* remote_ip,
                          int remote_port) {
  if (!agreed_http2(t.easy).value_or(false)) return;
  auto key = ConnectionKey::of_text(local_ip, local_port, remote_ip, remote_port);
  if (!key) return;
  if (auto known = write_counts_.find(*key); known != write_counts_.end() && !known->second.expired()) return;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info || !info->internals) return;
  std::shared_ptr<tls_writes::Count> count = tls_writes::of(static_cast<SSL*>(info->internals));
  if (!count) return;
  std::erase_if(write_counts_, [](const auto& entry) { return entry.second.expired(); });
  write_counts_.insert_or_assign(*key, count);
  ++write_counts_gen_;
}

const std::shared_ptr<tls_writes::Count>& Driver::writes_of(Watch& w) {
  if (w.writes || w.writes_gen == write_counts_gen_) return w.writes;
  w.writes_gen = write_counts_gen_;
  std::optional<ConnectionKey> key;
  if (auto r = sockets_.find(w.fd); r != sockets_.end())
    key = r->second.key;
  else
    key = ConnectionKey::of_socket(w.fd);  // curl's number, which curl is using now
  if (!key) return w.writes;
  if (auto it = write_counts_.find(*key); it != write_counts_.end()) w.writes = it->second.lock();
  return w.writes;
}

void Driver::hold(const std::shared_ptr<Watch>& w) {
  if (w->held) return;
  held_.reserve(held_.size() + 1);
  w->held = true;
  w->held_at = w->writes->bytes;
  w->held_until = saturating_add(Clock::now(), kHoldBound);
  held_.push_back(w);
  if (w->held_until < holds_due_) {
    holds_due_ = w->held_until;
    wake_at(holds_due_);
  }
}

void Driver::release(Watch& w) {
  w.held = false;
  std::erase_if(held_, [&w](const std::shared_ptr<Watch>& h) { return h.get() == &w; });
  if (held_.empty()) holds_due_ = Clock::time_point::max();
}

void Driver::check_holds() {
  std::vector<std::shared_ptr<Watch>> written;
  for (const auto& w : held_)
    if (w->writes->bytes != w->held_at) written.push_back(w);
  for (const auto& w : written) {
    release(*w);
    arm(w);
  }
}

void Driver::end_due_holds(Clock::time_point now) {
  holds_due_ = Clock::time_point::max();
  std::vector<std::shared_ptr<Watch>> due;
  for (const auto& w : held_) {
    if (w->held_until <= now)
      due.push_back(w);
    else
      holds_due_ = std::min(holds_due_, w->held_until);
  }
  for (const auto& w : due) {
    release(*w);
    arm(w);
  }
  run_due();
}

// --- the check of the records (tests) -----------------------------------------

namespace {

const bool kCheckRecords = [] {
  const char* v = std::getenv("CORVINTHAL_CHECK_CONNECTIONS");
  return v && *v && std::string_view(v) != "0";
}();

const char* state_name(SocketState s) {
  switch (s) {
    case SocketState::none: return "none";
    case SocketState::opening: return "opening";
    case SocketState::busy: return "busy";
    case SocketState::idle: return "idle";
  }
  return "?";
}

std::string text_of(const std::optional<ConnectionKey>& k) {
  if (!k) return "no address";
  auto end = [](const Endpoint& e) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(e.v6 ? AF_INET6 : AF_INET, e.address.data(), buf, sizeof buf);
    return e.v6 ? fmt::format("[{}]:{}", buf, e.port) : fmt::format("{}:{}", buf, e.port);
  };
  return fmt::format("{} -> {}", end(k->local), end(k->remote));
}

}  // namespace

bool checking_records() noexcept { return kCheckRecords; }

void Driver::check_records() {
  if (!keeps_sockets_ || closing_ || in_curl_) return;
  std::string faults;
  auto fault = [&faults](std::string text) { faults += "  " + text + "\n"; };
  if (!moves_.empty()) fault(fmt::format("{} moves noted and not reported", moves_.size()));
  if (unknown_connections_)
    fault(fmt::format("{} transfers sent on a connection not found among the records", unknown_connections_));
  std::unordered_map<std::uint64_t, long> users;
  for (const auto& [raw, t] : active_)
    if (SocketRecord* r = record(t->on)) ++users[r->id];
  std::map<const BudgetOrigin*, SocketCounts> held;
  std::vector<std::uint64_t> closed_attempts;
  for (const auto& [fd, r] : sockets_) {
    const SocketState st = r.state();
    const std::string who = fmt::format("socket {} (record {}, {}, {}, {})", fd, r.id, r.origin->key,
                                        state_name(st), text_of(r.key));
    if (st != SocketState::none) {
      SocketCounts& n = held[r.origin];
      ++n.sockets;
      n.ready += st != SocketState::opening;
      n.idle += st == SocketState::idle;
    }
    if (users[r.id] != r.users)
      fault(fmt::format("{}: {} users counted, {} transfers on it", who, r.users, users[r.id]));
    if (r.spare >= 0 && !still_open(r.spare, r)) fault(fmt::format("{}: its duplicate {} is another file", who, r.spare));
    // A connection attempt is still its socket, or curl closed it with no
    // word and the driver finds that out as its transfer goes on
    // (check_opened): its record is allowed one turn, no more.
    if (!r.confirmed) {
      if (still_open(fd, r)) continue;
      if (std::find(closed_attempts_.begin(), closed_attempts_.end(), r.id) != closed_attempts_.end())
        fault(fmt::format("{}: curl closed it a turn ago, and its record is still here", who));
      else
        closed_attempts.push_back(r.id);
      continue;
    }
    // curl closes an established connection only through the callback: its
    // number is still that socket, connected to the ends recorded.
    if (!still_open(fd, r)) {
      fault(fmt::format("{}: the descriptor is no longer that socket", who));
      continue;
    }
    const int in_state = tcp::state(fd);
    if (in_state == tcp::kSynSent || in_state == tcp::kListen)
      fault(fmt::format("{}: counted established in TCP state {}", who, in_state));
    if (!r.key) continue;
    if (auto now = ConnectionKey::of_socket(fd); now && *now != *r.key)
      fault(fmt::format("{}: the kernel has it as {}", who, text_of(now)));
    auto at = by_address_.find(*r.key);
    if (at == by_address_.end() || at->second.fd != fd || at->second.id != r.id)
      fault(fmt::format("{}: not found under its address", who));
  }
  for (const auto& [key, ref] : by_address_) {
    const SocketRecord* r = record(ref);
    if (!r || !r->key || *r->key != key)
      fault(fmt::format("{} names socket {} (record {}), which is not there", text_of(key), ref.fd, ref.id));
  }
  for (const auto& [fd, w] : watches_) {
    auto r = sockets_.find(fd);
    if (r == sockets_.end() || !r->second.confirmed) continue;
    const int watched = const_cast<asio::posix::stream_descriptor&>(w->desc).native_handle();
    if (!still_open(watched, r->second))
      fault(fmt::format("socket {}: watched through descriptor {}, another file", fd, watched));
  }
  std::map<const BudgetOrigin*, SocketCounts> counted;
  for (const auto& [o, n] : budget->sockets_of(index_)) counted[o] = n;
  for (const auto& [o, n] : counted)
    if (held[o] != n)
      fault(fmt::format("{}: the budget counts {}/{}/{} (sockets/ready/idle), the records hold {}/{}/{}", o->key,
                        n.sockets, n.ready, n.idle, held[o].sockets, held[o].ready, held[o].idle));
  for (const auto& [o, n] : held)
    if (n != SocketCounts{} && !counted.count(o))
      fault(fmt::format("{}: the budget counts nothing, the records hold {}/{}/{}", o->key, n.sockets, n.ready,
                        n.idle));
  if (std::string own = budget->self_check(); !own.empty()) fault("the budget's own counts: " + own);
  closed_attempts_ = std::move(closed_attempts);
  if (faults.empty()) return;
  std::string all = fmt::format("connection records of driver {} part from the truth:\n{}records:\n", index_, faults);
  for (const auto& [fd, r] : sockets_)
    all += fmt::format("  socket {}: record {}, {}, {}, {}, {} users{}\n", fd, r.id, r.origin->key,
                       state_name(r.state()), text_of(r.key), r.users, r.retired ? ", retired" : "");
  (void)std_streams::write_stderr(all);  // the process ends: nowhere to report a failed write
  // A test runner may hold standard error in a file of its own, which the
  // abort loses: the report goes where it is told too.
  if (const char* path = std::getenv("CORVINTHAL_CHECK_CONNECTIONS_REPORT"); path && *path) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fputs(all.c_str(), f);
      std::fclose(f);
    }
  }
  std::abort();
}

namespace {

bool endpoint_of(const sockaddr_storage& sa, Endpoint& e) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(e.address.data(), &in.sin_addr, sizeof in.sin_addr);
    e.port = ntohs(in.sin_port);
    e.v6 = false;
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(e.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    e.port = ntohs(in6.sin6_port);
    e.v6 = true;
    return true;
  }
  return false;
}

// curl's text of an address, as inet_ntop writes it.
bool endpoint_of(const char* ip, int port, Endpoint& e) {
  if (!ip || port < 0 || port > 65535) return false;
  e.port = static_cast<std::uint16_t>(port);
  e.v6 = std::strchr(ip, ':') != nullptr;
  return ::inet_pton(e.v6 ? AF_INET6 : AF_INET, ip, e.address.data()) == 1;
}

}  // namespace

std::optional<ConnectionKey> ConnectionKey::of_socket(int fd) noexcept {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  ConnectionKey k;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0 ||
      !endpoint_of(local, k.local) || !endpoint_of(remote, k.remote))
    return std::nullopt;
  return k;
}

std::optional<ConnectionKey> ConnectionKey::of_text(const char* local_ip, int local_port, const char* remote_ip,
                                                    int remote_port) noexcept {
  ConnectionKey k;
  if (!endpoint_of(local_ip, local_port, k.local) || !endpoint_of(remote_ip, remote_port, k.remote))
    return std::nullopt;
  return k;
}

std::size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const noexcept {
  // FNV-1a over both ends: the ports differ most, and come first.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (const Endpoint* e : {&k.local, &k.remote}) {
    mix(&e->port, sizeof e->port);
    mix(e->address.data(), e->v6 ? 16 : 4);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace corvinthal::http
