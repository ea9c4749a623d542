// The stall limit of a transfer (Request::stall_limit), judged by its
// runtime driver once the transfer is on an established connection: a stall
// is a time of the limit in which the peer did nothing for the transfer.
// Not what curl hands the kernel alone: a body that fits in the socket
// buffers is handed over at once, and curl then sees nothing until the
// answer, however steadily the peer takes it. Connect and TLS stay under
// curl's connect limit (configure).
//
// What counts as the peer's doing, each a count that only grows, so that
// progress is any change of their sum:
// - the bytes curl handed over for the transfer (head and body) and the
//   bytes of its body curl took (once the socket's buffer is full, curl can
//   hand the kernel more only as the peer acknowledges);
// - on a connection of its own (HTTP/1.1), the kernel's counts of the
//   connection, bytes the peer acknowledged and sent (TLS records and head
//   bytes before curl has a whole line), and the times the reactor found
//   the socket readable, which a kernel that does not count still tells;
// - on a multiplexed connection (HTTP/2), where a PING, our replies to it
//   and another stream's frames are not its doing: the acknowledgements up
//   to what the kernel had of the connection at the last look that saw
//   curl take bytes of its body, which covers its own bytes on their way;
//   past that mark they are other streams'. A stream waiting behind others is not left out:
//   each stream with window open gets its turns at sending, so it still
//   takes bytes now and then, and one that takes none for the limit, its
//   window shut or its turns gone, is stalled.
// Whether a connection's kernel counts are worth anything is judged from
// them, not from the record's shape: gVisor's network stack answers
// TCP_INFO in full with byte counts that stay 0. Once the connection is up
// bytes have crossed (the peer acknowledged our SYN, which a kernel that
// counts has counted), so counts of 0 tell a kernel that does not count,
// and only curl's counts and the reactor's are left.
//
// There, the bytes our socket's send buffer holds once curl has taken the
// last byte of a body drain to the store unseen until it answers, and
// gVisor's buffer holds megabytes. For a stall-limited transfer with a
// body, the connection's send buffer is sized so that, at the pace the
// store has shown (curl's count of the bytes it took), what it holds drains
// within a quarter of the limit; it grows as the store shows it is fast.
// Where the kernel counts it is left alone: setting it ends the kernel's
// own tuning of it.
//
// No event tells of an acknowledgement: the counts are looked at a
// sixteenth of the limit apart (a quarter of a second at most) while such
// a transfer is on a connection, and only then. Progress is dated at the
// look that found it, never earlier, so a transfer fails no sooner than a
// whole limit after the peer last did anything for it, and at most one look
// later.

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/curl_driver.hpp"
#include "sdk/core/http/tcp_info.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::http {

namespace {

// Bytes of a connection's request that may still be in curl's or the TLS
// library's hands when the kernel takes no more: the one HTTP/2 frame being
// written (16 KiB and its head), as at most two TLS records.
constexpr std::uint64_t kHeldFrame = 16384 + 9 + 2 * 29;

std::chrono::nanoseconds look_every(std::chrono::nanoseconds limit) {
  return std::clamp<std::chrono::nanoseconds>(limit / 16, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
}

HttpError stall_error(const Transfer& t) {
  const double seconds = std::chrono::duration<double>(*t.request.stall_limit).count();
  std::string text = t.head_ready ? std::string("error reading a body from connection")
                                  : fmt::format("error sending request for url ({})", url::redact(t.request.url));
  HttpError e =
      HttpError::make(std::move(text), {fmt::format("the peer acknowledged and sent nothing for {:g}s", seconds)});
  e.timeout = true;
  return e;
}

// The bytes of its body curl has taken (handed to the kernel, or on HTTP/2
// framed for it).
std::uint64_t taken_by_curl(CURL* easy) {
  curl_off_t n = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &n) != CURLE_OK || n < 0) return 0;
  return static_cast<std::uint64_t>(n);
}

// Whether the kernel takes no more bytes on `fd` now: only then may curl
// or the TLS library still hold some. (curl's own wish to write says
// nothing: it asks to write while a stream waits for its window.)
bool kernel_full(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Judged once: counts where bytes have certainly crossed and the kernel
// counted none are not counts.
void judge_counts(SocketRecord& r, const std::optional<tcp::PeerCounts>& c, bool crossed) {
  if (r.counting != Counting::unknown) return;
  if (!c)
    r.counting = Counting::blind;
  else if (c->acked > 0 || c->received > 0)
    r.counting = Counting::counts;
  else if (crossed)
    r.counting = Counting::blind;
}

// Linux and gVisor alike double the size asked for (room for their own
// bookkeeping) and hold up to the doubled size.
bool set_send_room(int fd, std::uint64_t room) {
  const int asked = static_cast<int>(room / 2);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) == 0;
}

}  // namespace

