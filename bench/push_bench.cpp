// A push of a generated tree (many small files and a few large ones) to the
// fake storage service on loopback, beside the stages it is made of, each
// run alone on the same data in the same run: chunking and hashing every
// file, zstd packing of the large files' chunks, and sending the same
// number of bytes in bodies of the push's size, four at once, to the same
// server. Then the same tree pushed again, and once more after a few
// chunks of every large file changed (their chunks travel in packs).
//
//   push_bench [MiB]      (default 1024)
//
// The fake's commit job commits on its first long poll, so the figures
// hold no wait of the job's own. Prints the figures side by side with
// their ratios, when each stage of a push ended, and each push's peak
// resident memory beside its bound.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sdk/artifact_storage/ingest/chunk_reader.hpp"
#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/ingest_session.hpp"
#include "sdk/artifact_storage/ingest/push.hpp"
#include "sdk/artifact_storage/ingest/push_plan.hpp"
#include "sdk/artifact_storage/ingest/push_chunking.hpp"
#include "sdk/artifact_storage/ingest/push_worktree.hpp"
#include "sdk/artifact_storage/ingest/staged_pack.hpp"
#include "sdk/artifact_storage/ingest/uploads.hpp"
#include "sdk/artifact_storage/ingest/worktree_walk.hpp"
#include "sdk/core/async/in_flight.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"

using namespace corvinthal;
using namespace corvinthal::artifact_storage;
using namespace corvinthal::artifact_storage::ingest;
using Clock = std::chrono::steady_clock;

namespace {

// A figure of /proc/self/status ("VmHWM:", the peak, or "VmRSS:") in MB.
double status_mb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key)
    if (key == name) {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
  return 0;
}

// The peak so far forgotten, after the heap gave back what earlier stages
// freed: the next reading is the peak from here on.
void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(seed >> (8 * k + 3));
  }
  return out;
}

