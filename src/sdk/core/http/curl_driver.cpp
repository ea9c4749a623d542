#include "sdk/core/http/curl_driver.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/durations.hpp"
#include "sdk/core/http/fork_gate.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::http {

namespace {

using boost::system::error_code;

// Body bytes held for a reader that is not reading; beyond this the transfer
// pauses until the reader catches up.
constexpr std::size_t kMaxBuffered = std::size_t(1) << 20;
// Easy handles kept for reuse per driver.
constexpr std::size_t kIdleHandles = 64;
// curl calls made in place, one after another, before the rest of the due
// work goes through the strand's queue.
constexpr int kInlineRounds = 32;
// How long after its limit a transfer that curl has not ended is ended by
// the driver (see end_overdue): curl's own end comes first, with its words.
constexpr auto kOverdueGrace = std::chrono::milliseconds(20);
// Idle connections a calling thread's driver leaves in the pool. curl's
// default bound is four per transfer running on the multi handle that
// returns a connection: a calling thread has one, and would close the idle
// connections of every other thread.
constexpr long kCallerIdleConnections = 64;

// A transfer still resolving its host name when it ends leaves curl's
// resolver thread behind instead of joining it (CURLOPT_QUICK_EXIT): the
// join would wait for the name server, inside a call that fork() waits for.
static_assert(LIBCURL_VERSION_NUM >= 0x075700, "libcurl 7.87 or later is needed (CURLOPT_QUICK_EXIT)");


bool no_connection_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// What a reaper's easy handle carries as its private pointer.
char kReaperTag = 0;

// Replaces every occurrence of `secret` in `text`.
void scrub(std::string& text, std::string_view secret, std::string_view with) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + with.size()))
    text.replace(at, secret.size(), with);
}

// curl's own messages may quote the URL; keep its user-info and query out.
std::string scrub_url_parts(std::string text, std::string_view url) {
  scrub(text, url, url::redact(url));
  auto q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    scrub(text, query, "<redacted>");
  }
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view auth = url.substr(scheme_end + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) scrub(text, auth.substr(0, at), "<redacted>");
  }
  return text;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

void free_header_list(curl_slist*& list) {
  for (curl_slist* n = list; n; n = n->next)
    if (n->data) OPENSSL_cleanse(n->data, std::char_traits<char>::length(n->data));
  curl_slist_free_all(list);
  list = nullptr;
}

template <class R>
void deliver(Waiter<R>& waiter, R result, const asio::any_io_executor&) {
  waiter.complete(std::move(result));
}

// A call into curl: libcrypto runs inside, so fork() waits until it has
// returned (fork_gate.hpp). Every such call is short and waits on no peer.
template <class F>
void curl_call(F&& call) {
  tls::ForkGate gate;
  std::forward<F>(call)();
}

}  // namespace

bool resendable(const Request& r) {
  return r.extension_method.empty() && (r.method == Method::Get || r.method == Method::Head);
}

template <class F>
void Driver::into_curl(F&& call) {
  const bool was = std::exchange(in_curl_, true);
  curl_call(std::forward<F>(call));
  in_curl_ = was;
  if (!was && std::exchange(kept_, false)) budget->release_kept(index_);
}

void prime_transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError send_timed_out(std::string_view url) {
  HttpError e = HttpError::make(fmt::format("error sending request for url ({})", url::redact(url)),
                                {"operation timed out"});
  e.timeout = true;
  return e;
}

Pool::Pool(EngineOptions o, tls::TrustStore t)
    : options(std::move(o)), trust(std::move(t)), generation(runtime::fork_generation()) {
  prime_transport();
  auto make = [this](std::initializer_list<curl_lock_data> data) {
    CURLSH* sh = curl_share_init();
    if (!sh) return sh;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d : data) curl_share_setopt(sh, CURLSHOPT_SHARE, d);
    return sh;
  };
  share = make({CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION});
  sessions = make({CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION});
}

