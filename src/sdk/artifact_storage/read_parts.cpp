// The download of one read-plan part from its signed URL, and the bounded
// zstd decoding of its stored bytes.

#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/native_reads.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/async/within.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage {

namespace {

constexpr int kPartAttempts = 3;
constexpr std::chrono::milliseconds kPartRetryBase{25};
constexpr std::size_t kInitialDecodeCapacity = std::size_t(8) << 20;
constexpr std::size_t kDecodeGrowthStep = std::size_t(64) << 10;

struct DStreamFree {
  void operator()(ZSTD_DStream* ds) const noexcept { ZSTD_freeDStream(ds); }
};

SdkError decode_failure(std::string_view why) {
  return read_response_error(fmt::format("failed to decompress filesystem content: {}", why));
}

// Steps that follow a complete download, in the order their errors are
// reported: the stored checksum, the compression, the id of the file bytes.
SdkResult<std::string> check_part_bytes(std::string stored, const NativeReadPart& part) {
  if (part.stored_checksum_sha256 &&
      digest::hex_lower(digest::Sha256::of(stored)) != *part.stored_checksum_sha256)
    return fail(read_response_error("stored filesystem content checksum mismatch"));
  std::string bytes;
  if (part.compression == "zstd") {
    CVT_TRY_ASSIGN(bytes, decode_filesystem_content(std::move(stored), part.logical_len));
  } else if (part.compression == "raw") {
    bytes = std::move(stored);
  } else {
    return fail(read_response_error(
        fmt::format("unsupported filesystem compression {}", json::debug_quote(part.compression))));
  }
  if (part.hash_algorithm == kRecipeRootAlgorithm)
    return fail(read_response_error("a leaf read-plan entry used a recipe-root hash algorithm"));
  CVT_TRY(verify_logical_content(bytes, part.logical_len, part.content_id, part.hash_algorithm));
  return bytes;
}

}  // namespace

SdkResult<std::string> decode_filesystem_content(std::string stored, std::uint64_t expected_len) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
  if (!ds) return fail(read_response_error("invalid zstd filesystem content: Allocation error : not enough memory"));
  if (const std::size_t init = ZSTD_initDStream(ds.get()); ZSTD_isError(init))
    return fail(read_response_error(fmt::format("invalid zstd filesystem content: {}", ZSTD_getErrorName(init))));
  if (expected_len == std::numeric_limits<std::uint64_t>::max())
    return fail(read_response_error("decompressed length limit overflowed"));
  // One byte past the expected length is enough to know the part lies; the
  // frames' own size claims are never believed.
  const std::uint64_t limit = expected_len + 1;

  std::string out;
  std::size_t produced = 0;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected_len, kInitialDecodeCapacity)));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      const std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, kDecodeGrowthStep);
      out.resize(static_cast<std::size_t>(std::min(grown, limit)));
    }
    ZSTD_outBuffer dest{out.data() + produced, out.size() - produced, 0};
    const std::size_t ret = ZSTD_decompressStream(ds.get(), &dest, &in);
    if (ZSTD_isError(ret)) return fail(decode_failure(ZSTD_getErrorName(ret)));
    produced += dest.pos;
    if (produced >= limit) break;
    // 0 is the end of a frame with everything flushed; with no input left,
    // the stream is complete. Room left in the output while the input is
    // gone means the decoder wanted more of a frame.
    if (in.pos == in.size && ret == 0) break;
    if (in.pos == in.size && dest.pos < dest.size) return fail(decode_failure("incomplete zstd frame"));
  }
  if (produced != expected_len)
    return fail(read_response_error(
        fmt::format("zstd filesystem content expands to {} bytes, expected {}", produced, expected_len)));
  out.resize(produced);
  return out;
}

asio::awaitable<SdkResult<FetchedPart>> fetch_read_part(const ArtifactStorageClient& client,
                                                        PlannedPart planned) {
  const NativeReadPart& part = planned.part;
  const FetchedPart unavailable{planned.logical_start, std::nullopt};
  if (!part.url) co_return unavailable;
  CVT_CO_TRY(validate_signed_blob_url(*part.url));
  if (part.stored_len == 0 || part.offset > std::numeric_limits<std::uint64_t>::max() - part.stored_len)
    co_return fail(read_response_error("read-plan returned an invalid byte range"));

  // The URL carries its own signature: no Authorization, no trace header.
  RequestBuilder builder = client.http_client().request(Method::Get, *part.url);
  builder.header("Range", fmt::format("bytes={}-{}", part.offset, part.offset + part.stored_len - 1));
  auto request = builder.build();
  if (!request) co_return unavailable;

  std::optional<Response> answer;
  for (int attempt = 0; attempt < kPartAttempts && !answer; ++attempt) {
    const bool last = attempt + 1 == kPartAttempts;
    // A peer that accepts the connection and never answers fails the
    // attempt once the stall limit passes.
    auto exchange = client.http_client().execute(*request);
    auto raced = co_await within(client.part_stall_limit(), std::move(exchange));
    if (raced && *raced) {
      SdkResult<Response>& sent = *raced;
      const std::uint16_t status = sent->status();
      const bool retryable = status == 429 || (status >= 500 && status <= 599);
      if (status >= 200 && status <= 299) {
        answer.emplace(std::move(sent).value());
        break;
      }
      if (!retryable) co_return unavailable;
    }
    if (last) co_return unavailable;
    co_await client.retry_sleep()(kPartRetryBase * (1 << attempt));
  }

  // 200 is the whole blob: good enough only when the part is its beginning
  // and the blob is no longer than the part.
  const std::uint16_t status = answer->status();
  if (status == 200) {
    const auto declared = declared_body_length(*answer);
    if (part.offset != 0 || (declared && *declared != part.stored_len)) co_return unavailable;
  } else if (status != 206) {
    co_return unavailable;
  }
  auto stored = co_await read_body_bytes(std::move(*answer), part.stored_len, client.part_stall_limit());
  if (!stored) co_return unavailable;

  // Hashing and decoding a part takes milliseconds: off the worker threads.
  // The work owns its bytes and its part: a dropped download leaves it
  // running to its end.
  auto check = [s = std::move(*stored), p = part]() mutable { return check_part_bytes(std::move(s), p); };
  SdkResult<std::string> bytes = fail(read_response_error("filesystem decompression worker failed: no result"));
  try {
    bytes = co_await runtime::run_blocking(std::move(check));
  } catch (const std::exception& e) {
    co_return fail(read_response_error(fmt::format("filesystem decompression worker failed: {}", e.what())));
  }
  if (!bytes) co_return fail(std::move(bytes).error());
  co_return FetchedPart{planned.logical_start, std::move(bytes).value()};
}

}  // namespace corvinthal::artifact_storage
