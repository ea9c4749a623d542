// Publishing 1 GiB of new content to a native file system on loopback,
// beside peers measured in the same run.
//
// The fake storage service hands out signed URLs on a local nginx that
// stores every PUT as a file (tests/cpp/support/object_sink.hpp); at publish
// the fake checks each stored part's size and SHA-256 against its blob id,
// so a publication only counts when its parts arrived byte-exact.
//
// Printed, for 1 GiB in memory and for a 1 GiB local file:
//   the preparation (cutting and hashing) vs sha256sum over the same bytes:
//     on all cores over the part files for in-memory content (hashed in
//     parallel), one process over the file for a local file (whose parts are
//     hashed one after another);
//   the whole publication vs that preparation plus a raw libcurl upload of
//     the same parts to the same nginx: one multi handle, eight PUTs in
//     flight like the publication, the same headers, bodies from memory
//     (in-memory content) or read with pread straight into curl's buffer
//     (local file) -- the transfers the SDK makes, without the SDK;
//   the SDK's part uploads alone against that raw upload;
//   the growth of peak resident memory during the publication. From a file
//     it holds the 1 MiB reads in flight and what the allocator keeps of
//     them for its threads; it does not grow with the content.
// Every figure is the best of five runs.
//
//   publication_bench [memory|file]   both roads, or one

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sdk/artifact_storage/publication.hpp"
#include "sdk/artifact_storage/upload_leases.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/json/json.hpp"
#include "support/fake_platform.hpp"
#include "support/object_sink.hpp"
#include "support/processes.hpp"

using namespace corvinthal;
using namespace corvinthal::artifact_storage;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kPart = kNativePartSize;
constexpr int kRuns = 5;
constexpr long kInFlight = 8;
// nginx's workers: enough that the sink does not set the pace for either side.
constexpr int kSinkWorkers = 4;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(std::uint64_t bytes) { return double(bytes) / (1 << 20); }

Clock::duration timed(const std::function<void()>& work) {
  const auto t0 = Clock::now();
  work();
  return Clock::now() - t0;
}

std::uint64_t status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(status, line))
    if (line.compare(0, n, name) == 0) return std::stoull(line.substr(n)) * 1024;
  return 0;
}

// Peak resident memory from now on: the kernel's high-water mark is set
// back to the current resident size, so an earlier peak (the content being
// generated) cannot hide the publication's.
struct PeakMemory {
  std::uint64_t start;
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start = status_field("VmRSS:");
  }
  std::uint64_t growth() const {
    const std::uint64_t peak = status_field("VmHWM:");
    return peak > start ? peak - start : 0;
  }
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void empty_directory(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
}

// One part as the raw peer sends it: from memory, or read from a file.
struct PeerPart {
  std::string blob_id;
  std::string_view bytes;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
};

size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

size_t read_part(char* buf, size_t size, size_t n, void* userp) {
  auto* p = static_cast<PeerPart*>(userp);
  const std::size_t want = std::min<std::uint64_t>(size * n, p->length - p->sent);
  const ssize_t got = ::pread(p->fd, buf, want, static_cast<off_t>(p->offset + p->sent));
  if (got < 0) return CURL_READFUNC_ABORT;
  p->sent += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

// PUTs every part to the sink's peer directory with plain libcurl, at most
// eight at a time over at most eight connections. Exits when one fails:
// a peer that did not send its bytes would make any ratio meaningless.
Clock::duration curl_upload(const std::string& base, std::vector<PeerPart> parts) {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, kInFlight);
  std::vector<CURL*> handles;
  std::vector<curl_slist*> lists;
  std::vector<std::string> urls;
  urls.reserve(parts.size());
  const auto start = Clock::now();
  for (PeerPart& p : parts) {
    CURL* e = curl_easy_init();
    const std::string checksum = base64::encode(digest::decode_hex(p.blob_id).value());
    urls.push_back(fmt::format("{}/peer-sink/{}?checksum_sha256={}", base, p.blob_id, checksum));
    curl_easy_setopt(e, CURLOPT_URL, urls.back().c_str());
    if (p.fd < 0) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, p.bytes.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.bytes.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_part);
      curl_easy_setopt(e, CURLOPT_READDATA, &p);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_slist* h = curl_slist_append(nullptr, "Expect:");
    h = curl_slist_append(h, ("x-amz-checksum-sha256: " + checksum).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    lists.push_back(h);
    curl_multi_add_handle(m, e);
    handles.push_back(e);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(m, &running);
    if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  const auto took = Clock::now() - start;
  for (CURL* e : handles) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 201 && status != 204) {
      fmt::print("raw upload failed with status {}\n", status);
      std::exit(1);
    }
    curl_multi_remove_handle(m, e);
    curl_easy_cleanup(e);
  }
  for (curl_slist* h : lists) curl_slist_free_all(h);
  curl_multi_cleanup(m);
  return took;
}

