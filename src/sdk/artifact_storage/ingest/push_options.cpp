/*
 * Hands progress events to an optional caller callback and builds whole-file upload tokens from a
 * source index and a chunk hash.
 */
#include "sdk/artifact_storage/ingest/push_options.hpp"

#include <span>

#include <fmt/format.h>

#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::artifact_storage::ingest {

void report_progress(const ProgressCallback& progress, const IngestProgress& event) {
  // Either an empty pointer or an empty function counts as no callback.
  if (progress && *progress) (*progress)(event);
}

std::string file_token(std::size_t index, const ChunkHash& first_chunk_hash) {
  // Eight hash bytes give 16 hex digits, so index 3 yields "f3-" followed by 16 characters.
  return fmt::format("f{}-{}", index,
                     digest::hex_lower(std::span<const std::uint8_t>(first_chunk_hash.data(), 8)));
}

}  // namespace corvinthal::artifact_storage::ingest