Pool::~Pool() {
  // Every easy handle is gone (each driver holds the pool): the share's
  // cleanup closes the idle connections, through close_socket.
  if (stale()) return;
  curl_call([this] {
    if (share) curl_share_cleanup(share);
    if (sessions) curl_share_cleanup(sessions);
  });
}

bool Pool::stale() const noexcept { return generation != runtime::fork_generation(); }

void Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) noexcept {
  static_cast<Pool*>(pool)->locks_[data].lock();
}

void Pool::unlock(CURL*, curl_lock_data data, void* pool) noexcept {
  static_cast<Pool*>(pool)->locks_[data].unlock();
}

std::shared_ptr<Driver> Driver::make(std::shared_ptr<Pool> pool, asio::any_io_executor ex,
                                     std::shared_ptr<ConnectionBudget> budget, unsigned index) {
  // In the child of a fork a driver of the parent is left undestroyed: its
  // cleanup would end the parent's TLS sessions on their shared sockets and
  // take those sockets out of the parent's epoll set.
  return std::shared_ptr<Driver>(new Driver(std::move(pool), std::move(ex), std::move(budget), index),
                                 [](Driver* p) {
                                   if (!p->stale()) delete p;
                                 });
}

Driver::Driver(std::shared_ptr<Pool> p, asio::any_io_executor ex, std::shared_ptr<ConnectionBudget> b,
               unsigned index)
    : pool(std::move(p)),
      budget(std::move(b)),
      strand(budget ? asio::any_io_executor(asio::make_strand(ex)) : ex),
      keeps_sockets_(budget != nullptr),
      index_(index),
      timer_(strand) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
  // curl holds its cache (idle connections and those in use together) to
  // this size whenever a connection comes back. A runtime driver may hold
  // the client's whole budget, which decides alone when one closes.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, budget ? budget->limit() : kCallerIdleConnections);
  // Noted inside curl's callbacks, where running out of memory would fail
  // a transfer: a few at a time, never more than this at once but rarely.
  moves_.reserve(16);
}

Driver::~Driver() {
  closing_ = true;
  // No transfer is attached any more: each holds its driver alive. A
  // runtime driver's connections close here; a calling thread's cleartext
  // ones stay in the pool's share for the other threads.
  into_curl([this] {
    curl_multi_cleanup(multi_);
    for (CURL* e : reapers_) curl_easy_cleanup(e);
    for (CURL* e : idle_) curl_easy_cleanup(e);
  });
  for (auto& [fd, w] : watches_) {
    w->alive = false;
    boost::system::error_code ec;
    if (w->owned)
      w->desc.close(ec);
    else
      w->desc.release();
  }
  // Sockets curl closed with no word, not found out yet.
  for (auto& [fd, r] : sockets_) {
    if (r.spare >= 0) ::close(r.spare);
    if (const SocketState was = r.state(); was != SocketState::none)
      moves_.push_back({r.origin, was, SocketState::none});
  }
  if (budget && !moves_.empty()) {
    budget->moved(index_, moves_, false);
    budget->serve();
  }
}

Transfer::~Transfer() {
  // An easy handle of the parent may still be attached to its multi handle,
  // whose cleanup would act on the parent's connections: leave it.
  if (easy && !(driver && driver->stale())) curl_call([this] { curl_easy_cleanup(easy); });
  free_header_list(header_list);
  wipe_string(post_body);
  // Admitted and never started (its task ended first).
  if (hold && driver && !driver->stale()) driver->budget->release(hold);
  if (counted) driver->transfers.fetch_sub(1, std::memory_order_relaxed);
}

void Driver::start(const std::shared_ptr<Transfer>& t) { launch(t); }

