// BLAKE3 throughput beside b3sum in the same run, on 1 GiB of random bytes in
// a file on tmpfs (/dev/shm), so every side reads memory, not a disk:
//
//   one core:  Hasher::update           vs  b3sum --num-threads 1
//   all cores: Hasher::update_parallel  vs  b3sum
//
// Ours is timed twice: on a resident mapping (the bytes already in memory,
// as when a read verifies downloaded parts) and on a mapping made afresh for
// each run, which pays the page faults that b3sum pays on its own mapping.
// Each figure is the best of several runs, taken in turns, to keep other load
// on the machine out of the comparison.
//
//   blake3_bench [MiB] [runs]      defaults: 1024 MiB, 5 runs

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/blake3.hpp"
#include "support/process.hpp"
#include "support/processes.hpp"

using namespace corvinthal;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string scratch_dir() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

bool write_random_file(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> buf(1 << 17);
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes;) {
    for (auto& w : buf) w = rng();
    const std::size_t n = std::min(bytes - done, buf.size() * sizeof buf[0]);
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  return ::close(fd) == 0 && ok;
}

std::span<const std::uint8_t> map_file(const std::string& path, std::size_t bytes, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | flags, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return {static_cast<const std::uint8_t*>(map), bytes};
}

double time_ours(std::span<const std::uint8_t> data, bool parallel, std::string& hex) {
  const auto t0 = Clock::now();
  blake3::Hasher h;
  parallel ? h.update_parallel(data) : h.update(data);
  hex = h.finalize_hex();
  return seconds_since(t0);
}

// Maps the file afresh, hashes it and unmaps it, all timed.
double time_ours_mapped(const std::string& path, std::size_t bytes, bool parallel, std::string& hex) {
  const auto t0 = Clock::now();
  const auto data = map_file(path, bytes, 0);
  time_ours(data, parallel, hex);
  ::munmap(const_cast<std::uint8_t*>(data.data()), bytes);
  return seconds_since(t0);
}

double time_b3sum(const std::vector<std::string>& argv, std::string& hex) {
  const auto t0 = Clock::now();
  const auto run = cvt_test::run_process(argv);
  const double s = seconds_since(t0);
  if (run.exit_code != 0) {
    std::fprintf(stderr, "b3sum failed: %s\n", run.err.c_str());
    std::exit(1);
  }
  hex = run.out.substr(0, run.out.find_first_of(" \n"));
  return s;
}

const char* simd_name(blake3::Simd s) {
  switch (s) {
    case blake3::Simd::Avx512: return "avx512";
    case blake3::Simd::Avx2: return "avx2";
    case blake3::Simd::Sse41: return "sse4.1";
    default: return "portable";
  }
}

struct Row {
  const char* label;
  bool parallel;
  std::vector<std::string> b3sum;
  double resident = std::numeric_limits<double>::infinity();
  double mapped = std::numeric_limits<double>::infinity();
  double peer = std::numeric_limits<double>::infinity();
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t bytes = mib << 20;
  if (!cvt_test::find_program("b3sum")) {
    std::fprintf(stderr, "b3sum is not installed (scripts/lib/setup.sh installs it)\n");
    return 1;
  }
  const std::string path = scratch_dir() + fmt::format("/blake3-bench-{}.bin", ::getpid());
  if (!write_random_file(path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ::unlink(path.c_str());
    return 1;
  }
  auto& rt = runtime::Runtime::get();

  const auto resident = map_file(path, bytes, MAP_POPULATE);

  std::vector<Row> rows;
  rows.push_back({"one core", false, {"b3sum", "--num-threads", "1", path}});
  rows.push_back({"all cores", true, {"b3sum", path}});

  bool agree = true;
  for (int r = 0; r < runs; ++r) {
    for (auto& row : rows) {
      std::string a, b, c;
      row.resident = std::min(row.resident, time_ours(resident, row.parallel, a));
      row.mapped = std::min(row.mapped, time_ours_mapped(path, bytes, row.parallel, b));
      row.peer = std::min(row.peer, time_b3sum(row.b3sum, c));
      if (a != c || b != c) {
        std::fprintf(stderr, "%s: digests differ: ours %s and %s, b3sum %s\n", row.label, a.c_str(), b.c_str(),
                     c.c_str());
        agree = false;
      }
    }
  }
  ::munmap(const_cast<std::uint8_t*>(resident.data()), bytes);
  ::unlink(path.c_str());

  fmt::print("BLAKE3 over {} MiB on tmpfs, best of {} runs; SIMD level {}, {} parallel threads\n", mib, runs,
             simd_name(blake3::best_simd()), rt.parallel_threads());
  fmt::print("{:<10} {:>14} {:>14} {:>12}   {:>22} {:>20}\n", "GiB/s", "ours resident", "ours mapped",
             "b3sum", "ours resident / b3sum", "ours mapped / b3sum");
  const double gib = static_cast<double>(bytes) / (1 << 30);
  for (const auto& row : rows)
    fmt::print("{:<10} {:>14.2f} {:>14.2f} {:>12.2f}   {:>22.2f} {:>20.2f}\n", row.label, gib / row.resident,
               gib / row.mapped, gib / row.peer, row.peer / row.resident, row.peer / row.mapped);
  return agree ? 0 : 1;
}
