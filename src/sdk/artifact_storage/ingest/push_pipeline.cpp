#include "sdk/artifact_storage/ingest/push_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/hash_hex.hpp"
#include "sdk/artifact_storage/ingest/upload_frames.hpp"
#include "sdk/core/async/in_flight.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kChunkingEventEvery = std::chrono::milliseconds(100);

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

// What an operation in flight hands back to the push task.
struct ChunkDone {
  std::size_t first = 0;  // the index of files[0]
  std::vector<ChunkedSource> files;
};
struct UploadDone {
  bool batch = false;
  UploadCounts counts;
};
using Step = std::variant<ChunkDone, UploadDone>;

// Sources are handed to chunking in runs of consecutive small files: one
// blocking task per tiny file spends more on handing it over than on
// reading it. A run still reads one source at a time.
constexpr std::size_t kRunFiles = 64;
constexpr std::uint64_t kRunBytes = 1u << 20;

// The size a run counts a source by; unknown (a file that cannot be
// examined, whose chunking then fails on its own) counts as large.
std::uint64_t run_size(const PushSource& src) {
  if (auto* b = std::get_if<source::Bytes>(&src.kind)) return b->bytes.size();
  const std::filesystem::path* path = nullptr;
  if (auto* p = std::get_if<source::Path>(&src.kind)) path = &p->path;
  if (auto* r = std::get_if<source::PathWithChunks>(&src.kind)) path = &r->path;
  struct stat st {};
  if (path == nullptr || ::stat(path->c_str(), &st) != 0) return kRunBytes;
  return static_cast<std::uint64_t>(st.st_size);
}

asio::awaitable<SdkResult<Step>> chunk_step(std::size_t first, std::vector<PushSource> run, ChunkLimits limits) {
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
    co_return Step{ChunkDone{first, std::move(out)}};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(SdkError::client(fmt::format("chunking task failed: {}", e.what())));
  } catch (const std::exception& e) {
    co_return fail(SdkError::client(fmt::format("chunking task failed: {}", e.what())));
  }
}

asio::awaitable<SdkResult<Step>> upload_step(bool batch, asio::awaitable<SdkResult<UploadCounts>> upload) {
  CVT_CO_TRY_ASSIGN(UploadCounts counts, co_await std::move(upload));
  co_return Step{UploadDone{batch, counts}};
}

// The push task's side of the overlap. Everything here is touched by that
// task alone; the operations in flight own copies of what they need, and
// read only planned entries that were written before they started.
class Overlap {
 public:
  // Without a session, the sources are only chunked.
  Overlap(const IngestSession* session, const IngestSessionWire& wire, std::vector<PushSource> sources,
          const PushOptions& options)
      : session_(session),
        wire_(wire),
        options_(options),
        sources_(std::move(sources)),
        n_(sources_.size()),
        limits_{wire.cdc_min_bytes, wire.cdc_avg_bytes, wire.cdc_max_bytes, wire.small_file_max_bytes},
        chunk_limit_(chunk_task_limit()),
        per_query_(std::max<std::uint64_t>(wire.max_hashes_per_query, 1)),
        files_(std::make_shared<std::vector<ChunkedSource>>(n_)),
        done_(n_, false),
        planner_(n_, wire.small_file_max_bytes),
        cutter_(wire.max_batch_files),
        set_(chunk_limit_ + kWholeUploadsInFlight),
        chunking_status_{0, n_, 0},
        last_chunking_event_(Clock::now()) {
    // A known object on a service without "oid_files" fails the push once
    // everything is chunked; nothing is asked or sent before.
    const bool known = std::any_of(sources_.begin(), sources_.end(), [](const PushSource& s) {
      return !s.delete_ && std::holds_alternative<source::KnownOid>(s.kind);
    });
    hold_ = session_ == nullptr || (known && !wire.has_feature("oid_files"));
  }

  asio::awaitable<SdkResult<WholeFileOutcome>> run() {
    for (;;) {
      CVT_CO_TRY(start_chunking());
      CVT_CO_TRY(co_await advance());
      if (hold_ && frontier_ == n_ && session_ == nullptr) break;
      if (hold_ && frontier_ == n_)
        co_return fail(SdkError::client(
            "this artifact-storage server does not support known-oid file references (`oid_files` "
            "capability missing); re-push the content instead"));
      start_uploads();
      // Nothing in flight: every source is planned, asked about and sent.
      if (set_.empty()) break;
      SdkResult<Step> step = co_await set_.next();
      if (!step) {
        set_.cancel();
        co_return fail(std::move(step).error());
      }
      take(std::move(step).value());
    }
    co_return WholeFileOutcome{files_, std::move(missing_), planner_.take(), uploaded_};
  }