void Driver::launch(const std::shared_ptr<Transfer>& t) {
  if (auto err = configure(*t)) {
    settle(*t);
    t->done = true;
    t->failure = std::move(*err);
    maybe_deliver_head(*t);
    return;
  }
  // Room for the handle in failing_, which curl's callbacks fill (fail_later).
  failing_.reserve(active_.size() + reapers_.size() + 1);
  adding_ = true;
  CURLMcode added = CURLM_OK;
  into_curl([&] { added = curl_multi_add_handle(multi_, t->easy); });
  adding_ = false;
  if (added != CURLM_OK) {
    // curl will not run it: it ends now, rather than wait for nothing.
    settle(*t);
    t->done = true;
    t->failure = HttpError::make(fmt::format("error sending request for url ({})", url::redact(t->request.url)),
                                 {curl_multi_strerror(added)});
    maybe_deliver_head(*t);
    return;
  }
  t->attached = true;
  active_.emplace(t.get(), t);
  if (t->limit) {
    // A little after curl's own end of it, which says more (end_overdue).
    t->ends_by = saturating_add(deadline_after(*t->limit), kOverdueGrace);
    if (t->ends_by < limits_due_) {
      limits_due_ = t->ends_by;
      wake_at(limits_due_);
    }
  }
  if (keeps_sockets_) {
    // On the runtime, transfers come in bursts (a loop's gathered calls),
    // each started by the thread starting the calls: driven one by one, that
    // thread sent each request itself, one write each, while the burst's
    // other calls waited to start. They are driven together once the work
    // queued on this strand has run, and curl writes their requests (on
    // HTTP/2, the frames of many streams) in few writes.
    timeout_due_ = true;
    defer_due();
    return;
  }
  // The new transfer is due now: drive it here rather than through a
  // posted timer event.
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

// Detaches a transfer whose answer is no longer wanted.
void Driver::drop(Transfer& t, std::optional<HttpError> why) {
  if (t.attached) {
    into_curl([&] { curl_multi_remove_handle(multi_, t.easy); });
    t.attached = false;
    settle(t);
  }
  if (!t.done) {
    t.done = true;
    t.failure = std::move(why);
    // Nobody may be left waiting on a transfer that will never finish.
    if (!t.failure && (t.head_waiter || t.body_waiter)) t.failure = HttpError::make("operation cancelled");
  }
  t.chunks.clear();
  t.buffered = 0;
  if (t.failure) {
    deliver(t.head_waiter, HeadResult(fail(*t.failure)), strand);
    deliver(t.body_waiter, BodyResult(fail(*t.failure)), strand);
  }
  active_.erase(&t);
  after_curl();
}

void Driver::settle(Transfer& t) {
  check_opened(t, false);
  if (!orphans_.empty()) check_orphans();
  recycle(t);
  leave_connection(t);
  if (t.hold) {
    budget->release(t.hold, moves_);
    moves_.clear();
  } else if (budget) {
    report_moves();
  }
}

void Driver::take_body(const std::shared_ptr<Transfer>& t, Waiter<BodyResult> h) {
  if (!t->chunks.empty()) {
    std::string data;
    if (t->chunks.size() == 1) {
      data = std::move(t->chunks.front());
    } else {
      data.reserve(t->buffered);
      for (auto& c : t->chunks) data += c;
    }
    t->chunks.clear();
    t->buffered = 0;
    Waiter<BodyResult> w = std::move(h);
    deliver(w, BodyResult(std::optional<std::string>(std::move(data))), strand);
    resume_receive(*t);
    return;
  }
  if (t->done) {
    Waiter<BodyResult> w = std::move(h);
    if (t->failure)
      deliver(w, BodyResult(fail(*t->failure)), strand);
    else
      deliver(w, BodyResult(std::optional<std::string>()), strand);
    return;
  }
  t->body_waiter = std::move(h);
  resume_receive(*t);
}

void Driver::take_head(const std::shared_ptr<Transfer>& t, Waiter<HeadResult> h) {
  t->head_waiter = std::move(h);
  maybe_deliver_head(*t);
}

// A length other than the one given fails the transfer (memory ran out).
size_t Driver::on_header(char* data, size_t size, size_t n, void* userp) noexcept try {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  t->received += len;
  if (t->head_ready) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    if (t->hold) t->driver->budget->learn(*t->hold.origin, line.substr(5, 1) == "2");
    // A new head (an interim 1xx came before): start over.
    t->headers.clear();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      std::size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
      t->status = static_cast<std::uint16_t>(v);
    }
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 || t->status == 0) {
      t->head_ready = true;
      t->driver->maybe_deliver_head(*t);
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!t->headers.empty()) t->headers.back().second += ' ' + trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
} catch (...) {
  return 0;
}

