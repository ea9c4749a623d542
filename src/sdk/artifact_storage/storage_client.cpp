/*
 * Holds the storage client's request road and the helpers around it. Requests are built by
 * storage_request with a Basic credential and a fresh traceparent. They are then sent once, sent
 * as an upload whose timeouts are reworded as stalls, or sent through retry_storage_attempts,
 * which waits through the client's sleep_ between attempts. Answers are judged by
 * check_storage_response, and bodies are read against an expected length. Copies made by the with_
 * methods share one credential cache and one project id cell through shared pointers. Free helpers
 * validate repository names, derive the git endpoint, compute retry delays, parse Retry-After and
 * guard pagination cursors.
 */
#include "sdk/artifact_storage/storage_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/artifact_storage/storage_client_state.hpp"
#include "sdk/core/async/within.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/whatwg_url.hpp"
#include "sdk/core/json/text.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::artifact_storage {

namespace {

// The limit counts bytes, not code points: it is compared with name.size().
constexpr std::size_t kMaxRepoNameBytes = 512;

std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The next code point of UTF-8 text; a byte that starts no valid sequence is
// taken alone (it is neither white space nor a control character).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length. For example, 0xC3 (110xxxxx) gives 2 and 0xE2 gives
  // 3, while a continuation byte such as 0x80 matches no pattern and gives 0.
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A truncated sequence, such as 0xE2 as the last byte, also lands here. Advancing one byte keeps
  // the scan moving.
  if (len == 0 || i + len > s.size() || !utf8::is_valid(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For "é" (C3 A9), cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool separator_space_or_control(char32_t c) {
  // Matches the C0 controls, DEL and the C1 controls 0x80–0x9F.
  return c == '/' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || utf8::is_white_space(c);
}

bool retryable_status(std::uint16_t s) { return s == 429 || (s >= 500 && s <= 599); }

asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  // The error code absorbs a cancelled or failed wait, so the sleep ends early instead of
  // throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A middleware error that carries an HTTP error is relabelled Variant::Http, since the retry loop
// retries only that variant.
SdkError as_http_error(SdkError e) {
  if (e.variant() == SdkError::Variant::Middleware && e.http_error())
    return SdkError::http(*e.http_error());
  return e;
}

// One attempt of a request kept for the next one.
asio::awaitable<SdkResult<Response>> execute_copy(ApiClient http, std::shared_ptr<const Request> request) {
  // The request stays owned by the shared pointer and is only read here, so every attempt sends
  // the same request.
  auto answer = co_await http.execute(*request);
  if (!answer) co_return fail(as_http_error(std::move(answer).error()));
  co_return std::move(answer).value();
}

}  // namespace

std::string derive_git_endpoint(std::string_view api_url) {
  auto parsed = whatwg_url::parse(api_url);
  if (!parsed || !parsed->nonempty_host()) return std::string(kDefaultGitEndpoint);
  const std::string_view host = *parsed->nonempty_host();
  // A local host keeps the whole caller URL, port and path included, minus trailing slashes.
  if (host == "localhost" || host == "127.0.0.1") return trim_trailing_slashes(std::string(api_url));
  // Only domain hosts qualify. The size check keeps substr(0, 4) from reading a shorter host.
  if (parsed->host_kind == whatwg_url::HostKind::Domain && host.size() >= 4 &&
      host.substr(0, 4) == "api.")
    return trim_trailing_slashes(fmt::format("{}://git.{}", parsed->scheme, host.substr(4)));
  return std::string(kDefaultGitEndpoint);
}

SdkResult<void> check_repo_name(std::string_view name) {
  if (name.empty())
    return fail(SdkError::client(
        "repository name is empty (the first argument of `vq git push` is the repo, not the branch)"));
  // The length is checked before the scan, so at most 512 bytes are ever decoded.
  if (name.size() > kMaxRepoNameBytes)
    return fail(SdkError::client(
        fmt::format("repository name is {} bytes; the limit is {}", name.size(), kMaxRepoNameBytes)));
  // next_code_point advances i itself, which is why the loop has no increment.
  for (std::size_t i = 0; i < name.size();) {
    if (separator_space_or_control(next_code_point(name, i)))
      return fail(SdkError::client(fmt::format(
          "repository name {} contains a path separator, whitespace, or control character",
          json::debug_quote(name))));
  }
  return {};
}

std::chrono::milliseconds storage_retry_delay(int attempt, std::optional<std::uint64_t> retry_after_secs) {
  using std::chrono::milliseconds;
  // Doubles from 50 ms: attempt 0 gives 50, attempt 3 gives 400. The clamp keeps the shift in
  // range and maps negative attempts to 0.
  const milliseconds backoff(50LL << std::clamp(attempt, 0, 20));
  // Without Retry-After the backoff is returned as it is; the 2 s cap applies only on the path
  // below.
  if (!retry_after_secs) return backoff;
  constexpr std::uint64_t kCapSecs = 2;
  // Capping before multiplying by 1000 keeps a huge Retry-After from overflowing.
  const milliseconds asked(static_cast<std::int64_t>(std::min(*retry_after_secs, kCapSecs) * 1000));
  // Example: attempt 1 (100 ms) with Retry-After 1 gives max(100, 1000) = 1000 ms. Retry-After 9
  // is first capped to 2 s.
  return std::min(std::max(backoff, asked), milliseconds(kCapSecs * 1000));
}

// -- the client ------------------------------------------------------------------------

ArtifactStorageClient::ArtifactStorageClient(std::string git_endpoint, std::optional<ApiClient> platform,
                                             ApiClient http)
    : git_endpoint_(std::move(git_endpoint)),
      platform_(std::move(platform)),
      http_(std::move(http)),
      credential_cache_(std::make_shared<CredentialCache>()),
      project_id_cell_(std::make_shared<ProjectIdCell>()),
      sleep_(&timer_sleep) {}

SdkResult<ArtifactStorageClient> ArtifactStorageClient::create(std::string git_endpoint,
                                                               std::optional<ApiClient> platform) {
  // A pool of its own, whose only default header is the SDK's User-Agent:
  // the caller's user agent and platform credentials never reach storage.
  // Request URLs are whole, so the base is empty.
  CVT_TRY_ASSIGN(ApiClient http, ApiClient::create(ClientConfig(std::string())));
  return ArtifactStorageClient(trim_trailing_slashes(std::move(git_endpoint)), std::move(platform),
                               std::move(http));
}

ArtifactStorageClient ArtifactStorageClient::with_retry_sleep(StorageSleep sleep) const {
  // The copy shares the pool handle and both shared-pointer members with the original; only the
  // sleep differs.
  ArtifactStorageClient c = *this;
  c.sleep_ = std::move(sleep);
  return c;
}

ArtifactStorageClient ArtifactStorageClient::with_part_stall_limit(std::chrono::nanoseconds limit) const {
  ArtifactStorageClient c = *this;
  c.part_stall_ = limit;
  return c;
}

PreparedRequest ArtifactStorageClient::storage_request(Method method, std::string_view url,
                                                       std::string_view git_username,
                                                       std::string_view token) const {
  Traceparent tp = new_traceparent();
  std::string pair;
  // Reserving the exact size means the appends do not reallocate, so the buffer wiped below is the
  // only one that held the pair.
  pair.reserve(git_username.size() + 1 + token.size());
  pair.append(git_username).append(1, ':').append(token);
  std::string authorization = "Basic " + base64::encode(pair);
  wipe_string(pair);
  RequestBuilder builder = http_.request(method, url);
  builder.header("Authorization", authorization);
  wipe_string(authorization);
  builder.header(kTraceparentHeader, tp.value);
  // The trace id is handed back so callers can report which trace a request belonged to.
  return PreparedRequest{std::move(builder), std::move(tp.trace_id)};
}

SdkResult<PreparedRequest> ArtifactStorageClient::repo_request(
    Method method, std::string_view project, std::string_view repo,
    std::optional<std::string_view> suffix, std::string_view git_username,
    std::string_view token) const {
  // The name rules run before encoding, so a name with "/" fails here rather than being
  // percent-encoded.
  CVT_TRY(check_repo_name(repo));
  CVT_TRY_ASSIGN(std::string project_segment, url::path_segment("project id", project));
  CVT_TRY_ASSIGN(std::string repo_segment, url::path_segment("repository name", repo));
  std::string url = fmt::format("{}/project/{}/repos/{}", git_endpoint_, project_segment, repo_segment);
  if (suffix) {
    url += '/';
    url += *suffix;
  }
  return storage_request(method, url, git_username, token);
}

std::string ArtifactStorageClient::git_remote_url(std::string_view project, std::string_view repo) const {
  // Unlike repo_request, this neither runs check_repo_name nor rejects "." or "..".
  return fmt::format("{}/{}/{}", git_endpoint_, encode_path_segment(project), encode_path_segment(repo));
}

asio::awaitable<SdkResult<Response>> ArtifactStorageClient::send_once(RequestBuilder builder) const {
  auto built = builder.build();
  // A build failure returns before anything is sent.
  if (!built) co_return fail(std::move(built).error());
  auto answer = co_await http_.execute(std::move(built).value());
  if (!answer) co_return fail(as_http_error(std::move(answer).error()));
  co_return std::move(answer).value();
}

asio::awaitable<SdkResult<Response>> ArtifactStorageClient::send_upload(RequestBuilder builder) const {
  // The stall limit goes on the builder before build, so it travels with the built request.
  builder.stall_limit(part_stall_);
  auto built = builder.build();
  if (!built) co_return fail(std::move(built).error());
  // Kept before the request goes: the error names where the bytes stopped,
  // never the signature in the query.
  const std::string where = url::redact(built->url);
  auto answer = co_await http_.execute(std::move(built).value());
  if (answer) co_return std::move(answer).value();
  SdkError failure = as_http_error(std::move(answer).error());
  // The pool has no time limit: a timeout here is the stall limit's, or
  // the connect limit's that goes with it (a store that took no connection
  // took no byte either).
  if (const HttpError* h = failure.http_error(); h && h->timeout) {
    const double limit = std::chrono::duration<double>(part_stall_).count();
    HttpError stalled = HttpError::make(
        fmt::format("upload to {} stalled: the store took no byte and sent none for {:g}s", where, limit), h->causes);
    stalled.timeout = true;
    co_return fail(SdkError::http(std::move(stalled)));
  }
  co_return fail(std::move(failure));
}

asio::awaitable<SdkResult<Response>> ArtifactStorageClient::send_with_retries(RequestBuilder builder) const {
  auto built = builder.build();
  // A failed build is reported with this same client error; its own error is not returned.
  if (!built || built->stream_body)
    co_return fail(SdkError::client("direct upload request body cannot be retried"));
  // A const shared request lets each attempt resend identical bytes without rebuilding.
  auto request = std::make_shared<const Request>(std::move(built).value());
  const StorageAttempt attempt = [http = http_, request] { return execute_copy(http, request); };
  co_return co_await retry_storage_attempts(attempt);
}

asio::awaitable<SdkResult<Response>> ArtifactStorageClient::retry_storage_attempts(
    const StorageAttempt& attempt) const {
  // n runs from 0 to 4: the fifth attempt (n = 4) is last and returns whatever it got.
  for (int n = 0;; ++n) {
    const bool last = n + 1 >= kStorageAttempts;
    auto answer = co_await attempt();
    std::optional<std::uint64_t> retry_after;
    if (!answer) {
      // Only Variant::Http errors, meaning transport failures, are retried; any other error
      // returns at once.
      if (last || answer.error().variant() != SdkError::Variant::Http) co_return answer;
    } else {
      if (last || !retryable_status(answer->status())) co_return answer;
      retry_after = retry_after_delay(*answer);
      // The connection goes back to the pool only once its body is read.
      (void)co_await answer->bytes();
    }
    // Without Retry-After, the waits after attempts 0–3 are 50, 100, 200 and 400 ms.
    co_await sleep_(storage_retry_delay(n, retry_after));
  }
}

// -- judging answers -------------------------------------------------------------------

asio::awaitable<std::string> read_error_body(Response& response) {
  auto body = co_await response.bytes();
  // A body that cannot be read becomes empty text rather than an error.
  if (!body) co_return std::string();
  co_return utf8::lossy(*body);
}

asio::awaitable<SdkResult<Response>> check_storage_response(Response response) {
  const std::uint16_t s = response.status();
  // A 2xx answer passes with its body still unread.
  if (s >= 200 && s <= 299) co_return std::move(response);
  std::string body = co_await read_error_body(response);
  if (s == 401) co_return fail(SdkError::authentication_failed(std::move(body)));
  if (s == 403) co_return fail(SdkError::authorization_failed(std::move(body)));
  co_return fail(SdkError::status(s, std::move(body)));
}

asio::awaitable<SdkResult<std::string>> expect_success(Response response, std::string trace_id) {
  auto checked = co_await check_storage_response(std::move(response));
  if (!checked) co_return fail(std::move(checked).error());
  co_return std::move(trace_id);
}

std::optional<std::uint64_t> declared_body_length(const Response& response) {
  auto declared = response.header("Content-Length");
  // With Transfer-Encoding present, Content-Length is ignored and nothing is declared.
  if (!declared || declared->empty() || response.header("Transfer-Encoding")) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
  // from_chars refuses a sign or leading space, overflow gives an error code, and the end check
  // refuses trailing text such as "12x".
  if (ec != std::errc() || end != declared->data() + declared->size()) return std::nullopt;
  return n;
}

asio::awaitable<std::optional<std::string>> read_body_bytes(Response response, std::uint64_t expected,
                                                            std::optional<std::chrono::nanoseconds> stall_limit) {
  if (auto declared = declared_body_length(response); declared && *declared != expected) co_return std::nullopt;
  std::string out;
  // A huge expected length can make reserve throw; it then counts as an unreadable body.
  try {
    out.reserve(static_cast<std::size_t>(expected));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  for (;;) {
    auto next = response.next_chunk();
    std::optional<SdkResult<std::optional<std::string>>> piece;
    // within yields nothing when the limit passes before the chunk arrives.
    if (stall_limit)
      piece = co_await within(*stall_limit, std::move(next));
    else
      piece.emplace(co_await std::move(next));
    // Either a stall or an error from next_chunk.
    if (!piece || !*piece) co_return std::nullopt;
    const std::optional<std::string>& chunk = **piece;
    if (!chunk) break;
    // out.size() never exceeds expected here, so the subtraction cannot wrap. Example: with
    // expected 10 and 8 bytes held, a 3-byte chunk is refused.
    if (chunk->size() > expected - out.size()) co_return std::nullopt;
    out += *chunk;
  }
  // A body that ends early is refused too.
  if (out.size() != expected) co_return std::nullopt;
  co_return out;
}

bool visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view value) {
  // Only one "+" is removed, so "++5" fails.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  // The text check runs before trimming, so any control character other than tab fails the value.
  // Example: " +120 " gives 120, while "1.5" gives nothing.
  if (!visible_header_text(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return parse_plus_decimal(value);
}

std::optional<std::uint64_t> retry_after_delay(const Response& response) {
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  return parse_retry_after(*value);
}

bool take_fresh_cursor(std::unordered_set<std::string>& seen, const std::string& cursor) {
  // Short-circuiting keeps an empty cursor out of the set; insert's second is false for a repeat.
  return !cursor.empty() && seen.insert(cursor).second;
}

SdkResult<std::string> check_pagination_cursor(std::unordered_set<std::string>& seen, std::string cursor,
                                               std::string_view label) {
  if (!take_fresh_cursor(seen, cursor))
    return fail(SdkError::client(fmt::format("{} returned an empty or repeated pagination cursor", label)));
  return cursor;
}

}  // namespace corvinthal::artifact_storage
