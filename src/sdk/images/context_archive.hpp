#pragma once
// The rootfs road's build context: a gzip-compressed tar of the context's
// files and in-memory files, written to a temporary file with progress
// reports and a summary.

#include <cstdint>
#include <string>

#include "sdk/core/fs/temp_file.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/images/context_files.hpp"

namespace corvinthal::images {

// Owns the temporary archive, which is removed when the value goes. Read it
// through fd() (positioned anywhere: use pread or lseek first).
class ContextArchive {
 public:
  ContextArchive(TempFile file, std::uint64_t file_count, std::uint64_t uncompressed_bytes,
                 std::uint64_t compressed_bytes)
      : file_(std::move(file)),
        file_count_(file_count),
        uncompressed_bytes_(uncompressed_bytes),
        compressed_bytes_(compressed_bytes) {}

  int fd() const noexcept { return file_.fd(); }
  const std::string& path() const noexcept { return file_.path(); }
  std::uint64_t file_count() const noexcept { return file_count_; }
  std::uint64_t uncompressed_bytes() const noexcept { return uncompressed_bytes_; }
  std::uint64_t compressed_bytes() const noexcept { return compressed_bytes_; }

 private:
  TempFile file_;
  std::uint64_t file_count_;
  std::uint64_t uncompressed_bytes_;
  std::uint64_t compressed_bytes_;
};

// Packs the context into "corvinthal-build-context-XXXXXX.tar.gz" in the
// system's temporary directory. Walk warnings (skipped links) and progress
// go to `emit`.
SdkResult<ContextArchive> write_context_archive(const BuildContext& context, const Emit& emit);

}  // namespace corvinthal::images
