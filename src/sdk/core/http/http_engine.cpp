#include "sdk/core/http/http_engine.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/http/tls.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::http {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Body bytes held for a reader that is not reading; beyond this the transfer
// pauses until the reader catches up.
constexpr std::size_t kMaxBuffered = std::size_t(1) << 20;
// Easy handles kept for reuse per engine.
constexpr std::size_t kIdleHandles = 64;
// curl calls made in place, one after another, before the rest of the due
// work goes through the strand's queue.
constexpr int kInlineRounds = 32;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Head {
  std::uint16_t status = 0;
  HeaderMap headers;
  BodyStart body;
};
using HeadResult = Result<Head, HttpError>;
using BodyResult = Result<std::optional<std::string>, HttpError>;

// Headers that carry credentials or scope: never sent to another origin
// after a redirect.
bool is_credential_header(std::string_view name) {
  for (std::string_view h : {std::string_view("Authorization"), std::string_view("Cookie"),
                             std::string_view("Proxy-Authorization"), kOrganizationHeader,
                             kProjectHeader}) {
    if (name.size() == h.size() &&
        std::equal(name.begin(), name.end(), h.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); }))
      return true;
  }
  return false;
}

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

long timeout_ms(std::chrono::nanoseconds limit) {
  // curl reads 0 as "no limit": a present limit below a millisecond still
  // limits, to the smallest one curl knows.
  if (limit.count() <= 0) return 1;
  auto ms = (limit.count() + 999'999) / 1'000'000;
  if (ms > static_cast<long long>(LONG_MAX)) return LONG_MAX;
  return std::max<long>(1, static_cast<long>(ms));
}

void free_header_list(curl_slist*& list) {
  for (curl_slist* n = list; n; n = n->next)
    if (n->data) OPENSSL_cleanse(n->data, std::char_traits<char>::length(n->data));
  curl_slist_free_all(list);
  list = nullptr;
}

// A waiting task's completion handler, type-erased; completing it posts the
// result to the task's own executor. The task's cancellation slot is left as
// it is: the task emits it on its own executor while this runs on the
// engine's strand, so only the task may clear or reuse it (see
// wait_on_strand for the handler left there).
template <class R>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  void complete(R result) {
    auto impl = std::move(impl_);
    if (impl) impl->complete(std::move(result));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(R result) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(R result) override {
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

template <class R>
void deliver(Waiter<R>& waiter, R result, const asio::strand<asio::any_io_executor>&) {
  waiter.complete(std::move(result));
}

}  // namespace

struct Watch {
  Watch(curl_socket_t s, asio::posix::stream_descriptor d) : fd(s), desc(std::move(d)) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;  // a duplicate of curl's socket
  int want = 0;
  bool read_pending = false;
  bool write_pending = false;
  bool kick_pending = false;
  bool alive = true;
  bool owned = false;  // made by on_open: released, not closed, by the watch
  unsigned generation = 0;  // bumped when waits are cancelled: their handlers are stale
};

struct Transfer {
  ~Transfer();

  std::shared_ptr<Engine> engine;
  Request request;  // the hop being sent
  bool strip_credentials = false;
  std::optional<std::chrono::nanoseconds> limit;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string post_body;

  std::uint16_t status = 0;
  std::vector<HeaderMap::Entry> headers;
  bool head_ready = false;

  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool recv_paused = false;

  std::string upload_buf;
  std::size_t upload_pos = 0;
  std::uint64_t upload_total = 0;
  bool upload_eof = false;
  bool upload_fetching = false;
  bool send_paused = false;
  std::optional<std::string> upload_error;

  bool attached = false;
  bool done = false;
  std::optional<HttpError> failure;

  Waiter<HeadResult> head_waiter;
  Waiter<BodyResult> body_waiter;
  // Numbers the waits on this transfer: a cancellation handler outlives its
  // wait and must not drop the transfer for a later one.
  std::atomic<std::uint64_t> waits{0};
  std::uint64_t current_wait = 0;  // on the strand
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(EngineOptions o)
      : options(std::move(o)),
        trust(tls::shared_trust_store()),
        generation(runtime::fork_generation()),
        strand(asio::make_strand(runtime::Runtime::get().executor())),
        timer(strand) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  }

  ~Engine() {
    closing = true;
    // No transfer is attached any more: each holds the engine alive.
    curl_multi_cleanup(multi);
    for (CURL* e : idle) curl_easy_cleanup(e);
    for (auto& [fd, w] : watches) {
      w->alive = false;
      error_code ec;
      if (w->owned) {
        w->desc.release();
        ::close(fd);
      } else {
        w->desc.close(ec);
      }
    }
  }

  // --- on the strand ---------------------------------------------------------

  void start(const std::shared_ptr<Transfer>& t) {
    if (auto err = configure(*t)) {
      t->done = true;
      t->failure = std::move(*err);
      return;
    }
    t->attached = true;
    active.emplace(t.get(), t);
    adding_ = true;
    curl_multi_add_handle(multi, t->easy);
    adding_ = false;
    // The new transfer is due now: drive it here rather than through a
    // posted timer event.
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  }

  // Detaches a transfer whose answer is no longer wanted.
  void drop(Transfer& t, std::optional<HttpError> why) {
    if (t.attached) {
      const bool was_in_curl = in_curl_;
      in_curl_ = true;
      curl_multi_remove_handle(multi, t.easy);
      in_curl_ = was_in_curl;
      t.attached = false;
      recycle(t);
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
    active.erase(&t);
    run_due();
  }

  void take_body(const std::shared_ptr<Transfer>& t, Waiter<BodyResult> h) {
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

  void take_head(const std::shared_ptr<Transfer>& t, Waiter<HeadResult> h) {
    t->head_waiter = std::move(h);
    maybe_deliver_head(*t);
  }

  // Made in a process that has forked since: its handles, sockets and
  // strand are the parent's and must not be touched here.
  bool stale() const noexcept { return generation != runtime::fork_generation(); }

  EngineOptions options;
  tls::TrustStore trust;
  const std::uint64_t generation;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> connections{0};

 private:
  // --- curl callbacks (inside curl, on the strand) ---------------------------

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    if (self->closing) return 0;
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches.find(s);
      if (it == self->watches.end()) return 0;
      Watch& w = *it->second;
      if (w.owned) {
        // An idle connection keeps its registration until curl closes it.
        w.want = 0;
        ++w.generation;
        w.read_pending = w.write_pending = false;
        error_code ec;
        w.desc.cancel(ec);
      } else {
        w.alive = false;
        error_code ec;
        w.desc.close(ec);
        self->watches.erase(it);
      }
      return 0;
    }
    auto& w = self->watches[s];
    if (!w) {
      if (self->owned_.count(s)) {
        w = std::make_shared<Watch>(s, asio::posix::stream_descriptor(self->strand, s));
        w->owned = true;
      } else {
        // A socket curl made itself (a resolver's wake-up pair): waiting on
        // a duplicate leaves curl its only owner.
        int dup = ::dup(s);
        if (dup < 0) return -1;
        w = std::make_shared<Watch>(s, asio::posix::stream_descriptor(self->strand, dup));
      }
    }
    w->want = what;
    self->arm(w);
    return 0;
  }

  // curl moves its one deadline often (set, cleared, moved later); the
  // Asio timer is only re-armed when the deadline comes earlier than the
  // pending wait, and a wait that fires early just re-arms.
  static int on_timer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (self->closing) return 0;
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
    self->deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    if (!self->timer_armed_ || *self->deadline_ < self->timer.expiry()) self->arm_timer();
    return 0;
  }

  void arm_timer() {
    timer_armed_ = true;
    timer.expires_at(*deadline_);
    timer.async_wait(asio::bind_executor(strand, [weak = weak_from_this()](error_code ec) {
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

  // Sockets of connections are made here so that their Asio registration
  // can live as long as they do (no registering per request on a reused
  // connection).
  static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
    auto* self = static_cast<Engine*>(userp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN) self->connections.fetch_add(1);
    self->owned_.insert(fd);
    return fd;
  }

  static int on_close(void* userp, curl_socket_t fd) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->watches.find(fd);
    if (it != self->watches.end()) {
      it->second->alive = false;
      error_code ec;
      if (it->second->owned)
        it->second->desc.release();
      else
        it->second->desc.close(ec);
      self->watches.erase(it);
    }
    self->owned_.erase(fd);
    return ::close(fd);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->head_ready) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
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
        t->engine->maybe_deliver_head(*t);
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
  }

  static size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (!t->head_ready) {
      t->head_ready = true;
      t->engine->maybe_deliver_head(*t);
    }
    if (t->body_waiter) {
      deliver(t->body_waiter, BodyResult(std::optional<std::string>(std::string(data, len))),
              t->engine->strand);
      return len;
    }
    if (t->buffered >= kMaxBuffered) {
      t->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, len);
    t->buffered += len;
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* userp) {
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
    if (!t->upload_fetching) t->engine->fetch_upload(*t);
    t->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }

  // --- driving curl ------------------------------------------------------------

  void socket_action(curl_socket_t s, int flags) {
    // A finishing transfer may hold the last reference to the engine.
    auto keep = shared_from_this();
    int running = 0;
    in_curl_ = true;
    curl_multi_socket_action(multi, s, flags, &running);
    in_curl_ = false;
    collect_done();
    flush_heads();
    if (s != CURL_SOCKET_TIMEOUT) {
      auto it = watches.find(s);
      if (it != watches.end()) arm(it->second);
    }
    run_due();
  }

  // Sockets found ready and curl's "due now" are served here, on this
  // thread, once curl has returned: a trip through the strand's queue would
  // hand the work to another worker (and wake it) for every request. A few
  // rounds run in place; more go through the queue so that other work on
  // the strand gets its turn.
  void run_due() {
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
      if (!w->alive) continue;
      if (int f = ready_flags(*w))
        socket_action(w->fd, f);
      else
        arm(w);  // gone again: wait for it
    }
    running_due_ = false;
    if ((timeout_due_ || !kicks_.empty()) && !due_deferred_) {
      due_deferred_ = true;
      asio::defer(strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->due_deferred_ = false;
          self->run_due();
        }
      });
    }
  }

  // Asio's reactor reports readiness as edges; curl expects levels.
  // Readiness that is already there is served by run_due without a wait;
  // otherwise a wait is queued and readiness is checked once more, so that
  // an edge between the check and the wait is not lost.
  void arm(const std::shared_ptr<Watch>& w) {
    if (!w->alive || w->kick_pending) return;
    if (ready_flags(*w)) {
      kick(w);
      return;
    }
    auto weak = weak_from_this();
    if ((w->want & CURL_POLL_IN) && !w->read_pending) {
      w->read_pending = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand, [weak, w, gen = w->generation](error_code ec) {
                           auto self = weak.lock();
                           if (!self || gen != w->generation) return;
                           w->read_pending = false;
                           if (!w->alive || ec == asio::error::operation_aborted) return;
                           self->socket_action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                         }));
    }
    if ((w->want & CURL_POLL_OUT) && !w->write_pending) {
      w->write_pending = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_write,
                         asio::bind_executor(strand, [weak, w, gen = w->generation](error_code ec) {
                           auto self = weak.lock();
                           if (!self || gen != w->generation) return;
                           w->write_pending = false;
                           if (!w->alive || ec == asio::error::operation_aborted) return;
                           self->socket_action(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                         }));
    }
    if (ready_flags(*w)) kick(w);
  }

  void kick(const std::shared_ptr<Watch>& w) {
    w->kick_pending = true;
    kicks_.push_back(w);
  }

  static int ready_flags(const Watch& w) {
    pollfd p{w.fd, 0, 0};
    if (w.want & CURL_POLL_IN) p.events |= POLLIN;
    if (w.want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (!p.events || ::poll(&p, 1, 0) <= 0) return 0;
    int f = 0;
    if (p.revents & (POLLIN | POLLHUP)) f |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) f |= CURL_CSELECT_OUT;
    if (p.revents & (POLLERR | POLLNVAL)) f |= CURL_CSELECT_ERR;
    return f;
  }

  void flush_heads() {
    while (!heads_due_.empty()) {
      Transfer* t = heads_due_.back();
      heads_due_.pop_back();
      // Still waiting for it (a finished transfer has had its head already).
      if (active.count(t)) maybe_deliver_head(*t);
    }
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      auto it = active.find(raw);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      finish(*t, rc);
    }
  }

  void finish(Transfer& t, CURLcode rc) {
    if (rc != CURLE_OK) t.failure = exchange_error(t, rc);
    curl_multi_remove_handle(multi, t.easy);
    t.attached = false;
    t.done = true;
    recycle(t);
    if (!t.head_ready && !t.failure) t.head_ready = true;  // an answer without a body
    maybe_deliver_head(t);
    if (t.body_waiter) {
      if (t.failure)
        deliver(t.body_waiter, BodyResult(fail(*t.failure)), strand);
      else
        deliver(t.body_waiter, BodyResult(std::optional<std::string>()), strand);
    }
    active.erase(&t);
  }

  // Heads are handed over once curl returns, with the body that came in the
  // same read: a short answer then needs no further trip to the strand.
  void maybe_deliver_head(Transfer& t) {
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

  HttpError exchange_error(Transfer& t, CURLcode rc) {
    HttpError e;
    e.text = t.head_ready ? std::string("error reading a body from connection")
                          : fmt::format("error sending request for url ({})",
                                        url::redact(t.request.url));
    std::string detail;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.upload_error)
      detail = *t.upload_error;
    else if (t.errbuf[0])
      detail = scrub_url_parts(t.errbuf, t.request.url);
    else
      detail = curl_easy_strerror(rc);
    e.causes.push_back(std::move(detail));
    long os_errno = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      e.causes.push_back(IoError::from_errno(static_cast<int>(os_errno)).text);
    e.timeout = rc == CURLE_OPERATION_TIMEDOUT;
    e.no_connection = !e.timeout && !t.head_ready && no_connection_code(rc);
    return e;
  }

  // Keeps the easy handle for the next transfer; the header list and body
  // go with the transfer.
  void recycle(Transfer& t) {
    if (!t.easy) return;
    if (idle.size() < kIdleHandles) {
      curl_easy_reset(t.easy);
      idle.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
    free_header_list(t.header_list);
    wipe_string(t.post_body);
  }

  void resume_receive(Transfer& t) {
    if (!t.recv_paused || !t.attached || t.buffered >= kMaxBuffered / 2) return;
    t.recv_paused = false;
    unpause(t, t.send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }

  // Unpausing may run the transfer's callbacks at once.
  void unpause(Transfer& t, int still_paused) {
    auto keep = shared_from_this();
    in_curl_ = true;
    curl_easy_pause(t.easy, still_paused);
    in_curl_ = false;
    collect_done();
    flush_heads();
    run_due();
  }

  void fetch_upload(Transfer& t) {
    auto it = active.find(&t);
    if (it == active.end()) return;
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
          asio::post(tp->engine->strand, [tp, chunk = std::move(chunk)]() mutable {
            tp->engine->upload_arrived(*tp, std::move(chunk));
          });
        },
        asio::detached);
  }

  void upload_arrived(Transfer& t, SdkResult<std::string> chunk) {
    t.upload_fetching = false;
    if (!t.attached) return;
    const std::uint64_t length = t.request.stream_body->length;
    if (!chunk) {
      t.upload_error = chunk.error().full_text();
    } else if (chunk->empty()) {
      t.upload_eof = true;
    } else if (chunk->size() > length - t.upload_total) {
      t.upload_error = "the body stream is longer than its declared length";
    } else {
      t.upload_total += chunk->size();
      t.upload_buf = std::move(*chunk);
      t.upload_pos = 0;
    }
    if (t.send_paused) {
      t.send_paused = false;
      unpause(t, t.recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }
  }

  CURL* acquire() {
    if (!idle.empty()) {
      CURL* e = idle.back();
      idle.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  // Sets up the easy handle for the transfer's current hop.
  std::optional<HttpError> configure(Transfer& t) {
    const Request& r = t.request;
    t.easy = acquire();
    if (!t.easy) return HttpError::make("builder error", {"could not create a transfer"});
    CURL* e = t.easy;

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    // Waiting for a connection being set up only pays where it may turn out
    // to be HTTP/2 (TLS); on cleartext HTTP/1.1 a second transfer would sit
    // behind the first one's whole exchange instead of opening its own.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, r.url.starts_with("https:") ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, tls::kTls12Suites);
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls::kTls13Suites);
    curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, tls::kGroups);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust comes from the engine's store only (system paths + built-in).
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &tls::install_trust_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    if (t.limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms(*t.limit));

    const bool extension = !r.extension_method.empty();
    const std::string method = extension ? r.extension_method : std::string(method_name(r.method));
    bool has_body = false;
    if (r.stream_body) {
      has_body = true;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.stream_body->length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Engine::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (r.body || r.shared_body) {
      has_body = true;
      // A shared body stays alive with the request the transfer holds.
      std::string_view bytes;
      if (r.shared_body) {
        bytes = r.shared_body->view();
      } else {
        t.post_body = *r.body;
        bytes = t.post_body;
      }
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      // Never a null pointer: curl would read the body from standard input.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.empty() ? "" : bytes.data());
      if (extension || r.method != Method::Post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (extension) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (r.method == Method::Head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == Method::Get) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The header list: defaults unless the request names the header, then
    // the request's own, the User-Agent, and the removal of curl's additions.
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    for (const auto& [name, value] : options.default_headers) {
      if (t.strip_credentials && is_credential_header(name)) continue;
      if (r.headers.contains(name)) continue;
      lines.emplace_back(name, value);
    }
    for (const auto& [name, value] : r.headers) {
      if (t.strip_credentials && is_credential_header(name)) continue;
      lines.emplace_back(name, value);
    }
    if (options.user_agent && !r.headers.contains("User-Agent")) lines.emplace_back("User-Agent", *options.user_agent);
    for (const auto& [name, value] : lines) {
      // "Name:" would remove the header: an empty value is sent as "Name;".
      std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
      t.header_list = curl_slist_append(t.header_list, line.c_str());
      OPENSSL_cleanse(line.data(), line.size());
    }
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (has_body && !r.headers.contains("Content-Type"))
      t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return std::nullopt;
  }

  bool closing = false;
  bool in_curl_ = false;
  bool adding_ = false;
  bool timeout_due_ = false;  // curl asked to be driven at once
  bool running_due_ = false;
  bool due_deferred_ = false;
  std::deque<std::shared_ptr<Watch>> kicks_;  // sockets found ready
  std::optional<Clock::time_point> deadline_;  // curl's, when it has one
  bool timer_armed_ = false;
  std::vector<Transfer*> heads_due_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_set<curl_socket_t> owned_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  std::vector<CURL*> idle;
};

Transfer::~Transfer() {
  // An easy handle of the parent may still be attached to its multi handle,
  // whose cleanup would act on the parent's connections: leave it.
  if (easy && !(engine && engine->stale())) curl_easy_cleanup(easy);
  free_header_list(header_list);
  wipe_string(post_body);
}

namespace {

HttpError forked_client_error() {
  HttpError e = HttpError::make(
      "the client was created before this process forked and cannot be used in the child: "
      "create the client after the fork");
  e.usage = true;
  return e;
}

HttpError redirect_error(const std::string& from, std::string cause) {
  return HttpError::make(fmt::format("error following redirect for url ({})", url::redact(from)),
                         {std::move(cause)});
}

// The absolute URL of `location` seen from `base`, if it is http or https.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  std::string loc(location);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
      out = std::string(full);
    curl_free(scheme);
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Hands a waiter for R to `take` on the engine's strand and waits for what
// it is given. Cancelling the waiting task abandons the transfer.
template <class R, class Take>
asio::awaitable<R> wait_on_strand(std::shared_ptr<Transfer> t, Take take) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [t, take](auto handler) {
        if (t->engine->stale()) {
          Waiter<R> h(std::move(handler));
          h.complete(R(fail(forked_client_error())));
          return;
        }
        const std::uint64_t wait = ++t->waits;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Stays in the task's slot once the wait is over, until the task
          // reuses the slot: it keeps no transfer alive and acts only while
          // its own wait is pending.
          slot.assign([weak = std::weak_ptr<Transfer>(t), wait](asio::cancellation_type) {
            auto t = weak.lock();
            if (!t) return;
            asio::post(t->engine->strand, [t, wait] {
              if (t->current_wait == wait && (t->head_waiter || t->body_waiter))
                t->engine->drop(*t, HttpError::make("operation cancelled"));
            });
          });
        }
        Waiter<R> h(std::move(handler));
        asio::dispatch(t->engine->strand, [t, take, wait, h = std::move(h)]() mutable {
          t->current_wait = wait;
          take(t, std::move(h));
        });
      },
      asio::use_awaitable);
}

// Starts the transfer and waits for its head.
asio::awaitable<HeadResult> start_and_wait(std::shared_ptr<Transfer> transfer) {
  return wait_on_strand<HeadResult>(
      std::move(transfer), [](const std::shared_ptr<Transfer>& t, Waiter<HeadResult> h) {
        if (!t->attached && !t->done) t->engine->start(t);
        t->engine->take_head(t, std::move(h));
      });
}

}  // namespace