// Grows only, and only once the store has drained twice the room within a
// quarter of the limit at the pace shown, so that what the buffer holds
// drains within that quarter at the pace of the last growth. At most four
// times the room at once: a window's pace may hold a burst the store does
// not keep up (its own receive buffer filling at the link's speed when the
// body starts). The most is what Linux's and gVisor's own tuning reach.
std::uint64_t next_send_room(std::uint64_t room, std::uint64_t drained, std::chrono::nanoseconds elapsed,
                             std::chrono::nanoseconds limit) noexcept {
  using seconds = std::chrono::duration<double>;
  if (elapsed <= std::chrono::nanoseconds::zero()) return room;
  const double want = static_cast<double>(drained) * (seconds(limit).count() / 4) / seconds(elapsed).count();
  if (want < 2.0 * static_cast<double>(room)) return room;
  return static_cast<std::uint64_t>(
      std::min({want, 4.0 * static_cast<double>(room), static_cast<double>(kMostSendRoom)}));
}

// Called as the transfer sends its request (on_prereq), on a new connection
// or a reused one. Only a runtime driver's records name the connection; one
// not found among them leaves curl's counts of the transfer alone to judge
// it by.
void Driver::watch_stall(Transfer& t) {
  t.stall = {};
  if (!t.request.stall_limit) return;
  t.stall.watched = true;
  t.stall.received_before = t.received;
  const std::optional<bool> h2 = agreed_http2(t.easy);
  if (SocketRecord* r = record(t.on)) {
    // The connection is up: bytes have crossed both ways.
    if (r->counting == Counting::unknown) judge_counts(*r, tcp::peer_counts(t.on.fd), true);
    t.stall.shared = h2.value_or(false);
    if (r->counting == Counting::blind && t.request.body_length() > 0) pace_send(t, *r);
  }
  t.stall.seen = stall_progress(t).value_or(0);
  t.stall.quiet_since = Clock::now();
  look_for_stalls_by(saturating_add(t.stall.quiet_since, look_every(*t.request.stall_limit)));
}

// While its body source has nothing ready, or its reader is not reading,
// the transfer waits for our own side, not for the peer; the clock starts
// over when that ends. What the peer did meanwhile is found at the next
// look, dated then.
void Driver::restart_stall(Transfer& t) {
  if (t.stall.watched) t.stall.quiet_since = Clock::now();
}

std::optional<std::uint64_t> Driver::stall_progress(Transfer& t) {
  const std::uint64_t own = t.received + taken_by_curl(t.easy);
  // Never found among the records: curl's counts alone. Found and gone
  // since (curl sends the request again on a new connection, or ends the
  // transfer): nothing to judge until then.
  if (!t.on) return own;
  SocketRecord* r = record(t.on);
  if (!r) return std::nullopt;
  std::optional<tcp::PeerCounts> kernel;
  if (r->counting != Counting::blind) {
    kernel = tcp::peer_counts(t.on.fd);
    judge_counts(*r, kernel, t.received > t.stall.received_before);
    if (r->counting == Counting::blind) kernel.reset();
  }
  if (!t.stall.shared) return own + r->reads + (kernel ? kernel->acked + kernel->received : 0);
  if (kernel && t.stall.acked_by) return own + std::min(kernel->acked, *t.stall.acked_by);
  return own;
}

// A stream whose body curl took more of has its bytes on their way: they
// are acknowledged once the connection's count of bytes acknowledged passes
// what the kernel had of the connection then, and what curl or the TLS
// library may still hold of it if the kernel was taking no more. Taken at
// the look that saw it, not at every turn of curl (three system calls a
// turn on a fast upload): the mark then covers what the connection queued
// since, a look's worth at most, and only while the stream takes bytes.
void Driver::mark_sends(Transfer& t, std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>& marks) {
  const std::uint64_t taken = taken_by_curl(t.easy);
  if (taken == t.stall.sent) return;
  t.stall.sent = taken;
  SocketRecord* r = record(t.on);
  if (!r || r->counting != Counting::counts) return;
  auto known = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first == r->id; });
  if (known == marks.end()) {
    std::optional<std::uint64_t> mark;
    const auto counts = tcp::peer_counts(t.on.fd);
    const auto queued = tcp::unacknowledged(t.on.fd);
    if (counts && queued) mark = counts->acked + *queued + (kernel_full(t.on.fd) ? kHeldFrame : 0);
    known = marks.insert(marks.end(), {r->id, mark});
  }
  if (known->second) t.stall.acked_by = std::max(t.stall.acked_by.value_or(0), *known->second);
}