// 3/8 of the bytes in files of 1 to 16 KiB, the rest in 8 large files.
void generate(const cvt_test::TempDir& dir, std::uint64_t total) {
  std::uint64_t small = total * 3 / 8, at = 0;
  for (int i = 0; at < small; ++i) {
    const std::size_t n = 1024 + (i * 7919) % (15 * 1024);
    dir.write("small/d" + std::to_string(i % 64) + "/f" + std::to_string(i), noise(n, i));
    at += n;
  }
  for (int i = 0; i < 8; ++i) dir.write("large/big" + std::to_string(i) + ".bin", noise((total - small) / 8, 1000 + i));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  cvt_test::TempDir dir;
  generate(dir, mib << 20);
  std::vector<PushSource> sources;
  if (!walk_worktree(dir.path(), sources)) return 1;

  // The fake's commit job commits on its first long poll: the figures hold
  // no wait of the job's own.
  const std::string ingest_settings =
      R"({"small_file_max_bytes":16384,"max_batch_files":1000,"max_hashes_per_query":10000,"job_steps":1})";
  constexpr std::uint64_t kSmallFileMax = 16384, kCdcMax = 65536;
  cvt_test::FakePlatform fake;
  auto control = [&](const std::string& what, const std::string& body) {
    cvt_test::plain_request("POST", fake.url() + "/__fake__/storage/" + what, body);
  };
  control("repos", R"({"project":"fake-project","name":"r"})");
  control("ingest", ingest_settings);
  ClientConfig platform(fake.url());
  platform.api_key = "k";
  auto client = ArtifactStorageClient::create(fake.url(), ApiClient::create(platform).value()).value();
  auto credential = runtime::block_on(client.repo_credential("fake-project", "r")).value();

  // Stage alone: chunk and hash every file as the push does (small files
  // whole, a few to a task), as many at once.
  IngestSessionWire sizes;
  sizes.cdc_min_bytes = 4096;
  sizes.cdc_avg_bytes = 16384;
  sizes.cdc_max_bytes = kCdcMax;
  sizes.small_file_max_bytes = kSmallFileMax;
  auto t0 = Clock::now();
  std::uint64_t bytes = 0;
  std::vector<ChunkedSource> all;  // every file, for the checked upload stage
  {
    auto chunked = runtime::block_on(chunk_sources(sources, sizes, ProgressCallback{}));
    if (!chunked) return 1;
    all = std::move(*chunked);
  }
  const double chunk_s = since(t0);
  std::vector<ChunkedSource> cut;  // the large files, for the packing stage
  for (const ChunkedSource& s : all) {
    bytes += content_size(s);
    if (s.chunked) cut.push_back(s);
  }

  // Stage alone: the large files' chunks read and compressed into packs of
  // the push's size, one chunk at a time on one thread, as the push packs.
  t0 = Clock::now();
  std::uint64_t packed = 0;
  {
    PackBuilder builder(kWorktreeUploadBodyLimit);
    std::string scratch;
    for (const ChunkedSource& f : cut) {
      auto reader = ChunkReader::open(f.kind);
      if (!reader) return 1;
      for (const Chunk& c : f.chunks) {
        scratch.clear();
        if (!reader->read(c.length, scratch) || !builder.append(c.hash, scratch)) return 1;
        packed += c.length;
        if (builder.full()) (void)builder.take();
      }
    }
  }
  const double pack_s = since(t0);

  // Stage alone: the same number of bytes PUT in 48 MiB bodies, 4 at once,
  // to the same server, which only reads them: what the fake can take in at
  // all.
  fake.script(R"({"status":200,"method":"PUT","path":"/bench/sink","repeat":-1})");
  t0 = Clock::now();
  {
    auto body = std::make_shared<const std::string>(noise(kWorktreeUploadBodyLimit, 5));
    InFlightSet<void> set(kFileUploadsInFlight);
    auto run = [&]() -> asio::awaitable<SdkResult<void>> {
      for (std::uint64_t sent = 0; sent < bytes; sent += body->size()) {
        CVT_CO_TRY(co_await set.make_room([] {}));
        set.start([](ArtifactStorageClient c, std::string url,
                     std::shared_ptr<const std::string> b) -> asio::awaitable<SdkResult<void>> {
          RequestBuilder put(Method::Put, url, std::nullopt);
          put.shared_body(b);
          CVT_CO_TRY_ASSIGN(Response r, co_await c.send_once(std::move(put)));
          (void)co_await r.bytes();
          co_return SdkResult<void>{};
        }(client, fake.url() + "/bench/sink", body));
      }
      co_return co_await set.drain([] {});
    };
    if (!runtime::block_on(run())) return 1;
  }
  const double raw_upload_s = since(t0);

  // Stage alone, through the push's own route and the service's checks:
  // every chunk of the tree framed into 48 MiB chunk bodies, read from the
  // files as the push reads them, three at once, each frame checked by the
  // service against its hash.
  t0 = Clock::now();
  {
    auto wire = runtime::block_on(open_ingest_session(client, "fake-project", "r", credential));
    if (!wire) return 1;
    const IngestSession session{client, "fake-project", "r", credential, wire->session_id, {}};
    ChunkHashSet every;
    for (const ChunkedSource& f : all)
      for (const Chunk& c : f.chunks) every.insert(c.hash);
    UploadCounts counts;
    const ProgressCallback none;
    auto files = std::make_shared<const std::vector<ChunkedSource>>(std::move(all));
    auto sent = runtime::block_on(
        upload_missing_chunk_bodies(session, files, MissingUpload{every, counts, none, kWorktreeUploadBodyLimit}));
    if (!sent) {
      std::fprintf(stderr, "upload failed: %s\n", sent.error().display().c_str());
      return 1;
    }
  }
  const double upload_s = since(t0);
  fake.reset();
  control("repos", R"({"project":"fake-project","name":"r"})");
  control("ingest", ingest_settings);
  // The reset forgot every token: a new client, a new credential.
  client = ArtifactStorageClient::create(fake.url(), ApiClient::create(platform).value()).value();
  credential = runtime::block_on(client.repo_credential("fake-project", "r")).value();

  // One push, with the moments its stages ended.
  struct Run {
    double total = 0, chunked = 0, asked = 0, uploaded = 0, committed = 0, before_mb = 0, peak_mb = 0;
    PushResult result;
  };
  auto push_once = [&]() {
    std::vector<PushSource> copy = sources;
    Run out;
    PushOptions o;
    o.branch = "main";
    o.message = "bench";
    o.upload_body_limit = kWorktreeUploadBodyLimit;
    const auto t = Clock::now();
    o.progress = std::make_shared<std::function<void(const IngestProgress&)>>([&out, t](const IngestProgress& e) {
      if (std::holds_alternative<progress::Chunked>(e)) out.chunked = since(t);
      if (std::holds_alternative<progress::MissingKnown>(e)) out.asked = since(t);
      if (std::holds_alternative<progress::Uploaded>(e)) out.uploaded = since(t);
      if (std::holds_alternative<progress::Committing>(e)) out.committed = since(t);
    });
    reset_peak_rss();
    out.before_mb = status_mb("VmRSS:");
    auto r = runtime::block_on(push(client, "fake-project", "r", credential, std::move(copy), std::move(o)));
    out.total = since(t);
    out.peak_mb = status_mb("VmHWM:");
    if (!r) {
      std::fprintf(stderr, "push failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    out.result = std::move(*r);
    return out;
  };
  const Run first = push_once();
  const Run second = push_once();
  // A few chunks of every large file changed: those travel in packs.
  for (const ChunkedSource& f : cut) {
    std::fstream file(std::get<source::Path>(f.kind).path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(content_size(f));
    for (int k = 1; k <= 4; ++k) {
      file.seekp(size * k / 5);
      file << noise(4096, 77 + k);
    }
  }
  const Run edited = push_once();

  const double slowest = std::max(chunk_s, upload_s);
  const double mb = static_cast<double>(bytes) / 1e6;
  auto stages = [](const Run& r) {
    std::printf("      chunked %.2f s, missing chunks known %.2f s, last upload %.2f s, commit sent %.2f s, "
                "committed %.2f s;\n      %.0f of %.0f MB sent; peak resident memory %.0f MB, %.0f MB above the "
                "process's before the push\n",
                r.chunked, r.asked, r.uploaded, r.committed, r.total,
                static_cast<double>(r.result.bytes_uploaded) / 1e6, static_cast<double>(r.result.bytes_total) / 1e6,
                r.peak_mb, r.peak_mb - r.before_mb);
  };
  std::printf("push_bench: %zu files, %.1f MB (fake storage service on loopback)\n", sources.size(), mb);
  std::printf("  %-48s %7.2f s  %7.1f MB/s\n", "chunk + hash alone", chunk_s, mb / chunk_s);
  std::printf("  %-48s %7.2f s  %7.1f MB/s  (%.0f MB of large files; no pack in a first push)\n",
              "zstd packing alone", pack_s, static_cast<double>(packed) / 1e6 / pack_s,
              static_cast<double>(packed) / 1e6);
  std::printf("  %-48s %7.2f s  %7.1f MB/s\n", "upload alone (chunk bodies, checked, 3 at once)", upload_s,
              mb / upload_s);
  std::printf("  %-48s %7.2f s  %7.1f MB/s  (a sink that only reads)\n", "upload alone (raw 48 MiB PUTs, 4 at once)",
              raw_upload_s, mb / raw_upload_s);
  // The stages run one after another, so their sum is the floor a push
  // can reach; the slowest stage alone is the goal's yardstick.
  std::printf("  %-48s %7.2f s  %7.1f MB/s  = %.2fx the slowest stage (goal: 1.5x), %.2fx chunk + upload summed\n",
              "push", first.total, mb / first.total, first.total / slowest, first.total / (chunk_s + upload_s));
  stages(first);
  std::printf("  %-48s %7.2f s  = %.1f%% of the first (goal: 10%%); floor: chunk + hash alone = %.1f%%\n",
              "second push of the same tree", second.total, 100 * second.total / first.total,
              100 * chunk_s / first.total);
  stages(second);
  std::printf("  %-48s %7.2f s  = %.1f%% of the first\n", "push after 4 x 4 KiB changed per large file",
              edited.total, 100 * edited.total / first.total);
  stages(edited);
  std::printf("  memory bound of a push: %zu whole-file uploads x %.0f MiB bodies (then %zu packs in flight + 1 "
              "filling) + %zu chunk tasks x %.0f KiB\n",
              kFileUploadsInFlight, kWorktreeUploadBodyLimit / 1048576.0, kStagedPacksInFlight, chunk_task_limit(),
              kCdcMax / 1024.0);
  return 0;
}
