/*
 * Stores one attempt's output. The runtime's base64 value is decoded and hashed, and the Function
 * Service is asked to prepare a write. The bytes are then uploaded the way the returned plan says:
 * to a local file, as one PUT with the plan's headers, or as numbered parts whose ETags are kept
 * in part order. The write is committed with those ETags, and the committed blob's digest and size
 * are checked against what was sent. A plan that matches neither variant uploads nothing and
 * commits with no ETags. upload_output_task runs all of this and sends the outcome back as
 * OutputPersisted on the runtime message channel.
 */
#include "function_agent/agent/output_upload.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "function_agent/agent/function_service.hpp"
#include "function_agent/agent/transfers.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;

namespace {

// Tab and printable ASCII pass; CR, LF, other control bytes and bytes above 0x7E fail. An ETag
// that fails is not carried into the commit. An empty value passes, because all_of over nothing is
// true.
bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// One PUT to the object store; the answer's body is never read.
asio::awaitable<Result<Response, std::string>> put_bytes(const AgentHttpClient& client, const std::string& url,
                                                         const HeaderMap* headers, std::string_view bytes) {
  RequestBuilder builder(Method::Put, url, std::nullopt);
  // Parts pass no headers; the single PUT passes the plan's own headers.
  if (headers)
    for (const auto& [name, value] : *headers) builder.header(name, value);
  builder.body(std::string(bytes));
  auto request = builder.build();
  // Build and transport errors become plain text here. The HTTP status is left for each caller to
  // judge.
  if (!request.ok()) co_return fail(request.error().full_text());
  auto sent = co_await client.send(std::move(request).value());
  if (!sent.ok()) co_return fail(sent.error().full_text());
  co_return std::move(sent).value();
}

// The plan is checked against the output length before any byte is sent. The part count must equal
// multipart_count, and part numbers must run 1, 2, 3… in order, so that each URL gets exactly the
// slice multipart_range gives for its index. Example: 10 MiB in 4 MiB parts needs 3 parts, at
// offsets 0, 4 and 8 MiB, and the last one is 2 MiB. Work stops at the first failing part; parts
// already sent stay sent.
asio::awaitable<Result<std::vector<std::string>, AgentError>> upload_parts(const AgentHttpClient& client,
                                                                          const UploadMultipart& plan,
                                                                          const std::string& bytes) {
  // multipart_count would treat a zero part size as a single part, so it is refused here instead.
  if (plan.part_size_bytes == 0 || plan.parts.empty())
    co_return fail(AgentError("Function Service returned an empty multipart upload plan"));
  const std::uint64_t required = multipart_count(bytes.size(), plan.part_size_bytes);
  if (plan.parts.size() != required)
    co_return fail(AgentError(
        fmt::format("Function Service returned {} upload parts; output requires {}", plan.parts.size(), required)));
  std::vector<std::string> etags;
  etags.reserve(plan.parts.size());
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const AgentUploadPart& part = plan.parts[i];
    if (part.part_number != i + 1)
      co_return fail(AgentError("Function Service returned non-contiguous multipart part numbers"));
    const PartRange range = multipart_range(bytes.size(), plan.part_size_bytes, i);
    const std::string_view slice =
        std::string_view(bytes).substr(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.size));
    auto answer = co_await put_bytes(client, part.url, nullptr, slice);
    if (!answer.ok())
      co_return fail(AgentError(fmt::format("upload function output part {}", i + 1)).with_cause(std::move(answer).error()));
    const std::uint16_t status = answer->status();
    if (status < 200 || status > 299)
      co_return fail(AgentError(
          fmt::format("object store rejected function output part {} with {}", i + 1, status_text(status))));
    // Every part must return a usable ETag, or the commit could not name it.
    std::optional<std::string_view> etag = answer->header("ETag");
    if (!etag || !is_visible_header_text(*etag)) co_return fail(AgentError("object store omitted multipart ETag"));
    etags.emplace_back(*etag);
  }
  co_return etags;
}

}  // namespace

// This is ceiling division, floored at one, so an empty output still needs one empty part.
// Example: length 9 with parts of 4 gives 2 + 1 = 3; length 0 gives max(1, 0) = 1.
std::uint64_t multipart_count(std::uint64_t length, std::uint64_t part_size) {
  if (part_size == 0) return 1;
  return std::max<std::uint64_t>(1, length / part_size + (length % part_size != 0 ? 1 : 0));
}

