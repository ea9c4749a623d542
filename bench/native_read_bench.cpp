// A native file read of 1 GiB beside curl + zstd in the same run. nginx on
// loopback serves the read plan (one page, a static file) and the blob of
// zstd parts (ranged GETs); the SDK reads the file through
// ArtifactStorageClient::read_file (part downloads eight at a time,
// decompression and per-part BLAKE3 and SHA-256 checks on the blocking pool,
// the whole-file BLAKE3 check at the end). The peer fetches the same ranges
// with one curl process and pipes them into `zstd -d` (the parts are
// concatenated frames), checking nothing.
//
// Peak memory is the rise of the resident set's high-water mark during the
// read, less the file itself (the result has to be somewhere).
//
//   native_read_bench [MiB] [part KiB]      defaults: 1024 MiB, 4096 KiB parts

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/blake3.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/processes.hpp"

using namespace corvinthal;
using namespace corvinthal::artifact_storage;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// kB of a /proc/self/status line ("VmHWM:", "VmRSS:").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Text-like content that compresses about as well as source code.
std::string make_content(std::size_t n) {
  static const char* words[] = {"native ", "read ", "plan ", "part ", "zstd ", "blob ", "\n",
                                "0123456789 ", "{\"key\": ", "return ", "value; ", "    "};
  std::mt19937_64 rng(7);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const std::uint64_t r = rng();
    out += words[r % 12];
    if ((r >> 8) % 7 == 0) out += static_cast<char>('a' + (r >> 16) % 26);
  }
  out.resize(n);
  return out;
}

std::string blake3_content_id(std::string_view bytes) {
  blake3::Hasher h;
  h.update(kBlake3ContentPrefix);
  h.update_parallel(bytes);
  return h.finalize_hex();
}

