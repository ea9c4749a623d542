/*
 * Formats byte counts and emits throttled status events while a context archive is built and
 * uploaded. ArchiveProgress adds the current file's read count to done_, the total of completed
 * entries, and clamps the sum to the total. It emits when the percentage rises, when 64 MiB have
 * passed since the last report, or at 100. Callers call start, then on_read during each file and
 * complete_entry after it, then finish. UploadProgress emits in steps of ten points, and all sums
 * saturate at the uint64 maximum.
 */
#include "sdk/images/context_progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace corvinthal::images {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kReportEveryBytes = 64ull * 1024 * 1024;

// Returns the maximum instead of wrapping when a + b would overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// done * 100 saturates before the division: done 3 and total 8 give 300 / 8 = 37. A zero total
// counts as 100. done above total gives more than 100.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  std::uint64_t product = done > kMax / 100 ? kMax : done * 100;
  return product / total;
}

void report(const Emit& emit, const char* what, std::uint64_t done, std::uint64_t total) {
  // The byte count shown is clamped to the total, and a zero total shows 0 bytes.
  std::uint64_t shown = total == 0 ? 0 : std::min(done, total);
  emit_event(emit, ImageBuildEvent::status(fmt::format("{}: {}% ({} / {})", what,
                                                        percent_of(done, total),
                                                        format_byte_size(shown),
                                                        format_byte_size(total))));
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TiB. 1536 gives "1.50 KiB", 15360
// gives "15.0 KiB" and 153600 gives "150 KiB".
std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  if (value >= 100.0) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  if (value >= 10.0) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

void report_context_archive_progress(const Emit& emit, std::uint64_t done, std::uint64_t total) {
  report(emit, "Creating build context archive", done, total);
}

void report_context_upload_progress(const Emit& emit, std::uint64_t done, std::uint64_t total) {
  report(emit, "Uploading build context archive", done, total);
}

ArchiveProgress::ArchiveProgress(const Emit& emit, std::uint64_t total)
    : emit_(emit), total_(total) {}

void ArchiveProgress::start() {
  report_context_archive_progress(emit_, 0, total_);
  done_ = 0;
  last_bytes_ = 0;
  // A zero total starts at 100, so finish does not repeat the (0, 0) report that start already
  // showed as 100 %.
  last_percent_ = total_ == 0 ? 100 : 0;
}

void ArchiveProgress::on_read(std::uint64_t file_read) {
  std::uint64_t position = std::min(saturating_add(done_, file_read), total_);
  std::uint64_t percent = percent_of(position, total_);
  // Once position reaches the total, every call reports again, because percent stays 100.
  if (percent == 100 || percent > last_percent_ ||
      position >= saturating_add(last_bytes_, kReportEveryBytes)) {
    last_percent_ = percent;
    last_bytes_ = position;
    report_context_archive_progress(emit_, position, total_);
  }
}

// Must be called after each entry, or the next file's positions are measured from the old base.
void ArchiveProgress::complete_entry(std::uint64_t size) { done_ = saturating_add(done_, size); }

void ArchiveProgress::finish() {
  if (last_percent_ < 100) report_context_archive_progress(emit_, total_, total_);
}

void UploadProgress::start() {
  last_percent_ = 0;
  report_context_upload_progress(emit_, 0, total_);
}

void UploadProgress::on_sent(std::uint64_t sent) {
  std::uint64_t percent = percent_of(sent, total_);
  // Starting from 0, a report at 10 is followed by one at 23, after which nothing below 33 is
  // reported except 100.
  if (percent == 100 || percent >= last_percent_ + 10) {
    last_percent_ = percent;
    report_context_upload_progress(emit_, sent, total_);
  }
}

void UploadProgress::succeeded() { report_context_upload_progress(emit_, total_, total_); }

}  // namespace corvinthal::images
