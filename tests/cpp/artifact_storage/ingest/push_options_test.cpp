/*
 * Checks two push-option helpers. file_token names a file by its index and the lowercase hex of
 * the first eight bytes of its chunk hash. report_progress hands an event to the callback only
 * when one is set.
 */
#include "sdk/artifact_storage/ingest/push_options.hpp"

#include <gtest/gtest.h>

namespace corvinthal::artifact_storage::ingest {
namespace {

TEST(FileToken, IndexAndFirstEightHashBytes) {
  ChunkHash h{};
  const std::uint8_t lead[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0xff};
  std::copy(std::begin(lead), std::end(lead), h.begin());
  // The ninth lead byte, 0xff, is absent from the token: only eight bytes appear.
  EXPECT_EQ(file_token(12, h), "f12-0a1b2c3d4e5f6071");
  EXPECT_EQ(file_token(0, ChunkHash{}), "f0-0000000000000000");
}

TEST(ReportProgress, DeliversToTheCallbackWhenSet) {
  std::vector<IngestProgress> seen;
  ProgressCallback cb = std::make_shared<const std::function<void(const IngestProgress&)>>(
      [&](const IngestProgress& e) { seen.push_back(e); });
  report_progress(nullptr, progress::Committing{3});
  report_progress(cb, progress::CommitQueued{"job-1"});
  report_progress(cb, progress::Committing{3});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<progress::CommitQueued>(seen[0]).job_id, "job-1");
  EXPECT_EQ(std::get<progress::Committing>(seen[1]).entries, 3u);
}

}  // namespace
}  // namespace corvinthal::artifact_storage::ingest
