// A transfer's easy handle, set up for the hop it sends: URL, protocols,
// connection reuse, trust, body, headers, time limit and stall limit.

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cctype>

#include "sdk/core/http/curl_driver.hpp"

namespace corvinthal::http {

namespace {

// curl takes a new upload buffer for each transfer, 64 KiB unless told, and
// over TLS on HTTP/1.1 copies every request into it, body or not; freeing a
// block that large makes glibc consolidate its whole arena, on every call.
// A request whose body fits in curl's smallest buffer takes that one; larger
// bodies keep the default, so that they go out in fewer pieces.
constexpr long kSmallUploadBuffer = 16 * 1024;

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

long timeout_ms(std::chrono::nanoseconds limit) {
  // curl reads 0 as "no limit": a present limit below a millisecond still
  // limits, to the smallest one curl knows.
  if (limit.count() <= 0) return 1;
  // Rounded up without adding first: a limit at the clock's end would overflow.
  const auto ms = limit.count() / 1'000'000 + (limit.count() % 1'000'000 != 0);
  if (ms > static_cast<long long>(LONG_MAX)) return LONG_MAX;
  return std::max<long>(1, static_cast<long>(ms));
}

}  // namespace

// Sets up the easy handle for the transfer's current hop.
std::optional<HttpError> Driver::configure(Transfer& t) {
  const Request& r = t.request;
  t.easy = acquire();
  if (!t.easy) return HttpError::make("builder error", {"could not create a transfer"});
  CURL* e = t.easy;

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection being set up only pays where it may turn out
  // to be HTTP/2 (TLS); on cleartext HTTP/1.1 a second transfer would sit
  // behind the first one's whole exchange instead of opening its own. The
  // wait never crosses drivers: TLS connections stay in this multi handle
  // (see Pool::sessions). A stall-limited transfer never waits so: its
  // limits would not judge that wait, and it tries a connection of its own
  // at once (it takes a stream on one that is up, as any transfer does).
  const bool tls = r.url.starts_with("https:");
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, tls && !r.stall_limit ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  if (keeps_sockets_) {
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_SHARE, pool->sessions);
  } else {
    // curl keeps the opener's close callback with the connection, and any
    // calling thread's driver may end up closing one of the share: the pool
    // outlives them all.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Pool::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, pool.get());
    if (CURLSH* sh = tls ? pool->sessions : pool->share) curl_easy_setopt(e, CURLOPT_SHARE, sh);
  }
  // A call given a socket of its own opens it, rather than take an idle
  // HTTP/1.1 connection counted for another call admitted beside it. On
  // HTTP/2 (or not known yet) it takes a stream wherever curl finds room.
  if (t.hold.ticket && t.hold.origin->protocol.load(std::memory_order_relaxed) == BudgetOrigin::Protocol::http1)
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, tls::kTls12Suites);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls::kTls13Suites);
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, tls::kGroups);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Trust comes from the pool's store only (system paths + built-in).
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &tls::install_trust_store);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, pool->trust.get());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Driver::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Driver::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (t.limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms(*t.limit));
  // Name resolution, connect and TLS: curl's own limit of 300 s otherwise.
  // Then what the peer does for the transfer (watch_stall).
  if (r.stall_limit) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms(*r.stall_limit));

  const bool extension = !r.extension_method.empty();
  const std::string method = extension ? r.extension_method : std::string(method_name(r.method));
  if (t.hold || !resendable(r)) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Driver::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  if (!r.stream_body && r.body_length() <= static_cast<std::uint64_t>(kSmallUploadBuffer))
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSmallUploadBuffer);
  bool has_body = false;
  if (r.stream_body) {
    has_body = true;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.stream_body->length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Driver::on_read);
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
  for (const auto& [name, value] : pool->options.default_headers) {
    if (t.strip_credentials && is_credential_header(name)) continue;
    if (r.headers.contains(name)) continue;
    lines.emplace_back(name, value);
  }
  for (const auto& [name, value] : r.headers) {
    if (t.strip_credentials && is_credential_header(name)) continue;
    lines.emplace_back(name, value);
  }
  if (pool->options.user_agent && !r.headers.contains("User-Agent")) lines.emplace_back("User-Agent", *pool->options.user_agent);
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

CURL* Driver::acquire() {
  if (!idle_.empty()) {
    CURL* e = idle_.back();
    idle_.pop_back();
    return e;
  }
  return curl_easy_init();
}

}  // namespace corvinthal::http