// The same PUTs made by the SDK's upload road alone (upload_direct_parts).
std::vector<DirectPartUpload> sdk_parts(const std::string& base, const PreparedNativePublication& prepared) {
  std::vector<DirectPartUpload> out;
  for (const auto& [blob_id, source] : prepared.parts) {
    const std::string checksum = base64::encode(digest::decode_hex(blob_id).value());
    out.push_back({blob_id, fmt::format("{}/peer-sink/{}?checksum_sha256={}", base, blob_id, checksum), checksum,
                   part_length(source), source});
  }
  return out;
}

std::vector<PeerPart> peer_parts(const PreparedNativePublication& prepared, int fd) {
  std::vector<PeerPart> out;
  for (const auto& [blob_id, source] : prepared.parts) {
    PeerPart p;
    p.blob_id = blob_id;
    if (const auto* bytes = std::get_if<SharedBytes>(&source)) {
      p.bytes = bytes->view();
    } else {
      const auto& file = std::get<NativeFilePart>(source);
      p.fd = fd;
      p.offset = file.offset;
      p.length = file.length;
    }
    out.push_back(p);
  }
  return out;
}

// The fake storage service, forgetting every part it holds, so that each
// run uploads everything again; and the sink's files of the last run.
struct Storage {
  cvt_test::FakePlatform& fake;
  const cvt_test::ObjectSink& sink;

  void reset() const {
    fake.reset();
    post("repos", R"({"project":"bench","name":"fs","kind":"filesystem"})");
    post("config", R"({"static_tokens":[{"token":"bench-token","project":"bench"}]})");
    post("publication", sink.fake_settings());
    empty_directory(sink.object_dir());
    empty_directory(sink.peer_dir());
  }
  void post(const std::string& what, const std::string& body) const {
    const auto r = cvt_test::plain_request("POST", fake.url() + "/__fake__/storage/" + what, body);
    if (r.status != 200) {
      fmt::print("fake storage {}: {}\n", what, r.body);
      std::exit(1);
    }
  }
  json::Value state() const {
    return json::parse(cvt_test::plain_request("GET", fake.url() + "/__fake__/storage/publication/bench/fs").body)
        .value();
  }
};

// The best of each figure over the runs; the runs interleave the four
// measurements so that a change of load on the machine falls on all of them.
struct Road {
  std::string name;
  std::string peer_hash_label;
  Clock::duration prepare = Clock::duration::max();
  Clock::duration peer_hash = Clock::duration::max();
  Clock::duration raw_upload = Clock::duration::max();
  Clock::duration sdk_upload = Clock::duration::max();
  Clock::duration whole = Clock::duration::max();
  double sink_check_secs = 0;     // in the best whole publication
  std::uint64_t memory_growth = 0;  // the largest of the runs
};

void report(const Road& r) {
  const double gib = double(kTotal) / double(1 << 30);
  fmt::print("{}:\n", r.name);
  fmt::print("  preparation (hashing) {:.3f} s ({:.2f} GiB/s); {} {:.3f} s; speed ratio {:.2f} (goal >= 0.8)\n",
             secs(r.prepare), gib / secs(r.prepare), r.peer_hash_label, secs(r.peer_hash),
             secs(r.peer_hash) / secs(r.prepare));
  // The fake hashes a part once it has landed whole; object storage checks
  // the bytes as they arrive, so its publish does not wait for the last ones.
  const double base = secs(r.prepare) + secs(r.raw_upload);
  fmt::print("  whole publication {:.3f} s, of which waiting at publish for the fake's check of the last parts "
             "{:.3f} s; preparation + raw libcurl upload {:.3f} + {:.3f} = {:.3f} s; ratio {:.2f} (goal <= 1.5), "
             "{:.2f} without that wait\n",
             secs(r.whole), r.sink_check_secs, secs(r.prepare), secs(r.raw_upload), base, secs(r.whole) / base,
             (secs(r.whole) - r.sink_check_secs) / base);
  fmt::print("  the part uploads alone (upload_direct_parts) {:.3f} s vs raw libcurl {:.3f} s; ratio {:.2f}\n",
             secs(r.sdk_upload), secs(r.raw_upload), secs(r.sdk_upload) / secs(r.raw_upload));
  fmt::print("  peak memory growth during the publication {:.1f} MiB\n", mib(r.memory_growth));
}

// Each run: one publication on a fake that holds none of the parts, which
// must land whole, every byte checked by the fake; then the preparation
// alone, the peers, and the SDK's part uploads alone. The publication comes
// first so that the first run measures its memory with nothing of the SDK's
// uploads left in the allocator's caches.
struct Bench {
  const cvt_test::ObjectSink& sink;
  const Storage& storage;
  ArtifactStorageClient& client;
  const GitCredential& credential;
  cvt_test::TempDir dir;
  int op = 0;