std::shared_ptr<Engine> make_engine(EngineOptions options) {
  // In the child of a fork an engine of the parent is left undestroyed: its
  // cleanup would end the parent's TLS sessions on their shared sockets and
  // take those sockets out of the parent's epoll set.
  return std::shared_ptr<Engine>(new Engine(std::move(options)), [](Engine* e) {
    if (!e->stale()) delete e;
  });
}

std::optional<std::string> check_url(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return std::string("invalid URL");
  std::optional<std::string> why;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    why = "invalid URL";
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
    why = "URL scheme is not allowed";
  } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !*host) {
    why = "URL has no host";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return why;
}

std::uint64_t connections_opened(const Engine& engine) { return engine.connections.load(); }

void abandon(const std::shared_ptr<Transfer>& t) {
  if (!t || !t->engine || t->engine->stale()) return;
  asio::dispatch(t->engine->strand, [t] { t->engine->drop(*t, std::nullopt); });
}

asio::awaitable<Result<std::optional<std::string>, HttpError>> read_body(
    const std::shared_ptr<Transfer>& transfer) {
  return wait_on_strand<BodyResult>(transfer, [](const std::shared_ptr<Transfer>& t, Waiter<BodyResult> h) {
    t->engine->take_body(t, std::move(h));
  });
}