size_t Driver::on_write(char* data, size_t size, size_t n, void* userp) noexcept try {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  t->received += len;
  if (!t->head_ready) {
    t->head_ready = true;
    t->driver->maybe_deliver_head(*t);
  }
  if (t->body_waiter) {
    deliver(t->body_waiter, BodyResult(std::optional<std::string>(std::string(data, len))),
            t->driver->strand);
    return len;
  }
  if (t->buffered >= kMaxBuffered) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(data, len);
  t->buffered += len;
  return len;
} catch (...) {
  return 0;
}

// The body stream's next piece, empty at its end.
void Driver::take_upload_piece(Transfer& t, std::string piece) {
  if (piece.empty()) {
    t.upload_eof = true;
  } else if (piece.size() > t.request.stream_body->length - t.upload_total) {
    t.upload_error = "the body stream is longer than its declared length";
  } else {
    t.upload_total += piece.size();
    t.upload_buf = std::move(piece);
    t.upload_pos = 0;
  }
}

size_t Driver::on_read(char* buf, size_t size, size_t n, void* userp) noexcept try {
  auto* t = static_cast<Transfer*>(userp);
  const size_t room = size * n;
  if (t->upload_error) return CURL_READFUNC_ABORT;
  if (t->upload_pos < t->upload_buf.size()) {
    size_t k = std::min(room, t->upload_buf.size() - t->upload_pos);
    std::memcpy(buf, t->upload_buf.data() + t->upload_pos, k);
    t->upload_pos += k;
    return k;
  }
  if (t->upload_eof) return 0;
  if (!t->upload_fetching && t->request.stream_body->ready_chunk) {
    if (auto piece = t->request.stream_body->ready_chunk()) {
      take_upload_piece(*t, std::move(*piece));
      return on_read(buf, size, n, userp);
    }
  }
  if (!t->upload_fetching) t->driver->fetch_upload(*t);
  t->send_paused = true;
  return CURL_READFUNC_PAUSE;
} catch (...) {
  return CURL_READFUNC_ABORT;
}

// curl calls this once the transfer's connection is established, before
// each send of its request. It sends a request once more, on a new
// connection, when a connection it reused ends before any byte of the answer
// (a server's idle close racing the request, it assumes): but the server may
// have read the request and acted on it before closing. A request that may
// not be repeated fails there instead, as it would have on a new connection;
// the caller's retry policy decides.
int Driver::on_prereq(void* userp, char* remote_ip, char* local_ip, int remote_port, int local_port) noexcept try {
  auto* t = static_cast<Transfer*>(userp);
  if (t->hold) {
    Driver& d = *t->driver;
    d.check_opened(*t, true);
    d.take_connection(*t, local_ip, local_port, remote_ip, remote_port);
    d.watch_stall(*t);
    d.note_kept();
    d.budget->connected(t->hold, d.moves_);
    d.moves_.clear();
    d.learn_protocol(*t);
  }
  // An upload may wait for the peer's window (see Driver::hold).
  if (t->request.body_length() > 0) t->driver->count_writes(*t, local_ip, local_port, remote_ip, remote_port);
  if (t->sent && !resendable(t->request)) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent = true;
  return CURL_PREREQFUNC_OK;
} catch (...) {
  return CURL_PREREQFUNC_ABORT;
}

// Over TLS the handshake agrees on the protocol before any answer: the calls
// waiting to see whether they may share this connection need not wait for
// its answer too.
void Driver::learn_protocol(Transfer& t) {
  BudgetOrigin& o = *t.hold.origin;
  if (o.protocol.load(std::memory_order_relaxed) != BudgetOrigin::Protocol::unknown) return;
  // Where it cannot tell, the status line does instead.
  if (const std::optional<bool> h2 = agreed_http2(t.easy)) budget->learn(o, *h2);
}