struct StoredPart {
  std::string frame;
  std::string part_json;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t part_size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096) << 10;
  const auto nginx = cvt_test::find_program("nginx");
  const auto zstd_cli = cvt_test::find_program("zstd");
  const auto curl_cli = cvt_test::find_program("curl");
  if (!nginx || !zstd_cli || !curl_cli) {
    std::puts("nginx, zstd and curl are needed (scripts/lib/setup.sh installs them)");
    return 0;
  }
  const std::string scratch = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  const auto dir = std::filesystem::path(scratch) / fmt::format("cvt-read-bench-{}", ::getpid());
  const auto www = dir / "www";
  const auto plan_dir = www / "project/p/repos/fs/fs/read-plan";
  std::filesystem::create_directories(plan_dir);
  const int port = cvt_test::free_port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // The file, its parts and the plan.
  auto t0 = Clock::now();
  std::string content = make_content(mib << 20);
  const std::size_t count = (content.size() + part_size - 1) / part_size;
  std::vector<StoredPart> parts(count);
  {
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < 3; ++w)
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < count; i += 3) {
          std::string_view piece = std::string_view(content).substr(i * part_size, part_size);
          std::string& frame = parts[i].frame;
          frame.resize(ZSTD_compressBound(piece.size()));
          frame.resize(ZSTD_compress(frame.data(), frame.size(), piece.data(), piece.size(), 3));
          parts[i].part_json = fmt::format(
              R"("stored_len":{},"logical_len":{},"compression":"zstd","content_id":"{}","hash_algorithm":"blake3","stored_checksum_sha256":"{}","url":"{}/blob.zst?X-Signature=bench")",
              frame.size(), piece.size(), blake3_content_id(piece), digest::hex_lower(digest::Sha256::of(frame)), base);
        }
      });
    for (auto& t : workers) t.join();
  }
  std::string plan = R"({"parts":[)";
  std::string curl_config;
  std::uint64_t offset = 0;
  {
    std::ofstream blob(www / "blob.zst", std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) {
      blob.write(parts[i].frame.data(), static_cast<std::streamsize>(parts[i].frame.size()));
      plan += fmt::format(R"({}{{"offset":{},{}}})", i ? "," : "", offset, parts[i].part_json);
      curl_config += fmt::format("url = \"{}/blob.zst\"\nrange = {}-{}\noutput = \"/dev/stdout\"\n", base, offset,
                                 offset + parts[i].frame.size() - 1);
      offset += parts[i].frame.size();
    }
  }
  plan += fmt::format(R"(],"logical_len":{},"content_id":"{}","hash_algorithm":"blake3"}})", content.size(),
                      blake3_content_id(content));
  cvt_test::write_file((plan_dir / "big.bin").string(), plan);
  cvt_test::write_file((dir / "curl.cfg").string(), curl_config);
  const std::size_t file_size = content.size();
  const std::uint64_t stored_size = offset;
  parts.clear();
  parts.shrink_to_fit();
  std::string().swap(content);
  fmt::print("{} MiB in {} parts of {} KiB, {:.0f} MiB stored (prepared in {:.1f} s)\n", mib, count, part_size >> 10,
             double(stored_size) / (1 << 20), seconds_since(t0));

  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; keepalive_requests 100000; sendfile on;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << t << "_temp_path " << (dir / t).string() << ";\n";
    conf << "server { listen 127.0.0.1:" << port << "; root " << www.string()
         << "; default_type application/octet-stream; } }\n";
  }
  cvt_test::Child server;
  try {
    server = cvt_test::Child::spawn({*nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  } catch (const std::exception&) {
    std::puts("could not start nginx");
    return 1;
  }
  cvt_test::wait_for_port(port);

  // A token from the environment: nothing to mint, and nginx asks for none.
  ::setenv("CORVINTHAL_GIT_TOKEN", "bench", 1);
  auto client = ArtifactStorageClient::create(base, std::nullopt).value();
  auto sdk_read = [&] { return runtime::block_on(client.read_file("p", "fs", "big.bin", "", std::nullopt)); };
  auto peer_read = [&] {
    return cvt_test::run_shell(fmt::format("'{}' -s --fail -K '{}' | '{}' -q -d -c > /dev/null", *curl_cli,
                                           (dir / "curl.cfg").string(), *zstd_cli));
  };

  // Warm both (nginx's page cache, the connection pool), then best of three.
  if (auto warm = sdk_read(); !warm || warm->size() != file_size) {
    fmt::print("the SDK read failed: {}\n", warm ? "wrong size" : warm.error().display());
    return 1;
  }
  if (!peer_read()) {
    std::puts("the curl | zstd -d peer failed");
    return 1;
  }
  double sdk_best = 1e9, peer_best = 1e9;
  long peak_kb = 0;
  for (int run = 0; run < 3; ++run) {
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
      const long before_kb = status_kb("VmRSS:");
      auto t = Clock::now();
      auto got = sdk_read();
      sdk_best = std::min(sdk_best, seconds_since(t));
      if (!got) {
        fmt::print("the SDK read failed: {}\n", got.error().display());
        return 1;
      }
      peak_kb = std::max(peak_kb, status_kb("VmHWM:") - before_kb);
    }
    auto t = Clock::now();
    peer_read();
    peer_best = std::min(peer_best, seconds_since(t));
  }
  const double gib = double(file_size) / (1 << 30);
  fmt::print("read_file:         {:.2f} GiB/s ({:.3f} s, every part and the whole file verified)\n", gib / sdk_best,
             sdk_best);
  fmt::print("curl | zstd -d:    {:.2f} GiB/s ({:.3f} s, nothing verified)\n", gib / peer_best, peer_best);
  fmt::print("ratio (read_file / peer): {:.2f}\n", peer_best / sdk_best);
  const double overhead_mib = (double(peak_kb) * 1024 - double(file_size)) / (1 << 20);
  fmt::print("peak memory above the {} MiB result: {:.0f} MiB (a window is {} parts: {:.0f} MiB of file bytes)\n", mib,
             overhead_mib, kPartDownloadWindow, double(kPartDownloadWindow * part_size) / (1 << 20));

  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
