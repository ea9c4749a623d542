/*
 * Builds staged packs. PackBuilder compresses each chunk into its own zstd frame through a
 * Compressor that owns one reusable context. For each chunk it records a PackEntry with the
 * lowercase hex hash, the frame's offset, its compressed length and the raw length. take hands the
 * finished pack over and reserves room for the next one.
 */
#include "sdk/artifact_storage/ingest/staged_pack.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <zstd.h>

#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {
constexpr std::size_t kOutputBuffer = 32 * 1024;
// Caps the up-front reservation so that a huge limit does not become a huge allocation.
constexpr std::uint64_t kMaxReserve = 256u << 20;
}  // namespace

struct PackBuilder::Compressor {
  Compressor() : cctx(ZSTD_createCCtx()) {}
  ~Compressor() { ZSTD_freeCCtx(cctx); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // One whole frame of `in` appended to `out`; on failure `out` is as it was.
  SdkResult<void> frame(std::string_view in, std::string& out) {
    auto error = [](std::size_t code) {
      return SdkError::client(fmt::format("zstd encode: {}", ZSTD_getErrorName(code)));
    };
    // A null context means ZSTD_createCCtx failed; this is reported without touching `out`.
    if (!cctx) return fail(SdkError::client("zstd encode: Allocation error : not enough memory"));
    // Resetting the session and parameters makes each frame independent of the one before, which
    // is why the level is set again on every call.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kPackCompressionLevel);
    if (ZSTD_isError(rc)) return fail(error(rc));
    const std::size_t start = out.size();
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char buffer[kOutputBuffer];
    for (;;) {
      ZSTD_outBuffer output{buffer, sizeof buffer, 0};
      // With ZSTD_e_end, a nonzero return means frame output is still pending, so the loop drains
      // it through the 32 KiB stack buffer until the call returns 0.
      rc = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
      if (ZSTD_isError(rc)) {
        // Drops any partial frame already appended, so the pack keeps only whole frames.
        out.resize(start);
        return fail(error(rc));
      }
      out.append(buffer, output.pos);
      if (rc == 0) return {};
    }
  }

  ZSTD_CCtx* cctx;
};

PackBuilder::PackBuilder(std::uint64_t limit) : limit_(limit), zstd_(std::make_unique<Compressor>()) {
  make_room();
}

void PackBuilder::make_room() {
  // Reserves min(limit, 256 MiB) + 256 KiB. A 48 MiB limit gives 48.25 MiB and a 1 GiB limit gives
  // 256.25 MiB.
  content_.bytes.reserve(static_cast<std::size_t>(std::min(limit_, kMaxReserve) + 262144));
}

PackBuilder::~PackBuilder() = default;
PackBuilder::PackBuilder(PackBuilder&&) noexcept = default;
PackBuilder& PackBuilder::operator=(PackBuilder&&) noexcept = default;

SdkResult<void> PackBuilder::append(const ChunkHash& hash, std::string_view bytes) {
  const std::uint64_t offset = content_.bytes.size();
  CVT_TRY(zstd_->frame(bytes, content_.bytes));
  content_.entries.push_back(PackEntry{
      digest::hex_lower(std::span<const std::uint8_t>(hash.data(), hash.size())), offset,
      static_cast<std::uint32_t>(content_.bytes.size() - offset), static_cast<std::uint32_t>(bytes.size())});
  return {};
}

PackContent PackBuilder::take() {
  // The exchange leaves content_ empty and without its capacity, so room is reserved again for the
  // next pack.
  PackContent pack = std::exchange(content_, PackContent{});
  make_room();
  return pack;
}

}  // namespace corvinthal::artifact_storage::ingest