std::optional<bool> Driver::agreed_http2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
    return std::nullopt;
  const unsigned char* alpn = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &len);
  return len == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

// --- driving curl ------------------------------------------------------------

void Driver::socket_action(curl_socket_t s, int flags) {
  // A finishing transfer may hold the last reference to the driver.
  auto keep = shared_from_this();
  // Only while a transfer with a stall limit is watched: a lookup a read.
  if ((flags & CURL_CSELECT_IN) && stalls_due_ != Clock::time_point::max()) note_read(s);
  // Handed write readiness alone on a counted connection: whether curl
  // could use it (see hold).
  std::shared_ptr<Watch> writing;
  std::uint64_t wrote_before = 0;
  if (s != CURL_SOCKET_TIMEOUT && (!held_.empty() || !write_counts_.empty())) {
    if (auto it = watches_.find(s); it != watches_.end()) {
      if (it->second->held && (flags & (CURL_CSELECT_IN | CURL_CSELECT_ERR))) {
        // Something to read, a WINDOW_UPDATE maybe: curl may write in the
        // same turn, rather than in one more.
        release(*it->second);
        if (it->second->want & CURL_POLL_OUT) flags |= ready_flags(*it->second) & CURL_CSELECT_OUT;
      }
      if (flags == CURL_CSELECT_OUT && writes_of(*it->second)) {
        writing = it->second;
        wrote_before = writing->writes->bytes;
      }
    }
  }
  int running = 0;
  CURLMcode rc = CURLM_OK;
  into_curl([&] { rc = curl_multi_socket_action(multi_, s, flags, &running); });
  // CURLM_BAD_SOCKET: a socket curl let go of after its readiness was seen,
  // nothing to act on. The handle cannot be dead (no callback fails it);
  // what else curl may say (out of memory) leaves each transfer where curl
  // left it, to be ended by its own time limit.
  static_cast<void>(rc);
  collect_done();
  flush_heads();
  if (s != CURL_SOCKET_TIMEOUT) {
    auto it = watches_.find(s);
    if (it != watches_.end()) {
      if (writing && it->second == writing && writing->alive && (writing->want & CURL_POLL_OUT) &&
          writing->writes->bytes == wrote_before)
        hold(writing);
      arm(it->second);
    }
  }
  after_curl();
}

// What follows a call into curl: a connection given back inside it goes to
// the calls waiting for one, then the work curl's callbacks found due.
void Driver::after_curl() {
  fail_pending();
  if (!held_.empty()) check_holds();
  if (checking_records()) check_records();
  if (budget) budget->serve_if_changed();
  run_due();
}

// Sockets found ready and curl's "due now" are served here, on this
// thread, once curl has returned: a trip through the strand's queue would
// hand the work to another worker (and wake it) for every request. A few
// rounds run in place; more go through the queue so that other work on
// the strand gets its turn.
void Driver::run_due() {
  if (in_curl_ || running_due_) return;
  running_due_ = true;
  for (int round = 0; round < kInlineRounds && (timeout_due_ || !kicks_.empty()); ++round) {
    if (timeout_due_) {
      timeout_due_ = false;
      socket_action(CURL_SOCKET_TIMEOUT, 0);
      continue;
    }
    std::shared_ptr<Watch> w = std::move(kicks_.front());
    kicks_.pop_front();
    w->kick_pending = false;
    int seen = std::exchange(w->kick_flags, 0);
    if (!w->alive) continue;
    if (w->held) seen &= ~CURL_CSELECT_OUT;
    // The check that queued the kick has just polled: a second poll would
    // cost a system call per request. Readiness consumed since then only
    // makes curl's read or write find nothing, which it expects.
    if (int f = seen ? seen : ready_flags(*w))
      socket_action(w->fd, f);
    else
      arm(w);  // gone again: wait for it
  }
  running_due_ = false;
  if (timeout_due_ || !kicks_.empty()) defer_due();
}