// The buffer starts at 64 KiB: at the default limit of 60 s a store
// drains that within a quarter of it at 4.4 KB/s, and over a round trip of
// 80 ms it still carries 800 KB/s until the first growth. Once set, it
// stays with the connection: a next transfer with a stall limit starts from
// what the store has shown, and one without sends at most its head (every
// upload to a store has a stall limit; the buffer bounds sending only, a
// download's receiving is the kernel's as before).
void Driver::pace_send(Transfer& t, SocketRecord& r) {
  if (r.send.room == 0) {
    if (!set_send_room(t.on.fd, kFirstSendRoom)) return;
    r.send.room = kFirstSendRoom;
  }
  t.stall.paced = true;
  t.stall.paced_taken = taken_by_curl(t.easy);
  // curl fills the buffer now, faster than the store drains it.
  r.send.refilling = true;
}

// At each look: the body bytes curl took for `t` since the last one count
// for its connection's pace, until it has taken them all.
void Driver::note_pace(Transfer& t) {
  SocketRecord* r = record(t.on);
  if (!r) {
    t.stall.paced = false;
    return;
  }
  const std::uint64_t taken = taken_by_curl(t.easy);
  r->send.taken += taken - std::min(taken, t.stall.paced_taken);
  t.stall.paced_taken = taken;
  r->send.looked = true;
  r->send.held = r->send.held || t.send_paused;
  r->send.limit = std::min(r->send.limit, *t.request.stall_limit);
  if (taken >= t.request.body_length()) t.stall.paced = false;
}

// The pace is measured over a window begun at a look after curl last
// filled room the store had not drained just then: the buffer grew, or a
// body our own side held back came back to a buffer that drained meanwhile.
// The window goes on until the buffer grows, so that the longer the store
// keeps a pace, the less a burst of curl's takes (it takes as the kernel
// frees room, in chunks) weighs in it.
void Driver::pace_sends(Clock::time_point now) {
  for (auto& [fd, r] : sockets_) {
    SocketRecord::SendRoom& s = r.send;
    if (!std::exchange(s.looked, false) || s.room == 0) continue;
    const std::chrono::nanoseconds limit = std::exchange(s.limit, std::chrono::nanoseconds::max());
    const bool refilled = std::exchange(s.refilling, std::exchange(s.held, false));
    if (refilled || s.refilling) {
      s.taken_before = s.taken;
      s.since = now;
      continue;
    }
    const std::chrono::nanoseconds elapsed = now - s.since;
    if (elapsed < look_every(limit)) continue;
    const std::uint64_t room = next_send_room(s.room, s.taken - s.taken_before, elapsed, limit);
    if (room != s.room && set_send_room(fd, room)) {
      s.room = room;
      s.refilling = true;
    }
  }
}

void Driver::note_read(curl_socket_t s) {
  if (auto it = sockets_.find(s); it != sockets_.end()) ++it->second.reads;
}

void Driver::look_for_stalls_by(Clock::time_point at) {
  if (at >= stalls_due_) return;
  stalls_due_ = at;
  wake_at(at);
}

void Driver::check_stalls(Clock::time_point now) {
  stalls_due_ = Clock::time_point::max();
  std::vector<std::shared_ptr<Transfer>> stalled;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> marks;
  bool paced = false;
  for (const auto& [raw, t] : active_) {
    if (!t->attached || !t->stall.watched) continue;
    if (t->stall.shared) mark_sends(*t, marks);
    if (t->stall.paced) {
      note_pace(*t);
      paced = true;
    }
    const std::chrono::nanoseconds limit = *t->request.stall_limit;
    Clock::time_point next = saturating_add(now, look_every(limit));
    std::optional<std::uint64_t> progress;
    if (!t->send_paused && !t->recv_paused) progress = stall_progress(*t);
    if (progress && *progress != t->stall.seen) {
      t->stall.seen = *progress;
      t->stall.quiet_since = now;
    } else if (progress) {
      if (now - t->stall.quiet_since >= limit) {
        stalled.push_back(t);
        continue;
      }
      next = std::min(next, saturating_add(t->stall.quiet_since, limit));
    }
    stalls_due_ = std::min(stalls_due_, next);
  }
  if (paced) pace_sends(now);
  for (const auto& t : stalled)
    if (t->attached) drop(*t, stall_error(*t));
}

}  // namespace corvinthal::http
