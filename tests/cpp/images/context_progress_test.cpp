/*
 * Checks the progress lines emitted while a build context archive is written and then uploaded. A
 * Recorder turns an Emit callback into a list of message strings. Each test drives ArchiveProgress
 * or UploadProgress through start, its update calls and its closing call, then compares every
 * emitted line exactly. The byte-size table fixes the rounding of format_byte_size, whose text
 * appears inside each progress line.
 */
#include "sdk/images/context_progress.hpp"

#include <gtest/gtest.h>

namespace corvinthal::images {
namespace {

// Keeps only each event's message text. The lambda captures this, so the Recorder must outlive
// every Emit it returns.
struct Recorder {
  std::vector<std::string> messages;
  Emit emit() {
    return [this](const ImageBuildEvent& e) { messages.push_back(e.message); };
  }
};

TEST(FormatByteSize, Table) {
  // Values under 1024 print as whole bytes. Above that, values under 10 get two decimals, under
  // 100 one, and larger values none. So 1536 gives 1.50 KiB and 102400 gives 100 KiB. 1048575
  // still prints 1024 KiB because it is below the MiB boundary. TiB is the top unit, so UINT64_MAX
  // stays in TiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10240, "10.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.00 MiB"},
      {10737418240ull, "10.0 GiB"},
      {1ull << 40, "1.00 TiB"},
      {UINT64_MAX, "16777216 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
}

TEST(ArchiveProgress, ThrottlesByPercentAnd64MiB) {
  Recorder r;
  Emit emit = r.emit();
  // 1000 bytes: one report per new percentage point at most.
  ArchiveProgress p(emit, 1000);
  p.start();
  // With a 1000-byte total, one point is 10 bytes, and each value is the running position, as the
  // expected byte counts show. Reads of 1 and 5 stay at 0% and print nothing, 10 reaches 1%, 11
  // and 19 remain 1%, 20 reaches 2%, and 500 jumps to 50%.
  for (std::uint64_t n : {1, 5, 10, 11, 19, 20, 500}) p.on_read(n);
  // Completing both 500-byte entries and calling finish produce a single 100% line between them.
  p.complete_entry(500);
  p.on_read(500);
  p.complete_entry(500);
  p.finish();
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            "Creating build context archive: 0% (0 B / 1000 B)",
                            "Creating build context archive: 1% (10 B / 1000 B)",
                            "Creating build context archive: 2% (20 B / 1000 B)",
                            "Creating build context archive: 50% (500 B / 1000 B)",
                            "Creating build context archive: 100% (1000 B / 1000 B)",
                        }));

  // Past 6.4 GiB a percentage point is more than 64 MiB: the byte rule
  // reports in between.
  r.messages.clear();
  const std::uint64_t mib = 1 << 20;
  // 10000 MiB prints as 9.77 GiB and one point is 100 MiB. So 63 MiB prints nothing, 64 MiB prints
  // at 0% through the byte rule, and 100 MiB prints as the new 1%.
  ArchiveProgress big(emit, 10000 * mib);
  big.start();
  big.on_read(63 * mib);
  big.on_read(64 * mib);
  big.on_read(100 * mib);
  big.finish();
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            "Creating build context archive: 0% (0 B / 9.77 GiB)",
                            "Creating build context archive: 0% (64.0 MiB / 9.77 GiB)",
                            "Creating build context archive: 1% (100 MiB / 9.77 GiB)",
                            "Creating build context archive: 100% (9.77 GiB / 9.77 GiB)",
                        }));
}

TEST(UploadProgress, TenPointSteps) {
  Recorder r;
  Emit emit = r.emit();
  UploadProgress up(emit, 1000);
  up.start();
  // Moves smaller than ten points are skipped: 50 (5%) and 90 (9%) print nothing, 120 (12%) and
  // 640 (64%) print, and 1000 prints 100%. succeeded then repeats the 100% line.
  for (std::uint64_t v : {50, 90, 120, 640, 1000}) up.on_sent(v);
  up.succeeded();
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            "Uploading build context archive: 0% (0 B / 1000 B)",
                            "Uploading build context archive: 12% (120 B / 1000 B)",
                            "Uploading build context archive: 64% (640 B / 1000 B)",
                            "Uploading build context archive: 100% (1000 B / 1000 B)",
                            "Uploading build context archive: 100% (1000 B / 1000 B)",
                        }));
  r.messages.clear();
  // A zero-byte upload reports 100% straight from start rather than 0%.
  UploadProgress empty(emit, 0);
  empty.start();
  EXPECT_EQ(r.messages, std::vector<std::string>{"Uploading build context archive: 100% (0 B / 0 B)"});
}

}  // namespace
}  // namespace corvinthal::images