asio::awaitable<Result<Response, HttpError>> execute(std::shared_ptr<Engine> engine, Request request) {
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  bool strip = false;
  for (int hop = 0;; ++hop) {
    auto t = std::make_shared<Transfer>();
    t->engine = engine;
    t->strip_credentials = strip;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      if (hop > 0 && left.count() <= 0) {
        HttpError e = HttpError::make(
            fmt::format("error sending request for url ({})", url::redact(request.url)),
            {"operation timed out"});
        e.timeout = true;
        co_return fail(std::move(e));
      }
      t->limit = hop == 0 ? *request.timeout : left;
    }
    // The transfer owns the request from here on; the strand may read it
    // (the body stream) while this task looks at it, but nobody writes it.
    t->request = std::move(request);
    HeadResult head = co_await start_and_wait(t);
    if (!head) co_return fail(std::move(head).error());

    const Request& sent = t->request;
    auto location = head->headers.get("Location");
    if (engine->options.follow_redirects && is_redirect(head->status) && location &&
        !sent.stream_body) {
      if (hop >= kMaxRedirects) {
        abandon(t);
        co_return fail(redirect_error(sent.url, "too many redirects"));
      }
      auto next = resolve_location(sent.url, *location);
      if (!next) {
        abandon(t);
        co_return fail(redirect_error(sent.url, "invalid redirect location"));
      }
      request = sent;
      abandon(t);
      if (url::origin(*next) != url::origin(request.url)) strip = true;
      const bool extension = !request.extension_method.empty();
      const bool to_get = head->status == 303
                              ? (extension || request.method != Method::Head)
                              : (head->status <= 302 && !extension && request.method == Method::Post);
      if (to_get) {
        request.method = Method::Get;
        request.extension_method.clear();
        request.body.reset();
        request.shared_body.reset();
        for (auto h : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
          request.headers.remove(h);
      }
      request.url = std::move(*next);
      continue;
    }
    std::string answered = sent.url;
    co_return Response(head->status, std::move(head->headers), std::move(answered), std::move(t),
                       std::move(head->body));
  }
}

}  // namespace corvinthal::http