  void measure(Road& road, const std::function<NativePublicationSources()>& sources, const std::string& path,
               const std::string& peer_hash_command, int fd) {
    for (int i = 0; i < kRuns; ++i) {
      storage.reset();
      NativePublicationSources s = sources();
      PeakMemory memory;
      const auto t0 = Clock::now();
      auto r = runtime::block_on(client.publish_filesystem_changes(
          NativePublication{"bench", "fs", credential, std::move(s), "bench", fmt::format("op-{}", op++)}));
      const auto took = Clock::now() - t0;
      road.memory_growth = std::max(road.memory_growth, memory.growth());
      if (!r) {
        fmt::print("publication failed: {}\n", r.error().display());
        std::exit(1);
      }
      const json::Value state = storage.state();
      const json::Value* size = state.find("files")->find(path);
      if (!size || size->as_f64() != double(kTotal)) {
        fmt::print("the fake does not hold {} with {} bytes: {}\n", path, kTotal, json::write(state));
        std::exit(1);
      }
      if (took < road.whole) {
        road.whole = took;
        road.sink_check_secs = state.find("sink_check_secs")->as_f64();
      }

      PreparedNativePublication plan;
      road.prepare = std::min(road.prepare, timed([&] { plan = prepare_native_publication(sources()).value(); }));
      road.peer_hash = std::min(road.peer_hash, timed([&] { cvt_test::run_shell(peer_hash_command); }));
      empty_directory(sink.peer_dir());
      road.raw_upload = std::min(road.raw_upload, curl_upload(sink.url(), peer_parts(plan, fd)));
      empty_directory(sink.peer_dir());
      road.sdk_upload = std::min(road.sdk_upload, timed([&] {
        auto sent = runtime::block_on(client.upload_direct_parts(sdk_parts(sink.url(), plan)));
        if (!sent) {
          fmt::print("part uploads failed: {}\n", sent.error().display());
          std::exit(1);
        }
      }));
    }
  }

  Road from_file() {
    const std::string file = dir.file("content.bin");
    {
      std::ofstream out(file, std::ios::binary);
      for (std::size_t i = 0; i < kTotal / kPart; ++i) {
        const std::string part = random_bytes(kPart, 1000 + i);
        out.write(part.data(), static_cast<std::streamsize>(part.size()));
      }
    }
    auto sources = [&] {
      NativePublicationSources s;
      s.file_writes.push_back({"from-file.bin", file});
      return s;
    };
    Road road;
    road.name = "1 GiB from a local file";
    road.peer_hash_label = "sha256sum (one process, as a file's parts are hashed in order)";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    {
      // Warm: the page cache, nginx, and the connections of both sides.
      const auto plan = prepare_native_publication(sources()).value();
      (void)curl_upload(sink.url(), peer_parts(plan, fd));
    }
    measure(road, sources, "from-file.bin", fmt::format("sha256sum {} > /dev/null", file), fd);
    ::close(fd);
    return road;
  }

  Road in_memory() {
    const SharedBytes content = SharedBytes::of(random_bytes(kTotal, 7));
    auto sources = [&] {
      NativePublicationSources s;
      s.writes.push_back({"in-memory.bin", content});
      return s;
    };
    // sha256sum on all cores, one process per part file (in the page cache:
    // the reads cost what our in-memory slices do not).
    for (std::size_t i = 0; i < kTotal / kPart; ++i) {
      const auto part = content.slice(i * kPart, kPart).view();
      std::ofstream(dir.file(fmt::format("part-{:02}", i)), std::ios::binary)
          .write(part.data(), static_cast<std::streamsize>(part.size()));
    }
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::string peer_cmd =
        fmt::format("cd {} && ls part-* | xargs -P {} -n 1 sha256sum > /dev/null", dir.path(), cores);
    cvt_test::run_shell(peer_cmd);
    Road road;
    road.name = "1 GiB in memory";
    road.peer_hash_label = fmt::format("sha256sum on {} cores over the part files", cores);
    measure(road, sources, "in-memory.bin", peer_cmd, -1);
    return road;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // The fake lives to the end of the process and leaves its directory in
  // the ordinary place.
  cvt_test::FakePlatform& fake = cvt_test::FakePlatform::shared();
  // The sink's store and the content in memory where the system has a
  // tmpfs: 3 GiB reach the sink in each run, and the disk's writeback would
  // throttle whichever side writes after the other.
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  auto sink = cvt_test::ObjectSink::start(kSinkWorkers);
  if (!sink) {
    std::puts("nginx not found: install nginx-light (scripts/lib/setup.sh) to run this benchmark");
    return 0;
  }
  const Storage storage{fake, *sink};
  storage.reset();
  ::setenv("CORVINTHAL_GIT_TOKEN", "bench-token", 1);
  auto client = ArtifactStorageClient::create(storage.fake.url(), std::nullopt).value();
  auto credential = runtime::block_on(client.repo_credential("bench", "fs")).value();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Bench bench{*sink, storage, client, credential, {}, 0};
  // The local file first, while nothing large is held in memory.
  std::optional<Road> from_file, in_memory;
  if (only != "memory") from_file = bench.from_file();
  if (only != "file") in_memory = bench.in_memory();
  fmt::print("publishing 1 GiB (16 parts of 64 MiB) to nginx through the fake storage service, best of {}:\n",
             kRuns);
  if (in_memory) report(*in_memory);
  if (from_file) report(*from_file);
  return 0;
}
