// What the drivers watch: curl's sockets, each registered with the reactor
// through a descriptor of its own, the sockets a runtime driver opens and
// counts in the client's budget until they close, and curl's timer.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/curl_driver.hpp"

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
// driver is destroyed.
int Driver::on_close(void* userp, curl_socket_t fd) {
  static_cast<Driver*>(userp)->forget_socket(fd);
  return ::close(fd);
}

int Driver::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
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
  if (!w) {
    // Registered through a duplicate (see Watch). curl is using the socket
    // now, so the number is still curl's socket.
    const int own = duplicate(s);
    if (own < 0) {
      self->watches_.erase(s);
      return -1;  // curl fails the transfers on it
    }
    w = std::make_shared<Watch>(s, asio::posix::stream_descriptor(self->strand, own));
  }
  if (w->want != what) w->kick_flags = 0;
  w->want = what;
  w->idle = false;
  self->arm(w);
  return 0;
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
  if (fd < 0) {
    if (counted) self.budget->socket_failed(t->hold);
    return CURL_SOCKET_BAD;
  }
  if (purpose == CURLSOCKTYPE_IPCXN) self.pool->connections.fetch_add(1);
  if (!counted) return fd;
  SocketRecord r;
  r.origin = t->hold.origin;
  identify(fd, r.inode, r.device);
  // A record or a watch still held for this number is that of a socket curl
  // closed with no word, found out only now.
  self.forget_socket(fd);
  self.sockets_.emplace(fd, r);
  t->opened.push_back(fd);
  return fd;
}

// Lets go of what this driver holds for curl's socket `fd`: its watch, and
// for its own, the place in the budget. The number is not touched.
void Driver::forget_socket(curl_socket_t fd) {
  close_watch(fd);
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  if (!it->second.retired) {
    budget->socket_closed(*it->second.origin, index_, it->second.confirmed, in_curl_ && !closing_);
    kept_ |= in_curl_ && !closing_;
  }
  sockets_.erase(it);
}

void Driver::close_watch(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->alive = false;
  error_code ec;
  it->second->desc.close(ec);  // the duplicate's registration, then the duplicate
  watches_.erase(it);
}

bool Driver::still_open(curl_socket_t fd, const SocketRecord& r) const {
  std::uint64_t inode = 0, device = 0;
  return identify(fd, inode, device) && inode == r.inode && device == r.device;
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
    it->second.confirmed = true;
    ++made;
    return true;
  });
  // Counted by the caller with what the transfer itself changes.
  if (ending && made) budget->socket_ready(*t.hold.origin, index_, made);
  return ending ? 0 : made;
}

void Driver::retire_idle() {
  bool closed = false;
  for (auto& [fd, w] : watches_) {
    auto it = sockets_.find(fd);
    if (!w->idle || w->want != 0 || it == sockets_.end() || !it->second.confirmed || it->second.retired)
      continue;
    // Its end comes to curl as the end of the connection, which curl finds
    // when it next looks at it and closes, through on_close.
    ::shutdown(fd, SHUT_RDWR);
    it->second.retired = true;
    w->idle = false;
    budget->socket_closed(*it->second.origin, index_, true);
    closed = true;
    break;
  }
  budget->retired(index_, closed);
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