// run_due after the work queued on the strand so far, once.
void Driver::defer_due() {
  if (due_deferred_) return;
  due_deferred_ = true;
  asio::defer(strand, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->due_deferred_ = false;
      self->run_due();
    }
  });
}

void Driver::flush_heads() {
  while (!heads_due_.empty()) {
    Transfer* t = heads_due_.back();
    heads_due_.pop_back();
    // Still waiting for it (a finished transfer has had its head already).
    if (active_.count(t)) maybe_deliver_head(*t);
  }
}

void Driver::collect_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode rc = m->data.result;
    char* tag = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &tag);
    if (tag == &kReaperTag) {
      end_reaper(easy);
      continue;
    }
    auto* raw = reinterpret_cast<Transfer*>(tag);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    finish(*t, rc);
  }
}

void Driver::finish(Transfer& t, CURLcode rc) {
  // Refused a socket by the budget before anything was sent (or what was
  // sent may be sent again): no answer, and no failure either. It waits in
  // line again.
  const bool wait_again = rc != CURLE_OK && t.hold.refused && !t.head_ready && (!t.sent || resendable(t.request));
  if (rc != CURLE_OK && !wait_again) t.failure = exchange_error(t, rc);
  into_curl([&] { curl_multi_remove_handle(multi_, t.easy); });
  t.attached = false;
  t.done = true;
  settle(t);
  if (wait_again) {
    Head again;
    again.wait_again = true;
    deliver(t.head_waiter, HeadResult(std::move(again)), strand);
    active_.erase(&t);
    return;
  }
  if (!t.head_ready && !t.failure) t.head_ready = true;  // an answer without a body
  maybe_deliver_head(t);
  if (t.body_waiter) {
    if (t.failure)
      deliver(t.body_waiter, BodyResult(fail(*t.failure)), strand);
    else
      deliver(t.body_waiter, BodyResult(std::optional<std::string>()), strand);
  }
  active_.erase(&t);
}

// Heads are handed over once curl returns, with the body that came in the
// same read: a short answer then needs no further trip to the strand.
void Driver::maybe_deliver_head(Transfer& t) {
  if (!t.head_waiter) return;
  if (t.head_ready) {
    if (in_curl_ && !t.done) {
      heads_due_.push_back(&t);
      return;
    }
    BodyStart body;
    body.chunks = std::move(t.chunks);
    t.chunks.clear();
    t.buffered = 0;
    body.complete = t.done;
    body.failure = t.failure;
    deliver(t.head_waiter, HeadResult(Head{t.status, HeaderMap(std::move(t.headers)), std::move(body)}),
            strand);
    resume_receive(t);
  } else if (t.done) {
    deliver(t.head_waiter,
            HeadResult(fail(t.failure ? *t.failure : HttpError::make("connection closed"))),
            strand);
  }
}

HttpError Driver::exchange_error(Transfer& t, CURLcode rc) {
  HttpError e;
  e.text = t.head_ready ? std::string("error reading a body from connection")
                        : fmt::format("error sending request for url ({})",
                                      url::redact(t.request.url));
  std::string detail;
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.upload_error)
    detail = *t.upload_error;
  else if (rc == CURLE_ABORTED_BY_CALLBACK && t.resend_refused)
    detail = "connection closed before an answer came";
  else if (t.errbuf[0])
    detail = scrub_url_parts(t.errbuf, t.request.url);
  else
    detail = curl_easy_strerror(rc);
  e.causes.push_back(std::move(detail));
  long os_errno = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK || os_errno == 0) os_errno = t.os_error;
  if (os_errno != 0) e.causes.push_back(IoError::from_errno(static_cast<int>(os_errno)).text);
  e.timeout = rc == CURLE_OPERATION_TIMEDOUT;
  e.no_connection = !e.timeout && !t.head_ready && no_connection_code(rc);
  return e;
}

