/*
 * Gets an assignment ready for the runtime, then reports it as AssignmentPrepared. First its
 * secrets are resolved from the Secret Service, racing a deadline timer. That step is a POST
 * carrying the grant's bearer token and a signature over a millisecond timestamp. The answer is
 * read into a wiped, size-bounded buffer and matched to the assignment's secret references. Next
 * the application code and stored inputs are downloaded and stored as base64. Grants and read
 * plans are taken out of the assignment with std::exchange, so they are gone from it whatever
 * happens next. Credential failures are credential_unavailable or credential_rejected; download
 * failures are runtime_lost.
 */
#include "function_agent/agent/preparation.hpp"

#include <charconv>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "function_agent/agent/credentials.hpp"
#include "function_agent/agent/transfers.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;

namespace {

// 8,388,608 bytes is 8 MiB. The limit applies both to an announced Content-Length and to the bytes
// actually read.
constexpr std::uint64_t kResolveBodyLimit = 8'388'608;

using Prepared = Result<void, PreparationFailure>;

Prepared unavailable(std::string message) {
  return fail(PreparationFailure{std::move(message), FailureReason::credential_unavailable});
}
Prepared rejected(std::string message) {
  return fail(PreparationFailure{std::move(message), FailureReason::credential_rejected});
}

// A buffer of secret bytes that is zeroed whenever it lets go of memory:
// when it grows and when it dies.
class SecretBuffer {
 public:
  ~SecretBuffer() { wipe_string(bytes_); }
  // std::string's own reallocation would free the old block with the secret still in it. Here the
  // bytes are copied into a new block first, and then the old block is wiped before it is swapped
  // away.
  void reserve(std::size_t n) {
    if (n <= bytes_.capacity()) return;
    std::string larger;
    larger.reserve(n);
    larger.append(bytes_);
    wipe_string(bytes_);
    bytes_.swap(larger);
  }
  void append(std::string_view piece) {
    // Capacity doubles, or grows to the exact size needed if that is more, so repeated appends
    // stay amortised.
    if (bytes_.size() + piece.size() > bytes_.capacity()) reserve(std::max(bytes_.capacity() * 2, bytes_.size() + piece.size()));
    bytes_.append(piece);
  }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::string_view view() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// A clock before the epoch is refused, and so is a count of 2^63 milliseconds or more. The value
// is therefore kept below 2^63.
Result<std::uint64_t, std::string> unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(std::string("system clock is before Unix epoch"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (static_cast<std::uint64_t>(ms) >= (std::uint64_t{1} << 63))
    return fail(std::string("system clock is outside the supported range"));
  return static_cast<std::uint64_t>(ms);
}

// Steps that must end before the resolution deadline.
asio::awaitable<Prepared> resolve_with_service(AgentAssignment& assignment, const SecretServiceEndpoint& service,
                                               const WorkloadSigner& signer) {
  // An assignment without secret references must not carry a grant either.
  if (assignment.secret_references.empty()) {
    if (assignment.credential_grant) co_return rejected("credential grant was supplied without secret references");
    co_return Prepared();
  }
  // The grant must be bound to this agent's signing key, compared through key_id.
  if (assignment.credential_transport_identity != signer.key_id())
    co_return rejected("credential grant is bound to another Function Agent");
  // The grant is moved out now, so the assignment no longer holds it on any later path.
  std::optional<AgentCredentialGrant> grant = std::exchange(assignment.credential_grant, std::nullopt);
  if (!grant) co_return unavailable("secret-bearing assignment has no credential grant");

  auto timestamp = unix_millis();
  if (!timestamp.ok()) co_return unavailable("read credential proof clock: " + timestamp.error());
  const std::string timestamp_text = std::to_string(*timestamp);
  const std::string signature = credentials::sign_resolve_request(signer.private_scalar(), *timestamp,
                                                                  assignment.attempt_id, grant->bearer_token.view());

  std::string bearer = "Bearer " + std::string(grant->bearer_token.view());
  auto request = RequestBuilder(Method::Post, service.resolve_url, std::nullopt)
                     .header("Authorization", bearer)
                     .header("x-corvinthal-workload-kind", credentials::kWorkloadKind)
                     .header("x-corvinthal-workload-public-key", signer.public_key())
                     .header("x-corvinthal-workload-timestamp", timestamp_text)
                     .header("x-corvinthal-workload-signature", signature)
                     .json_body("{\"consumer_id\":" + to_json(assignment.attempt_id) + "}")
                     .build();
  // The header copy lives on in the request; this local copy is wiped at once.
  wipe_string(bearer);
  if (!request.ok()) {
    grant->bearer_token.clear();
    co_return unavailable("Secret Service credential resolution request failed");
  }
  auto sent = co_await service.client.send(std::move(request).value());
  // The token is cleared after send on both outcomes. The failed-build path above clears it too.
  grant->bearer_token.clear();
  if (!sent.ok()) co_return unavailable("Secret Service credential resolution request failed");
  Response response = std::move(sent).value();

  const std::uint16_t status = response.status();
  // 408, 429 and any 5xx count as unavailable. Every other status outside 2xx means the grant was
  // rejected.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    co_return unavailable("Secret Service credential resolution is temporarily unavailable");
  if (status < 200 || status > 299) co_return rejected("Secret Service rejected the credential grant");
  // The header must be exactly "no-store". A missing header compares unequal and fails.
  if (response.header("Cache-Control") != std::optional<std::string_view>("no-store"))
    co_return unavailable("Secret Service credential response did not prohibit caching");

  SecretBuffer body;
  // Content-Length is used only if it parses completely as an unsigned number. A malformed value
  // is ignored, and the buffer grows as chunks arrive instead.
  if (auto length = response.header("Content-Length")) {
    std::uint64_t announced = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size()) {
      if (announced > kResolveBodyLimit)
        co_return unavailable("Secret Service credential response exceeded its size limit");
      body.reserve(static_cast<std::size_t>(announced));
    }
  }
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk.ok()) co_return unavailable("Secret Service credential response body failed");
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    std::string piece = std::move(**chunk);
    // The limit is checked before appending, so the buffer never holds more than 8 MiB. Each chunk
    // is wiped whether it was kept or not.
    const bool too_long = body.size() + piece.size() > kResolveBodyLimit;
    if (!too_long) body.append(piece);
    wipe_string(piece);
    if (too_long) co_return unavailable("Secret Service credential response exceeded its size limit");
  }
  auto parsed = ResolveResponse::deserialize(body.view());
  if (!parsed.ok()) co_return unavailable("Secret Service returned an invalid credential response");

