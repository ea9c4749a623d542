// Runs chunk_source over many files at once on the runtime's blocking pool,
// one task per file, as a push does.
//
//   chunk_sources MIN AVG MAX FILE...
//
// Prints one line of key=value figures: bytes, seconds, MB/s, tasks run at
// once, chunks, distinct chunk bytes, and the peak resident memory.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/core/async/runtime.hpp"

namespace ingest = corvinthal::artifact_storage::ingest;
namespace runtime = corvinthal::runtime;

namespace {

// The peak resident memory of this program in MB, from VmHWM: unlike the
// rusage figure it does not carry over the peak of the process that
// started this one.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MIN AVG MAX FILE...\n", argv[0]);
    return 2;
  }
  const auto min = std::strtoull(argv[1], nullptr, 10);
  const auto avg = std::strtoull(argv[2], nullptr, 10);
  const auto max = std::strtoull(argv[3], nullptr, 10);
  const std::vector<std::string> files(argv + 4, argv + argc);

  auto& rt = runtime::Runtime::get();
  std::vector<ingest::ChunkedSource> results(files.size());
  std::atomic<bool> failed{false};
  std::latch done(static_cast<std::ptrdiff_t>(files.size()));
  std::mutex err_mutex;

  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    boost::asio::post(rt.blocking_pool(), [&, i] {
      auto r = ingest::chunk_source(
          ingest::ChunkTask{files[i], ingest::source::Path{files[i]}, std::nullopt, min, avg, max, false});
      if (r.ok()) {
        results[i] = std::move(r).value();
      } else {
        std::lock_guard lk(err_mutex);
        std::fprintf(stderr, "%s: %s\n", files[i].c_str(), r.error().display().c_str());
        failed = true;
      }
      done.count_down();
    });
  }
  done.wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) return 1;

  std::uint64_t bytes = 0, chunks = 0, distinct_bytes = 0;
  ingest::ChunkHashSet seen;
  for (const auto& s : results)
    for (const auto& c : s.chunks) {
      bytes += c.length;
      ++chunks;
      if (seen.insert(c.hash).second) distinct_bytes += c.length;
    }
  std::printf("bytes=%llu seconds=%.3f mb_per_s=%.0f tasks_at_once=%zu chunks=%llu distinct_bytes=%llu peak_rss_mb=%.0f\n",
              static_cast<unsigned long long>(bytes), secs, static_cast<double>(bytes) / 1e6 / secs,
              rt.blocking_threads(), static_cast<unsigned long long>(chunks),
              static_cast<unsigned long long>(distinct_bytes), peak_rss_mb());
  return 0;
}
