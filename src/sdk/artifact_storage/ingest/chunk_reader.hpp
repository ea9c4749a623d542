#pragma once
// Reads the chunks of one push source in order, each chunk either read or
// stepped over: what every upload body is filled from.

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/artifact_storage/ingest/push_source.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/fs/unique_fd.hpp"

namespace corvinthal::artifact_storage::ingest {

// Blocking (file reads): run on the runtime's blocking pool. The source
// kind is borrowed and must outlive the reader.
class ChunkReader {
 public:
  // A local file opened for reading (SdkError::Io when it cannot be), or the
  // inline bytes. A known blob id has no bytes: SdkError::Client.
  static SdkResult<ChunkReader> open(const SourceKind& kind);

  // Appends the next `length` bytes to `out`. A source that ends first (a
  // file shortened since it was chunked) is SdkError::Io "failed to fill
  // whole buffer"; `out` is then left as it was.
  SdkResult<void> read(std::uint32_t length, std::string& out);
  // Steps over the next `length` bytes without reading them.
  SdkResult<void> skip(std::uint64_t length);

 private:
  ChunkReader() = default;

  UniqueFd fd_;                // a file source
  std::string_view inline_;    // a bytes source
  std::uint64_t position_ = 0;
};

}  // namespace corvinthal::artifact_storage::ingest