  auto environment =
      credentials::match_resolved_values(assignment.secret_references, grant->grant_id, std::move(parsed).value());
  if (!environment.ok()) co_return fail(std::move(environment).error());
  assignment.resolved_environment = std::move(environment).value();
  co_return Prepared();
}

// The outcome with the moment the exchange ended: the client's own time
// limit equals the deadline, so a failure that ends it at the deadline is
// the deadline's doing, whichever of the two fired first.
struct ResolveEnd {
  Prepared outcome;
  std::chrono::steady_clock::time_point at;
};

// end is filled only if the exchange finishes. A cancelled exchange never reaches the emplace,
// which leaves end empty.
asio::awaitable<void> resolve_into(AgentAssignment& assignment, const SecretServiceEndpoint& service,
                                   const WorkloadSigner& signer, std::optional<ResolveEnd>& end) {
  Prepared outcome = co_await resolve_with_service(assignment, service, signer);
  end.emplace(ResolveEnd{std::move(outcome), std::chrono::steady_clock::now()});
}

asio::awaitable<Result<void, AgentError>> download_code_and_inputs(AgentAssignment& assignment,
                                                                   const AgentHttpClient& client) {
  // The code digest named in the assignment must equal the blob reference's digest before anything
  // is downloaded.
  if (assignment.application_code_blob) {
    const BlobReference& blob = *assignment.application_code_blob;
    if (assignment.application_code_sha256 != blob.sha256)
      co_return fail(AgentError("application code digest does not match its durable blob reference"));
    std::optional<AgentReadPlan> plan = std::exchange(assignment.application_code_read, std::nullopt);
    if (!plan) co_return fail(AgentError("application code blob has no read capability"));
    auto code = co_await agent::download_function_input(client, blob, *plan);
    if (!code.ok()) co_return fail(std::move(code).error());
    assignment.application_code_base64 = base64::encode(*code);
  }
  for (AgentInput& input : assignment.inputs) {
    std::optional<AgentReadPlan> plan = std::exchange(input.read, std::nullopt);
    // An input without both a plan and a blob is skipped. Its plan has still been taken out.
    if (!plan || !input.blob) continue;
    auto data = co_await agent::download_function_input(client, *input.blob, *plan);
    if (!data.ok()) co_return fail(std::move(data).error());
    input.data_base64 = base64::encode(*data);
  }
  co_return Result<void, AgentError>();
}

}  // namespace