 private:
  // -- chunking -------------------------------------------------------------------

  SdkResult<void> start_chunking() {
    while (started_ < n_ && chunking_ < chunk_limit_) {
      const std::size_t first = started_;
      if (reads_nothing(sources_[first])) {
        ++started_;
        CVT_TRY_ASSIGN(ChunkedSource planned, plan_without_bytes(sources_[first]));
        finished(first, std::move(planned));
        continue;
      }
      // A run of small files, or one file of any size.
      std::vector<PushSource> run;
      for (std::uint64_t bytes = 0; started_ < n_ && run.size() < kRunFiles && !reads_nothing(sources_[started_]);) {
        const std::uint64_t size = run_size(sources_[started_]);
        if (!run.empty() && bytes + size > kRunBytes) break;
        bytes += size;
        run.push_back(std::move(sources_[started_++]));
        if (bytes >= kRunBytes) break;
      }
      set_.start(chunk_step(first, std::move(run), limits_));
      ++chunking_;
    }
    return {};
  }

  void finished(std::size_t index, ChunkedSource file) {
    ++chunking_status_.sources_done;
    chunking_status_.bytes += content_size(file);
    (*files_)[index] = std::move(file);
    done_[index] = true;
    if (Clock::now() - last_chunking_event_ >= kChunkingEventEvery) {
      report_progress(options_.progress, chunking_status_);
      last_chunking_event_ = Clock::now();
    }
  }

  void take(Step step) {
    if (auto* c = std::get_if<ChunkDone>(&step)) {
      --chunking_;
      for (std::size_t k = 0; k < c->files.size(); ++k) finished(c->first + k, std::move(c->files[k]));
      return;
    }
    const UploadDone& u = std::get<UploadDone>(step);
    --(u.batch ? batches_running_ : files_running_);
    uploaded_ += u.counts;
    if (missing_known_)
      report_progress(options_.progress, progress::Uploaded{uploaded_.chunks, uploaded_.bytes});
    else
      held_.push_back(uploaded_);
  }

  // -- planning, in source order ----------------------------------------------------

  // Files planned in order so far go to their route: a queried file waits
  // for the answers about its hashes, any other file is decided at once.
  // Full runs of hashes are asked as they gather; once every file is
  // planned, the rest are asked and the last batch is cut.
  asio::awaitable<SdkResult<void>> advance() {
    for (; frontier_ < n_ && done_[frontier_]; ++frontier_) route(frontier_);
    if (hold_) co_return SdkResult<void>{};
    while (pending_.size() - sent_ >= per_query_) CVT_CO_TRY(co_await ask());
    if (frontier_ < n_ || missing_known_) co_return SdkResult<void>{};

    if (options_.plan_callback && *options_.plan_callback) (*options_.plan_callback)(to_upload_record(*files_));
    std::uint64_t chunks = 0;
    for (const ChunkedSource& f : *files_) chunks += f.chunks.size();
    report_progress(options_.progress, progress::Chunked{n_, chunks, sum_chunk_sizes(*files_)});
    while (sent_ < pending_.size()) CVT_CO_TRY(co_await ask());
    close_batch();
    missing_known_ = true;
    report_progress(options_.progress, progress::MissingKnown{missing_.size(), pending_.size()});
    for (const UploadCounts& c : held_) report_progress(options_.progress, progress::Uploaded{c.chunks, c.bytes});
    held_.clear();
    co_return SdkResult<void>{};
  }

  void route(std::size_t i) {
    const ChunkedSource& f = (*files_)[i];
    if (!queried(f, wire_.small_file_max_bytes)) {
      if (planner_.consider(i, f, missing_)) upload_whole(i);
      return;
    }
    for (const Chunk& c : f.chunks)
      if (asked_.insert(c.hash).second) pending_.push_back(c.hash);
    awaiting_.emplace_back(i, pending_.size());
  }

