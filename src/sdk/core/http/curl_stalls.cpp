// The stall limit of a transfer (Request::stall_limit), judged by its
// runtime driver once the transfer is on an established connection: a stall
// is a time of the limit in which the connection's peer acknowledged
// nothing and sent nothing, as the kernel counts them (head bytes, TLS
// records and HTTP/2 frames included). Not what curl hands the kernel: a
// body that fits in the socket buffers is handed over at once, and curl
// then sees nothing until the answer, however steadily the peer takes it.
// On HTTP/2 the counters are the connection's: a stream waiting behind
// others on a connection that moves is not stalled. Connect and TLS stay
// under curl's connect limit (configure).
//
// No event tells of an acknowledgement: the counters are looked at a
// sixteenth of the limit apart (a quarter of a second at most) while such
// a transfer is on a connection, and only then: a system call a look for
// each. Progress is dated at the look that found it, never earlier, so a
// transfer fails no sooner than a whole limit after the peer last did
// anything, and at most one look later.

#include <fmt/format.h>

#include <algorithm>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/curl_driver.hpp"
#include "sdk/core/http/tcp_info.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::http {

namespace {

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

}  // namespace

// Called as the transfer sends its request (on_prereq), on a new connection
// or a reused one. Only a runtime driver's records name the connection; a
// kernel that does not count leaves curl's speed check to stand in
// (configure), and a connection not found among the records is a fault the
// check reports.
void Driver::watch_stall(Transfer& t) {
  t.stall_watched = false;
  if (!t.request.stall_limit) return;
  const std::optional<std::uint64_t> progress = record(t.on) ? tcp::peer_progress(t.on.fd) : std::nullopt;
  if (!progress) return;
  t.stall_watched = true;
  t.peer_progress = *progress;
  t.quiet_since = Clock::now();
  look_for_stalls_by(saturating_add(t.quiet_since, look_every(*t.request.stall_limit)));
}

// While its body source has nothing ready, or its reader is not reading,
// the transfer waits for our own side, not for the peer; the clock starts
// over when that ends. What the peer did meanwhile is found at the next
// look, dated then.
void Driver::restart_stall(Transfer& t) {
  if (t.stall_watched) t.quiet_since = Clock::now();
}

void Driver::look_for_stalls_by(Clock::time_point at) {
  if (at >= stalls_due_) return;
  stalls_due_ = at;
  wake_at(at);
}

void Driver::check_stalls(Clock::time_point now) {
  stalls_due_ = Clock::time_point::max();
  std::vector<std::shared_ptr<Transfer>> stalled;
  for (const auto& [raw, t] : active_) {
    if (!t->attached || !t->stall_watched) continue;
    const std::chrono::nanoseconds limit = *t->request.stall_limit;
    Clock::time_point next = saturating_add(now, look_every(limit));
    std::optional<std::uint64_t> progress;
    // Its connection gone (curl sends the request again on a new one, or
    // ends the transfer): nothing to judge until then.
    if (!t->send_paused && !t->recv_paused && record(t->on)) progress = tcp::peer_progress(t->on.fd);
    if (progress && *progress != t->peer_progress) {
      t->peer_progress = *progress;
      t->quiet_since = now;
    } else if (progress) {
      if (now - t->quiet_since >= limit) {
        stalled.push_back(t);
        continue;
      }
      next = std::min(next, saturating_add(t->quiet_since, limit));
    }
    stalls_due_ = std::min(stalls_due_, next);
  }
  for (const auto& t : stalled)
    if (t->attached) drop(*t, stall_error(*t));
}

}  // namespace corvinthal::http