namespace agent {

asio::awaitable<Prepared> resolve_assignment_secrets(AgentAssignment& assignment,
                                                     const SecretServiceEndpoint* service,
                                                     const WorkloadSigner& signer) {
  // With no Secret Service configured, only an assignment that needs no secrets and carries no
  // grant can go ahead.
  if (!service) {
    if (!assignment.secret_references.empty())
      co_return unavailable("Function Agent has no Secret Service workload client");
    if (assignment.credential_grant) co_return rejected("credential grant was supplied without secret references");
    co_return Prepared();
  }
  // The deadline covers the whole exchange, the body included; when it
  // passes, the exchange is cancelled and its buffers are wiped as they go.
  // An exchange that ends only when the deadline has passed (cancelled, or
  // cut by the client's equal limit) did not end before it.
  const auto deadline = deadline_after(service->timeout).value_or(std::chrono::steady_clock::time_point::max());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  std::optional<ResolveEnd> end;
  auto executor = co_await asio::this_coro::executor;
  // wait_for_one: whichever of the exchange and the timer finishes first cancels the other.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, resolve_into(assignment, *service, signer, end), asio::deferred),
      timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An empty end means the exchange was cancelled. One that ended at or after the deadline counts
  // as a timeout too, even if it succeeded.
  if (!end || end->at >= deadline) co_return unavailable("Secret Service credential resolution timed out");
  co_return std::move(end->outcome);
}

// Every argument is owned by value or through shared_ptr, so the spawned coroutine keeps them
// alive. The outcome begins as an empty PreparationFailure and is always replaced before it is
// sent.
asio::awaitable<void> prepare_assignment(AgentAssignment assignment, AgentHttpClient object_transfer,
                                         std::shared_ptr<const SecretServiceEndpoint> secret_service,
                                         std::shared_ptr<const WorkloadSigner> signer,
                                         RuntimeMessageChannel::Sender messages) {
  AssignmentPrepared prepared{assignment.attempt_id, assignment.fence_token, PreparationFailure{}};
  Prepared resolved = co_await resolve_assignment_secrets(assignment, secret_service.get(), *signer);
  if (!resolved.ok()) {
    prepared.outcome = std::move(resolved).error();
  } else {
    // Downloads start only after the secrets have been resolved successfully.
    auto downloaded = co_await download_code_and_inputs(assignment, object_transfer);
    if (downloaded.ok())
      prepared.outcome = std::move(assignment);
    else
      prepared.outcome = PreparationFailure{"download function inputs: " + downloaded.error().full_text(),
                                            FailureReason::runtime_lost};
  }
  RuntimeMessage message(std::move(prepared));
  co_await messages.send(std::move(message));  // a closed queue: the agent has gone
}

}  // namespace agent

}  // namespace corvinthal::function_agent
