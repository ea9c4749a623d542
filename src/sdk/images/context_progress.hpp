#pragma once
// Progress of packing and uploading a build context, throttled so that a
// large context does not flood the emit callback, and the byte sizes shown
// in those messages.

#include <cstdint>
#include <string>

#include "sdk/images/build_options.hpp"

namespace corvinthal::images {

// "0 B" .. "1023 B", then KiB, MiB, GiB, TiB with 2, 1 or 0 decimals as the
// value is below 10, below 100, or larger.
std::string format_byte_size(std::uint64_t bytes);

// "Creating build context archive: {}% ({} / {})"
void report_context_archive_progress(const Emit& emit, std::uint64_t done, std::uint64_t total);
// "Uploading build context archive: {}% ({} / {})"
void report_context_upload_progress(const Emit& emit, std::uint64_t done, std::uint64_t total);

// Shared by all reads of one archive run. Reports at most once per
// percentage point, plus every 64 MiB and at 100 %.
class ArchiveProgress {
 public:
  ArchiveProgress(const Emit& emit, std::uint64_t total);

  // Reports (0, total) and arms the throttle.
  void start();
  // Bytes of the current file read so far (`file_read`) have grown.
  void on_read(std::uint64_t file_read);
  // The current file is complete with `size` bytes.
  void complete_entry(std::uint64_t size);
  // Reports (total, total) unless 100 % was reported already.
  void finish();

  std::uint64_t total() const noexcept { return total_; }
  std::uint64_t done() const noexcept { return done_; }

 private:
  const Emit& emit_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t last_percent_ = 0;
  std::uint64_t last_bytes_ = 0;
};

// The upload rule: (0, total) before, then each value whose percentage is
// 100 or at least 10 points above the last one reported, and (total, total)
// once more after success.
class UploadProgress {
 public:
  UploadProgress(const Emit& emit, std::uint64_t total) : emit_(emit), total_(total) {}
  void start();
  void on_sent(std::uint64_t sent);
  void succeeded();

 private:
  const Emit& emit_;
  std::uint64_t total_;
  std::uint64_t last_percent_ = 0;
};

}  // namespace corvinthal::images