// Keeps the easy handle for the next transfer; the header list and body
// go with the transfer.
void Driver::recycle(Transfer& t) {
  if (!t.easy) return;
  if (idle_.size() < kIdleHandles) {
    curl_easy_reset(t.easy);
    idle_.push_back(t.easy);
  } else {
    curl_call([&] { curl_easy_cleanup(t.easy); });
  }
  t.easy = nullptr;
  free_header_list(t.header_list);
  wipe_string(t.post_body);
}

void Driver::resume_receive(Transfer& t) {
  if (!t.recv_paused || !t.attached || t.buffered >= kMaxBuffered / 2) return;
  t.recv_paused = false;
  unpause(t, t.send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

// Unpausing may run the transfer's callbacks at once.
void Driver::unpause(Transfer& t, int still_paused) {
  auto keep = shared_from_this();
  restart_stall(t);
  CURLcode rc = CURLE_OK;
  into_curl([&] { rc = curl_easy_pause(t.easy, still_paused); });
  if (rc != CURLE_OK && t.attached) {
    auto it = active_.find(&t);
    if (it != active_.end()) {
      std::shared_ptr<Transfer> held = it->second;
      HttpError e = HttpError::make(t.head_ready ? std::string("error reading a body from connection")
                                                 : fmt::format("error sending request for url ({})",
                                                               url::redact(t.request.url)),
                                    {curl_easy_strerror(rc)});
      drop(t, std::move(e));
      return;
    }
  }
  collect_done();
  flush_heads();
  after_curl();
}

void Driver::fetch_upload(Transfer& t) {
  auto it = active_.find(&t);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> tp = it->second;
  t.upload_fetching = true;
  auto source = t.request.stream_body->next_chunk;
  asio::co_spawn(
      runtime::Runtime::get().executor(),
      [tp, source = std::move(source)]() -> asio::awaitable<void> {
        SdkResult<std::string> chunk = fail(SdkError::client("the body stream failed"));
        try {
          chunk = co_await source();
        } catch (...) {
        }
        asio::post(tp->driver->strand, [tp, chunk = std::move(chunk)]() mutable {
          tp->driver->upload_arrived(*tp, std::move(chunk));
        });
      },
      asio::detached);
}

void Driver::upload_arrived(Transfer& t, SdkResult<std::string> chunk) {
  t.upload_fetching = false;
  if (!t.attached) return;
  if (!chunk)
    t.upload_error = chunk.error().full_text();
  else
    take_upload_piece(t, std::move(*chunk));
  if (t.send_paused) {
    t.send_paused = false;
    unpause(t, t.recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
}

}  // namespace corvinthal::http

namespace corvinthal::http {

// curl closes an idle connection it finds dead whenever it looks for one to
// reuse for the same origin, and has no other way to be told to close one.
// The reaper asks for the origin as a transfer would, but for an IP version
// no connection was made for, so that it reuses none, and it opens no socket
// of its own: it sends nothing, and ends as soon as curl has looked.
void Driver::reap(BudgetOrigin& origin) {
  CURL* e = acquire();
  if (!e) return;
  curl_easy_setopt(e, CURLOPT_URL, origin.key.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &kReaperTag);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Driver::refuse_socket);
  curl_easy_setopt(e, CURLOPT_SHARE, pool->sessions);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10'000L);
  failing_.reserve(active_.size() + reapers_.size() + 1);
  CURLMcode added = CURLM_OK;
  into_curl([&] { added = curl_multi_add_handle(multi_, e); });
  if (added != CURLM_OK) {
    curl_easy_reset(e);
    idle_.push_back(e);
    return;
  }
  reapers_.push_back(e);
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void Driver::end_reaper(CURL* e) {
  std::erase(reapers_, e);
  into_curl([&] { curl_multi_remove_handle(multi_, e); });
  if (idle_.size() < kIdleHandles) {
    curl_easy_reset(e);
    idle_.push_back(e);
  } else {
    curl_call([&] { curl_easy_cleanup(e); });
  }
}

}  // namespace corvinthal::http
