// Chunks one file with FastCDC and the given sizes, as a push would.
//
//   chunk_file FILE MIN AVG MAX
//
// Prints the chunk lengths in order on one line, then the throughput of the
// content-defined cutting alone and of the whole chunk_source pass (cutting,
// blob id and chunk hashes) on the next.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/fastcdc.hpp"

namespace ingest = corvinthal::artifact_storage::ingest;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE MIN AVG MAX\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const auto min = std::strtoull(argv[2], nullptr, 10);
  const auto avg = std::strtoull(argv[3], nullptr, 10);
  const auto max = std::strtoull(argv[4], nullptr, 10);
  auto cdc = ingest::FastCdc::create(min, avg, max);
  if (!cdc.ok()) {
    std::fprintf(stderr, "%s\n", cdc.error().c_str());
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }

  // Cutting alone, in memory; repeated until it has run long enough to time.
  std::vector<std::size_t> lengths;
  std::size_t rounds = 0;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    lengths.clear();
    ingest::cut_all(*cdc, content, [&](std::span<const std::uint8_t> c) { lengths.push_back(c.size()); });
    ++rounds;
  } while (seconds_since(t0) < 0.5 && !content.empty());
  const double cut_secs = seconds_since(t0) / static_cast<double>(rounds);

  // The full pass over the file.
  const auto t1 = std::chrono::steady_clock::now();
  auto chunked = ingest::chunk_source(ingest::ChunkTask{file, ingest::source::Path{file}, std::nullopt, min, avg, max, false});
  const double full_secs = seconds_since(t1);
  if (!chunked.ok()) {
    std::fprintf(stderr, "%s\n", chunked.error().display().c_str());
    return 1;
  }
  if (chunked->chunks.size() != lengths.size()) {
    std::fprintf(stderr, "chunk_source cut %zu chunks, the in-memory cut %zu\n", chunked->chunks.size(),
                 lengths.size());
    return 1;
  }

  std::string line;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (i) line += ' ';
    line += std::to_string(lengths[i]);
  }
  std::printf("%s\n", line.c_str());
  const double mb = static_cast<double>(content.size()) / 1e6;
  std::printf("cut %.0f MB/s, chunk_source %.0f MB/s (%zu bytes, %zu chunks)\n",
              cut_secs > 0 ? mb / cut_secs : 0.0, full_secs > 0 ? mb / full_secs : 0.0, content.size(),
              lengths.size());
  return 0;
}
