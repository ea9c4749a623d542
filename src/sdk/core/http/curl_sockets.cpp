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

#include <fmt/format.h>

#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/curl_driver.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::http {

namespace {

using boost::system::error_code;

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
int Pool::close_socket(void*, curl_socket_t fd) { return ::close(fd); }
// The close callback of a runtime driver's connections, which stay in its
// own multi handle: curl calls it on the driver's strand, or while the
// driver is destroyed. The registration goes first, while the number is
// still this socket's.
int Driver::on_close(void* userp, curl_socket_t fd) {
  static_cast<Driver*>(userp)->forget_socket(fd);
  return ::close(fd);
}

// Never fails curl's multi handle for one socket's sake: an error returned
// here would end every transfer of the driver, and leave curl's table of the
// socket's transfers naming this one, which curl walks again once the handle
// is reused or freed. A registration that cannot be made fails the transfer
// that asked for it, once curl has returned.
int Driver::on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Driver*>(userp);
  if (self->closing_) return 0;
  if (what == CURL_POLL_REMOVE) {
    auto it = self->watches_.find(s);
    if (it == self->watches_.end()) return 0;
    Watch& w = *it->second;
    if (self->keeps_sockets_ && self->sockets_.count(s)) {
      // A connection of its own keeps its registration while it is open,
      // idle or not: no registering again per request on a reused one.
      w.want = 0;
      w.kick_flags = 0;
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
  if (w->want != what) w->kick_flags = 0;
  w->want = what;
  self->arm(w);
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
int Driver::on_timer(CURLM*, long ms, void* userp) {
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
  self->deadline_ = deadline_after(std::chrono::milliseconds(ms));
  if (!self->timer_armed_ || *self->deadline_ < self->timer_.expiry()) self->arm_timer();
  return 0;
}

void Driver::arm_timer() {
  timer_armed_ = true;
  timer_.expires_at(*deadline_);
  timer_.async_wait(asio::bind_executor(strand, [weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec == asio::error::operation_aborted) return;
    self->timer_armed_ = false;
    if (!self->deadline_) return;
    if (*self->deadline_ > Clock::now()) {
      self->arm_timer();
      return;
    }
    self->deadline_.reset();
    self->socket_action(CURL_SOCKET_TIMEOUT, 0);
  }));
}

// Sockets are made here so that descriptors never leak into a program the
// process runs, and so that a runtime driver counts every connection it
// opens in the client's budget, which may refuse it: curl then fails the
// transfer's connection, and the transfer waits in line again (see finish).
// A socket that cannot be made (descriptors run out) fails that one
// connection attempt, the system's word kept for the transfer's error.
curl_socket_t Driver::on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  Driver& self = *t->driver;
  const bool counted = purpose == CURLSOCKTYPE_IPCXN && t->hold;
  if (counted) {
    // An earlier attempt of this transfer's, closed by curl since, gives
    // its place back first.
    self.check_opened(*t, false);
    if (!self.budget->open_socket(t->hold)) return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  // Watched through a duplicate until its connection is established (see
  // Watch): made here, where a failure is this attempt's alone.
  const int spare = fd >= 0 && counted ? duplicate(fd) : 0;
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
  SocketRecord r;
  r.id = ++self.next_socket_id_;
  r.origin = t->hold.origin;
  r.spare = spare;
  identify(fd, r.inode, r.device);
  self.sockets_.emplace(fd, r);
  t->opened.push_back(fd);
  return fd;
}

curl_socket_t Driver::refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

// Lets go of what this driver holds for curl's socket `fd`: its watch, and
// for its own, the place in the budget. The number is not touched.
void Driver::forget_socket(curl_socket_t fd) {
  close_watch(fd);
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  SocketRecord& r = it->second;
  if (r.spare >= 0) ::close(r.spare);
  if (r.local_port >= 0) {
    auto [from, to] = ports_.equal_range(r.local_port);
    for (auto p = from; p != to; ++p)
      if (p->second == fd) {
        ports_.erase(p);
        break;
      }
  }
  if (!r.retired) {
    budget->socket_closed(*r.origin, index_, r.confirmed, r.idle(), in_curl_ && !closing_);
    kept_ |= in_curl_ && !closing_;
  }
  sockets_.erase(it);
}

void Driver::close_watch(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  Watch& w = *it->second;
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

// An established connection: found from curl's word by its local port, and
// watched under curl's own number from now on (curl closes it only through
// on_close).
void Driver::confirm(curl_socket_t fd, SocketRecord& r) {
  r.confirmed = true;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    r.local_v6 = local.ss_family == AF_INET6;
    r.local_port = ntohs(r.local_v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    ports_.emplace(r.local_port, fd);
  }
  if (r.spare >= 0) {
    ::close(r.spare);
    r.spare = -1;
  }
  auto it = watches_.find(fd);
  if (it == watches_.end() || !it->second->owned) return;
  // Moved off the duplicate: its waits are cancelled, and the new
  // registration waits for what curl wants.
  Watch& w = *it->second;
  asio::posix::stream_descriptor mine(strand);
  error_code ec;
  mine.assign(fd, ec);
  if (ec) return;  // stays on the duplicate: safe, one descriptor more
  ++w.generation;
  w.read_pending = w.write_pending = false;
  w.fresh = true;
  w.desc.close(ec);
  w.desc = std::move(mine);
  w.owned = false;
  if (w.want) arm(it->second);
}

// curl closes a connection attempt that failed or lost its race with no
// callback. Once the transfer's connection is established, or the transfer
// has ended, every attempt still open is the connection's (curl closes the
// others as it decides), and curl closes it through on_close.
long Driver::check_opened(Transfer& t, bool established) {
  long made = 0;
  if (t.opened.empty()) return made;
  const bool ending = !t.attached;
  std::erase_if(t.opened, [&](curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return true;  // closed through the callback
    if (!still_open(fd, it->second)) {
      forget_socket(fd);
      return true;
    }
    if (!established && !ending) return false;
    confirm(fd, it->second);
    ++made;
    return true;
  });
  // Counted by the caller with what the transfer itself changes; those a
  // transfer that ended leaves have no transfer on them.
  if (ending && made) budget->socket_ready(*t.hold.origin, index_, made, made);
  return ending ? 0 : made;
}

BudgetOrigin* Driver::take_connection(Transfer& t, const char* local_ip, int local_port, bool fresh) {
  const bool v6 = local_ip && std::strchr(local_ip, ':');
  auto [from, to] = ports_.equal_range(local_port);
  for (auto p = from; p != to; ++p) {
    SocketRecord& r = sockets_.at(p->second);
    if (r.local_v6 != v6 || r.retired) continue;
    if (t.on_id == r.id) return nullptr;  // sent once more on the same one
    leave_connection(t);  // the one it was on has ended: curl closes it
    const bool was_idle = !fresh && r.idle();
    ++r.users;
    t.on_fd = p->second;
    t.on_id = r.id;
    return was_idle ? r.origin : nullptr;
  }
  return nullptr;
}

BudgetOrigin* Driver::leave_connection(Transfer& t) {
  if (!t.on_id) return nullptr;
  const std::uint64_t id = std::exchange(t.on_id, 0);
  auto it = sockets_.find(t.on_fd);
  if (it == sockets_.end() || it->second.id != id) return nullptr;  // closed since
  SocketRecord& r = it->second;
  --r.users;
  return r.idle() ? r.origin : nullptr;
}

void Driver::retire_idle(BudgetOrigin& origin) {
  asio::post(strand, [self = shared_from_this(), o = &origin] { self->retire(*o); });
}

void Driver::retire(BudgetOrigin& origin) {
  for (auto& [fd, r] : sockets_) {
    if (r.origin != &origin || !r.idle()) continue;
    // Shut down, it is a dead connection, which curl closes through
    // on_close when it next looks over its idle connections to the origin:
    // at once, made to by reap. Its place is given back now.
    ::shutdown(fd, SHUT_RDWR);
    r.retired = true;
    budget->socket_closed(origin, index_, true, true);
    reap(origin);
    break;
  }
  budget->retired(origin, index_);
}

// A transfer's socket that curl's socket callback could not register.
void Driver::fail_later(CURL* easy, int error) { failing_.emplace_back(easy, error); }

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
      self->socket_action(w->fd, ec ? CURL_CSELECT_ERR : ready);
    }));
  };
  if ((w->want & CURL_POLL_IN) && !w->read_pending)
    wait(asio::posix::stream_descriptor::wait_read, &Watch::read_pending, CURL_CSELECT_IN);
  if ((w->want & CURL_POLL_OUT) && !w->write_pending)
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
  if (w.want & CURL_POLL_IN) p.events |= POLLIN;
  if (w.want & CURL_POLL_OUT) p.events |= POLLOUT;
  if (!p.events || ::poll(&p, 1, 0) <= 0) return 0;
  int f = 0;
  if (p.revents & (POLLIN | POLLHUP)) f |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) f |= CURL_CSELECT_OUT;
  if (p.revents & (POLLERR | POLLNVAL)) f |= CURL_CSELECT_ERR;
  return f;
}

}  // namespace corvinthal::http