// Both ends are clamped to length, and neither multiplication nor addition can wrap. Example:
// length 10, part 4, index 2 gives offset 8 and end min(10, 12), so size 2. Index 5 gives offset
// 10 and size 0. An index whose offset would overflow also gets offset = length and size 0.
PartRange multipart_range(std::uint64_t length, std::uint64_t part_size, std::uint64_t index) {
  const bool overflows = part_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / part_size;
  const std::uint64_t offset = overflows ? length : std::min(length, index * part_size);
  const std::uint64_t end = std::min(
      length, offset > std::numeric_limits<std::uint64_t>::max() - part_size ? length : offset + part_size);
  return PartRange{offset, end - offset};
}

asio::awaitable<Result<UploadedValue, AgentError>> persist_function_output(const OutputUpload& upload) {
  auto decoded = base64::decode(upload.value.output_base64);
  if (!decoded.ok())
    co_return fail(AgentError("decode runtime function output").with_cause(std::move(decoded).error()));
  // Shared: the local road's write on the blocking pool holds it too.
  const auto owned = std::make_shared<const std::string>(std::move(decoded).value());
  const std::string& bytes = *owned;
  // The same digest goes into the prepare request and is compared against the commit's answer.
  const std::string sha256 = digest::hex_lower(digest::Sha256::of(bytes));
  const FunctionAgentConfig& config = upload.config;

  PrepareWriteRequest prepare{config.incarnation, upload.fence_token, bytes.size(), sha256};
  AgentPath prepare_path =
      AgentPath::format("internal/v1/agents/{}/attempts/{}/io/writes", {config.agent_id, upload.attempt_id});
  std::string prepare_body = to_json(prepare);
  auto prepared = co_await call_function_service<PrepareWriteResponse>(
      upload.function_service, config, std::move(prepare_path), std::move(prepare_body),
      &PrepareWriteResponse::deserialize);
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  const PrepareWriteResponse& write = *prepared;

  std::vector<std::string> etags;
  if (const auto* single = std::get_if<UploadSinglePut>(&write.upload)) {
    // Only PUT is accepted for a single upload; any other method fails before anything is sent.
    if (single->method != "PUT")
      co_return fail(AgentError("Function Service returned unsupported single upload method " + single->method));
    if (single->url.starts_with("file://")) {
      auto path = local_file_path(single->url, "parse local function output URL",
                                  "local function output URL is not a file path");
      if (!path.ok()) co_return fail(std::move(path).error());
      std::string local = std::move(path).value();
      auto written = co_await write_local_output(std::move(local), owned);
      if (!written.ok()) co_return fail(std::move(written).error());
    } else {
      auto answer = co_await put_bytes(upload.object_transfer, single->url, &single->headers, bytes);
      if (!answer.ok()) co_return fail(AgentError("upload function output").with_cause(std::move(answer).error()));
      const std::uint16_t status = answer->status();
      if (status < 200 || status > 299)
        co_return fail(AgentError("object store rejected function output with " + status_text(status)));
    }
  } else if (const auto* multipart = std::get_if<UploadMultipart>(&write.upload)) {
    auto parts = co_await upload_parts(upload.object_transfer, *multipart, bytes);
    if (!parts.ok()) co_return fail(std::move(parts).error());
    etags = std::move(parts).value();
  }

  // The ETag list is empty for a single PUT or a local file.
  CommitWriteRequest commit{config.incarnation, upload.fence_token, std::move(etags)};
  AgentPath commit_path = AgentPath::format("internal/v1/agents/{}/attempts/{}/io/writes/{}/commit",
                                            {config.agent_id, upload.attempt_id, write.write_id});
  std::string commit_body = to_json(commit);
  auto committed = co_await call_function_service<BlobReference>(upload.function_service, config,
                                                                 std::move(commit_path), std::move(commit_body),
                                                                 &BlobReference::deserialize);
  if (!committed.ok()) co_return fail(std::move(committed).error());
  // The service's record must match the local digest and length, or the stored blob is not the one
  // that was uploaded.
  if (committed->sha256 != sha256 || committed->size_bytes != bytes.size())
    co_return fail(AgentError("Function Service committed a different function output blob"));
  co_return UploadedValue{write.write_id, upload.value.metadata_base64, upload.value.content_type};
}

// The upload is taken by value so the coroutine owns it across every suspension. Success and
// failure both produce exactly one OutputPersisted.
asio::awaitable<void> upload_output_task(OutputUpload upload, RuntimeMessageChannel::Sender messages) {
  auto stored = co_await persist_function_output(upload);
  OutputPersisted persisted{upload.attempt_id, std::string()};
  if (stored.ok())
    persisted.outcome = std::move(stored).value();
  else
    persisted.outcome = "persist function output: " + stored.error().full_text();
  RuntimeMessage message(std::move(persisted));
  co_await messages.send(std::move(message));  // a closed queue: the agent has gone
}

}  // namespace corvinthal::function_agent::agent