  // One query of the next run of hashes; then every queried file whose
  // hashes are all answered is decided, in order.
  asio::awaitable<SdkResult<void>> ask() {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_query_, pending_.size() - sent_));
    std::vector<ChunkHash> run(pending_.begin() + static_cast<std::ptrdiff_t>(sent_),
                               pending_.begin() + static_cast<std::ptrdiff_t>(sent_ + n));
    std::sort(run.begin(), run.end());
    auto answered = co_await session_->query_missing(run);
    CVT_CO_TRY_ASSIGN(std::vector<ChunkHash> lacking, std::move(answered));
    missing_.insert(lacking.begin(), lacking.end());
    sent_ += n;
    for (; !awaiting_.empty() && awaiting_.front().second <= sent_; awaiting_.pop_front()) {
      const std::size_t i = awaiting_.front().first;
      if (planner_.consider(i, (*files_)[i], missing_)) upload_whole(i);
    }
    co_return SdkResult<void>{};
  }

  // -- whole-file uploads -----------------------------------------------------------

  void upload_whole(std::size_t i) {
    const ChunkedSource& f = (*files_)[i];
    const std::string& token = *planner_.plan().tokens[i];
    if (!(wire_.batching() && content_size(f) < wire_.small_file_max_bytes)) {
      bodies_.push_back(i);
      return;
    }
    const std::uint64_t size = batch_entry_size(token.size(), f.chunks);
    if (cutter_.closes_before(size)) close_batch();
    cutter_.add(size);
    open_batch_.push_back(BatchFile{i, token});
  }

  void close_batch() {
    cutter_.close();
    if (!open_batch_.empty()) batches_.push_back(std::exchange(open_batch_, {}));
  }

  // Batches and per-file bodies take turns, so that neither waits for the
  // other to run dry.
  void start_uploads() {
    if (hold_) return;
    while (batches_running_ + files_running_ < kWholeUploadsInFlight && (!batches_.empty() || !bodies_.empty())) {
      const bool batch = !batches_.empty() && (bodies_.empty() || batches_running_ <= files_running_);
      if (batch) {
        std::vector<BatchFile> files = std::move(batches_.front());
        batches_.pop_front();
        set_.start(upload_step(true, upload_file_batch(*session_, files_, std::move(files))));
        ++batches_running_;
      } else {
        const std::size_t i = bodies_.front();
        bodies_.pop_front();
        set_.start(upload_step(false, upload_file_chunks(*session_, files_, i, *planner_.plan().tokens[i],
                                                         options_.upload_body_limit)));
        ++files_running_;
      }
    }
  }

  const IngestSession* session_;
  const IngestSessionWire& wire_;
  const PushOptions& options_;
  std::vector<PushSource> sources_;
  const std::size_t n_;
  const ChunkLimits limits_;
  const std::size_t chunk_limit_;
  const std::uint64_t per_query_;
  bool hold_ = false;

  // Planned entries, written once each by this task before anything reads them.
  std::shared_ptr<std::vector<ChunkedSource>> files_;
  std::vector<bool> done_;
  std::size_t started_ = 0;   // sources handed to chunking
  std::size_t chunking_ = 0;  // chunking tasks (runs) in flight
  std::size_t frontier_ = 0;  // sources planned in order

  // Queries: every distinct queried hash, in the order files reached the
  // frontier; those before `sent_` are answered. A queried file waits until
  // the answers cover its last new hash.
  ChunkHashSet asked_;
  std::vector<ChunkHash> pending_;
  std::size_t sent_ = 0;
  std::deque<std::pair<std::size_t, std::size_t>> awaiting_;  // (file, hashes to be answered)
  ChunkHashSet missing_;

  WholeFilePlanner planner_;
  BatchCutter cutter_;
  std::vector<BatchFile> open_batch_;
  std::deque<std::vector<BatchFile>> batches_;
  std::deque<std::size_t> bodies_;
  std::size_t batches_running_ = 0;
  std::size_t files_running_ = 0;
  InFlightSet<Step> set_;

  UploadCounts uploaded_;
  std::vector<UploadCounts> held_;  // Uploaded events before MissingKnown
  bool missing_known_ = false;
  progress::Chunking chunking_status_;
  Clock::time_point last_chunking_event_;
};

}  // namespace

asio::awaitable<SdkResult<WholeFileOutcome>> chunk_query_and_upload_whole(const IngestSession& session,
                                                                          const IngestSessionWire& wire,
                                                                          std::vector<PushSource> sources,
                                                                          const PushOptions& options) {
  Overlap overlap(&session, wire, std::move(sources), options);
  co_return co_await overlap.run();
}

asio::awaitable<SdkResult<std::vector<ChunkedSource>>> chunk_sources_alone(const IngestSessionWire& wire,
                                                                           std::vector<PushSource> sources) {
  const PushOptions options;
  Overlap overlap(nullptr, wire, std::move(sources), options);
  auto chunked = co_await overlap.run();
  CVT_CO_TRY_ASSIGN(WholeFileOutcome out, std::move(chunked));
  co_return *out.files;
}

}  // namespace corvinthal::artifact_storage::ingest
