#include "sdk/artifact_storage/ingest/push_chunking.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/hash_hex.hpp"
#include "sdk/artifact_storage/ingest/push_plan.hpp"
#include "sdk/core/async/in_flight.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kChunkingEventEvery = std::chrono::milliseconds(100);

// A run hands consecutive small sources to one blocking task: at most this
// many, and no more bytes than this, so that mid-sized files still spread
// over the tasks.
constexpr std::size_t kRunFiles = 64;
constexpr std::uint64_t kRunBytes = 1u << 20;

// The session's chunk sizes and the whole-hashing threshold, copied into
// every chunking task.
struct ChunkLimits {
  std::uint64_t cdc_min = 0;
  std::uint64_t cdc_avg = 0;
  std::uint64_t cdc_max = 0;
  std::uint64_t small_file_max = 0;

  bool hashed_whole(std::uint64_t size) const { return small_file_max != 0 && size < small_file_max; }
};

SdkResult<std::uint64_t> stat_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(SdkError::io(IoError::from_errno(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

// Blocking: the source's size decides whether it is hashed whole, and a
// source resumed after known chunks starts over when those cannot be its
// beginning; then it is read once.
SdkResult<ChunkedSource> prepare_and_chunk(PushSource src, ChunkLimits limits) {
  ChunkTask task;
  task.path = std::move(src.path);
  task.mode = src.mode;
  task.cdc_min_bytes = limits.cdc_min;
  task.cdc_avg_bytes = limits.cdc_avg;
  task.cdc_max_bytes = limits.cdc_max;
  if (auto* p = std::get_if<source::Path>(&src.kind)) {
    CVT_TRY_ASSIGN(std::uint64_t size, stat_size(p->path));
    task.whole = limits.hashed_whole(size);
  } else if (auto* b = std::get_if<source::Bytes>(&src.kind)) {
    task.whole = limits.hashed_whole(b->bytes.size());
  } else if (auto* r = std::get_if<source::PathWithChunks>(&src.kind)) {
    CVT_TRY_ASSIGN(std::uint64_t size, stat_size(r->path));
    std::uint64_t known = 0;
    for (const Chunk& c : r->chunks) known += c.length;
    task.whole = limits.hashed_whole(size);
    if (task.whole || r->chunks.empty() || known > size) src.kind = source::Path{std::move(r->path)};
  }
  task.kind = std::move(src.kind);
  return chunk_source(std::move(task));
}

// What a deletion or a known object plans without reading anything.
SdkResult<ChunkedSource> plan_without_bytes(PushSource& src) {
  ChunkedSource out;
  out.path = std::move(src.path);
  out.mode = src.mode;
  if (src.delete_) {
    out.deleted = true;
  } else {
    std::string oid = std::get<source::KnownOid>(src.kind).oid;
    for (char& c : oid)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_hex40(oid, true))
      return fail(SdkError::client(fmt::format("known oid for {} is not a 40-hex git oid: {}",
                                               json::debug_quote(out.path), json::debug_quote(oid))));
    out.known_oid = true;
    out.blob_oid = std::move(oid);
  }
  out.kind = std::move(src.kind);
  return out;
}

bool reads_nothing(const PushSource& src) {
  return src.delete_ || std::holds_alternative<source::KnownOid>(src.kind);
}

// The size a run counts a source by. A file that cannot be examined counts
// as large: it goes alone, and its own task reports why it cannot be read.
std::uint64_t run_size(const PushSource& src) {
  if (auto* b = std::get_if<source::Bytes>(&src.kind)) return b->bytes.size();
  const std::filesystem::path* path = nullptr;
  if (auto* p = std::get_if<source::Path>(&src.kind)) path = &p->path;
  if (auto* r = std::get_if<source::PathWithChunks>(&src.kind)) path = &r->path;
  struct stat st {};
  if (path == nullptr || ::stat(path->c_str(), &st) != 0) return kRunBytes;
  return static_cast<std::uint64_t>(st.st_size);
}

// The sources of one task, chunked in order; `first` is the index of the
// first of them.
struct RunDone {
  std::size_t first = 0;
  std::vector<ChunkedSource> files;
};

asio::awaitable<SdkResult<RunDone>> chunk_run(std::size_t first, std::vector<PushSource> run, ChunkLimits limits) {
  try {
    // Named first: g++ 12 destroys an owning temporary made inside
    // co_await twice.
    auto work = [run = std::move(run), limits]() mutable -> SdkResult<std::vector<ChunkedSource>> {
      std::vector<ChunkedSource> out;
      out.reserve(run.size());
      for (PushSource& src : run) {
        CVT_TRY_ASSIGN(ChunkedSource done, prepare_and_chunk(std::move(src), limits));
        out.push_back(std::move(done));
      }
      return out;
    };
    auto chunked = co_await runtime::run_blocking(std::move(work));
    CVT_CO_TRY_ASSIGN(std::vector<ChunkedSource> out, std::move(chunked));
    co_return RunDone{first, std::move(out)};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(SdkError::client(fmt::format("chunking task failed: {}", e.what())));
  } catch (const std::exception& e) {
    co_return fail(SdkError::client(fmt::format("chunking task failed: {}", e.what())));
  }
}

}  // namespace

asio::awaitable<SdkResult<std::vector<ChunkedSource>>> chunk_sources(std::vector<PushSource> sources,
                                                                     const IngestSessionWire& wire,
                                                                     const ProgressCallback& progress) {
  const ChunkLimits limits{wire.cdc_min_bytes, wire.cdc_avg_bytes, wire.cdc_max_bytes, wire.small_file_max_bytes};
  const std::size_t n = sources.size();
  std::vector<ChunkedSource> planned(n);
  progress::Chunking status{0, n, 0};
  Clock::time_point last_event = Clock::now();
  auto finished = [&](std::size_t index, ChunkedSource done) {
    ++status.sources_done;
    status.bytes += content_size(done);
    planned[index] = std::move(done);
    if (Clock::now() - last_event >= kChunkingEventEvery) {
      report_progress(progress, status);
      last_event = Clock::now();
    }
  };
  auto take = [&](RunDone done) {
    for (std::size_t k = 0; k < done.files.size(); ++k) finished(done.first + k, std::move(done.files[k]));
  };
  InFlightSet<RunDone> set(chunk_task_limit());
  for (std::size_t i = 0; i < n;) {
    if (reads_nothing(sources[i])) {
      CVT_CO_TRY_ASSIGN(ChunkedSource done, plan_without_bytes(sources[i]));
      finished(i, std::move(done));
      ++i;
      continue;
    }
    // A run of small sources, or one source of any size.
    const std::size_t first = i;
    std::vector<PushSource> run;
    for (std::uint64_t bytes = 0; i < n && run.size() < kRunFiles && !reads_nothing(sources[i]);) {
      const std::uint64_t size = run_size(sources[i]);
      if (!run.empty() && bytes + size > kRunBytes) break;
      bytes += size;
      run.push_back(std::move(sources[i++]));
      if (bytes >= kRunBytes) break;
    }
    CVT_CO_TRY(co_await set.make_room(take));
    set.start(chunk_run(first, std::move(run), limits));
  }
  CVT_CO_TRY(co_await set.drain(take));
  co_return planned;
}

}  // namespace corvinthal::artifact_storage::ingest
