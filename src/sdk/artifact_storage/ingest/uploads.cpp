/*
 * Sends a push's content in three ways, each through a bounded InFlightSet whose make_room and
 * drain hand back finished results: a file's chunks framed into successive bodies that carry file
 * positions, small files packed into batch PUTs whose returned blob ids are checked, and the
 * chunks left in the missing set, walked by MissingChunkWalk and packed either into plain chunk
 * bodies or into staged packs. Reading and framing run on the blocking pool, in lambdas that hold
 * shared_ptr state, so a coroutine dropped mid-fill leaves nothing dangling.
 * upload_missing_staged_packs returns false before it moves the missing set, so that set is left
 * untouched when the service has no staging.
 */
#include "sdk/artifact_storage/ingest/uploads.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/chunk_reader.hpp"
#include "sdk/artifact_storage/ingest/staged_pack.hpp"
#include "sdk/artifact_storage/ingest/upload_frames.hpp"
#include "sdk/artifact_storage/json_body.hpp"
#include "sdk/core/async/in_flight.hpp"
#include "sdk/core/async/runtime.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

// The chunks of the sources, in order, that are still in the missing set:
// each one taken is removed from the set, and the chunks between are
// stepped over in their source without being read. A source is opened only
// when one of its chunks is taken. Blocking: runs on the blocking pool.
class MissingChunkWalk {
 public:
  // The walk owns the missing set its callers move in. Erasing from it as chunks are taken keeps a
  // hash that comes back later, in the same source or another, from being sent twice.
  MissingChunkWalk(SharedSources sources, ChunkHashSet missing)
      : sources_(std::move(sources)), missing_(std::move(missing)) {}

  // Hands the next missing chunk and the reader positioned at it to
  // `take`; false once the sources are done.
  template <class Take>
  SdkResult<bool> next(Take&& take) {
    while (source_ < sources_->size()) {
      const ChunkedSource& src = (*sources_)[source_];
      // A source is left when it is deleted, already has a known blob id, or has no chunks left.
      // Its reader and pending skip are dropped so that the next source starts at offset zero.
      if (src.deleted || src.known_oid || chunk_ >= src.chunks.size()) {
        ++source_;
        chunk_ = 0;
        skip_ = 0;
        reader_.reset();
        continue;
      }
      // chunk_ is advanced before the lookup, so each chunk is looked at once, whether it is taken
      // or passed over.
      const Chunk& chunk = src.chunks[chunk_++];
      auto it = missing_.find(chunk.hash);
      if (it == missing_.end()) {
        // Chunks passed over only add to skip_, and the reader catches up in one skip when the
        // next chunk is taken. A source whose chunks are all present is never opened. Example:
        // with lengths 10, 20 and 30 and only the third missing, skip_ reaches 30, then one
        // skip(30) comes before the take.
        skip_ += chunk.length;
        continue;
      }
      // Erased here, so a second occurrence of the same hash falls to the skip branch above.
      missing_.erase(it);
      if (!reader_) {
        auto opened = ChunkReader::open(src.kind);
        if (!opened) return fail(std::move(opened).error());
        reader_.emplace(std::move(opened).value());
      }
      // The reader stays in step with chunk offsets only while each take consumes exactly its
      // chunk's length; std::exchange zeroes skip_ in the same step.
      if (skip_ > 0) CVT_TRY(reader_->skip(std::exchange(skip_, 0)));
      CVT_TRY(take(chunk, *reader_));
      return true;
    }
    return false;
  }

 private:
  SharedSources sources_;
  ChunkHashSet missing_;
  // Where the walk stands: the source index, the next chunk index within it, and the bytes passed
  // over since the reader last read.
  std::size_t source_ = 0;
  std::size_t chunk_ = 0;
  std::uint64_t skip_ = 0;
  // Engaged only after the current source has had a chunk taken, and reset when the walk moves to
  // the next source.
  std::optional<ChunkReader> reader_;
};

// What the blocking fills of one missing-chunk road work on. The task and
// its fills share it: a task dropped mid-fill leaves the fill running on it.
template <class Builder>
struct Filling {
  Filling(SharedSources sources, ChunkHashSet missing, Builder b)
      : walk(std::move(sources), std::move(missing)), builder(std::move(b)) {}
  MissingChunkWalk walk;
  Builder builder;
  UploadCounts taken;  // since the task last looked
  std::string scratch;
};

// Takes missing chunks into the builder (through `append(filling, chunk,
// reader)`) until it is full or the walk ends; true when the walk may have
// more.
template <class Builder, class Append>
asio::awaitable<SdkResult<bool>> fill(std::shared_ptr<Filling<Builder>> filling, Append append) {
  auto work = [f = std::move(filling), append]() -> SdkResult<bool> {
    // Returns true when the builder is full and false when the walk ran dry; in the false case the
    // builder may still hold a last, partial body.
    while (!f->builder.full()) {
      CVT_TRY_ASSIGN(bool taken, f->walk.next([&](const Chunk& c, ChunkReader& r) { return append(*f, c, r); }));
      if (!taken) return false;
    }
    return true;
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

void report_uploaded(const MissingUpload& up) {
  report_progress(up.progress, progress::Uploaded{up.uploaded.chunks, up.uploaded.bytes});
}

// Gives 0 for a source without chunks; callers use the result to size the builder's room for one
// frame.
std::uint32_t largest_chunk(const ChunkedSource& src) {
  std::uint32_t largest = 0;
  for (const Chunk& c : src.chunks) largest = std::max(largest, c.length);
  return largest;
}

// These two statuses are read as the service having no staging, which makes
// upload_missing_staged_packs return false instead of failing.
bool staging_unavailable(const SdkError& e) {
  auto status = e.http_status();
  return status == 404 || status == 405;
}

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

// -- whole files -------------------------------------------------------------------

asio::awaitable<SdkResult<UploadCounts>> upload_file_chunks(IngestSession session, SharedSources sources,
                                                            std::size_t file, std::string token,
                                                            std::uint64_t limit) {
  const ChunkedSource& src = (*sources)[file];
  // A file with no chunks returns zero counts before its source is opened.
  if (src.chunks.empty()) co_return UploadCounts{};
  std::uint64_t total = 0;
  for (const Chunk& c : src.chunks) total += c.length;
  auto open = [sources, file] { return ChunkReader::open((*sources)[file].kind); };
  auto opened = co_await runtime::run_blocking(std::move(open));
  CVT_CO_TRY_ASSIGN(ChunkReader reader, std::move(opened));
  // Shared with the blocking fills: a task dropped mid-fill leaves the fill
  // running on it.
  struct FileFill {
    SharedSources sources;
    std::size_t file;
    ChunkReader reader;
    ChunkBodyBuilder builder;
    std::size_t next = 0;
    std::uint64_t body_bytes = 0;
    UploadCounts counts;
  };
  // The expected size is the whole file framed, its content plus one 36-byte header per chunk, so
  // a file smaller than the limit gets a body reserved to its framed size.
  auto state = std::make_shared<FileFill>(FileFill{
      sources, file, std::move(reader),
      ChunkBodyBuilder(limit, total + kFrameHeaderBytes * src.chunks.size(), largest_chunk(src)), 0, 0, {}});
  while (state->next < src.chunks.size()) {
    // body_bytes counts content bytes only, not frame headers, so the offsets sent are offsets in
    // the file.
    state->body_bytes = 0;
    auto work = [st = state]() -> SdkResult<void> {
      const ChunkedSource& chunked = (*st->sources)[st->file];
      // Chunks go in until the builder reports full. Example: with a limit of 8 MiB and three 4
      // MiB chunks, the body holds 8 MiB plus 72 bytes after two chunks and is full. The first
      // body goes at offset 0 and the second, holding the third chunk, at offset 8 MiB.
      while (st->next < chunked.chunks.size() && !st->builder.full()) {
        const Chunk& c = chunked.chunks[st->next];
        CVT_TRY(st->builder.append(c, st->reader));
        st->body_bytes += c.length;
        ++st->counts.chunks;
        ++st->next;
      }
      return {};
    };
    CVT_CO_TRY(co_await runtime::run_blocking(std::move(work)));
    // Bodies of one file go one after another: the offset of each is what
    // the earlier ones carried.
    // Named first: g++ 12 mishandles braced temporaries inside co_await.
    std::optional<FilePosition> position(FilePosition{token, total, state->counts.bytes});
    std::string body = state->builder.take();
    CVT_CO_TRY(co_await session.upload_chunk(std::move(body), std::move(position)));
    // Added only once the body was accepted; counts.chunks already grew inside the blocking work.
    state->counts.bytes += state->body_bytes;
  }
  co_return state->counts;
}

asio::awaitable<SdkResult<UploadCounts>> upload_file_batch(IngestSession session, SharedSources sources,
                                                           std::vector<BatchFile> files) {
  struct Built {
    std::string body;
    UploadCounts counts;
  };
  // The work owns its copy of the list: a batch dropped meanwhile leaves it
  // running.
  auto build = [sources, files]() -> SdkResult<Built> {
    Built b;
    // Sized once: a body grown by doubling would briefly hold half as much
    // again beside itself.
    std::uint64_t size = 0;
    // The reserve is the sum of batch_entry_size over the files, the same measure
    // upload_file_batches cuts batches by.
    for (const BatchFile& f : files) size += batch_entry_size(f.token.size(), (*sources)[f.file].chunks);
    b.body.reserve(size);
    for (const BatchFile& f : files) {
      const ChunkedSource& src = (*sources)[f.file];
      std::uint64_t size = 0;
      for (const Chunk& c : src.chunks) size += c.length;
      // An entry's file size is the sum of its chunk lengths, and the chunk count is narrowed to
      // the 32 bits of the entry header.
      append_batch_entry_header(b.body, f.token, size, static_cast<std::uint32_t>(src.chunks.size()));
      // One reader per file, opened only when its entry is written; a failure to open or read ends
      // the whole batch with that error.
      CVT_TRY_ASSIGN(ChunkReader reader, ChunkReader::open(src.kind));
      for (const Chunk& c : src.chunks) {
        CVT_TRY(append_chunk_frame(b.body, c, reader));
        b.counts += UploadCounts{1, c.length};
      }
    }
    return b;
  };
  auto building = co_await runtime::run_blocking(std::move(build));
  CVT_CO_TRY_ASSIGN(Built built, std::move(building));

  CVT_CO_TRY_ASSIGN(std::string suffix, session.session_suffix("files"));
  // Held in a shared_ptr, so every retry attempt sends the same built body without rebuilding it.
  auto body = std::make_shared<const std::string>(std::move(built.body));
  auto sent = co_await with_ingest_retries(session.waits, [&]() -> asio::awaitable<SdkResult<Response>> {
    CVT_CO_TRY_ASSIGN(PreparedRequest prepared, session.request(Method::Put, suffix));
    prepared.builder.shared_body(body);
    CVT_CO_TRY_ASSIGN(Response answer, co_await session.client.send_once(std::move(prepared.builder)));
    // A non-2xx status becomes an error inside the attempt, so the retry wrapper sees it as a
    // failed attempt.
    if (!is_success(answer.status())) co_return fail(co_await status_error(answer));
    co_return std::move(answer);
  });
  CVT_CO_TRY_ASSIGN(Response response, std::move(sent));
  // The answer is read once the upload succeeded, and not retried.
  CVT_CO_TRY_ASSIGN(BatchUploadRespWire answer, co_await decode_success_body<BatchUploadRespWire>(response));

  // The map's keys and values view strings inside answer, which lives to the end of the coroutine;
  // a token repeated in the answer keeps its last oid.
  std::unordered_map<std::string_view, std::string_view> oids;
  for (const BatchFileRespWire& f : answer.files) oids[f.token] = f.oid;
  // Every token sent must come back with the blob id this push computed for its source. A missing
  // token or a different id fails the batch, and extra tokens in the answer are ignored.
  for (const BatchFile& f : files) {
    auto it = oids.find(f.token);
    if (it == oids.end())
      co_return fail(SdkError::client(fmt::format("batch upload response is missing token {}", f.token)));
    const std::string& ours = (*sources)[f.file].blob_oid;
    if (it->second != ours)
      co_return fail(SdkError::client(fmt::format(
          "server hashed {} to {} but the client computed {}; was the file modified mid-push?", f.token,
          it->second, ours)));
  }
  co_return built.counts;
}

asio::awaitable<SdkResult<void>> upload_file_batches(const IngestSession& session, SharedSources sources,
                                                     std::vector<BatchFile> files, std::uint64_t max_batch_files,
                                                     std::function<void(const UploadCounts&)> on_batch) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const BatchFile& f : files) sizes.push_back(batch_entry_size(f.token.size(), (*sources)[f.file].chunks));
  auto done = [&](const UploadCounts& c) {
    if (on_batch) on_batch(c);
  };
  InFlightSet<UploadCounts> set(kBatchesInFlight);
  for (auto [begin, end] : cut_file_batches(sizes, max_batch_files)) {
    // Waits for a free place among kBatchesInFlight before starting the next batch; done hears the
    // counts of each batch that finished, and an error from one ends the loop.
    CVT_CO_TRY(co_await set.make_room(done));
    // Each range's entries are moved into a vector of their own, which the batch coroutine owns.
    std::vector<BatchFile> batch(std::make_move_iterator(files.begin() + begin),
                                 std::make_move_iterator(files.begin() + end));
    set.start(upload_file_batch(session, sources, std::move(batch)));
  }
  co_return co_await set.drain(done);
}

// -- the remaining missing chunks ---------------------------------------------------

asio::awaitable<SdkResult<void>> upload_missing_chunk_bodies(const IngestSession& session,
                                                             SharedSources sources, MissingUpload up) {
  InFlightSet<void> set(kMissingBodiesInFlight);
  std::uint32_t largest = 0;
  // The room is one frame of the largest chunk across all sources, since the walk may take chunks
  // from any of them; the expected size is left unbounded.
  for (const ChunkedSource& src : *sources) largest = std::max(largest, largest_chunk(src));
  auto filling = std::make_shared<Filling<ChunkBodyBuilder>>(sources, std::move(up.missing),
                                                             ChunkBodyBuilder(up.limit, UINT64_MAX, largest));
  auto append = [](Filling<ChunkBodyBuilder>& f, const Chunk& c, ChunkReader& r) -> SdkResult<void> {
    CVT_TRY(f.builder.append(c, r));
    f.taken += UploadCounts{1, c.length};
    return {};
  };
  // Each round fills one body on the blocking pool. When more is false the walk has ended, but the
  // body it left, if any, is still sent before the loop stops.
  for (bool more = true; more;) {
    auto filled = co_await fill(filling, append);
    CVT_CO_TRY_ASSIGN(more, std::move(filled));
    up.uploaded += std::exchange(filling->taken, UploadCounts{});
    // An empty builder after a fill means no chunk was left to take.
    if (filling->builder.empty()) break;
    // A captureless coroutine lambda called at once: session and body are its parameters, so they
    // live in the coroutine frame and not in captures that would dangle once the temporary lambda
    // is gone.
    set.start([](IngestSession s, std::string body) -> asio::awaitable<SdkResult<void>> {
      co_return co_await s.upload_chunk(std::move(body), std::nullopt);
    }(session, filling->builder.take()));
    // Progress is reported when a body is handed to the set, before its upload finishes.
    report_uploaded(up);
    // Holds back the next fill until there is room in the set, so at most kMissingBodiesInFlight
    // built bodies wait beside the one being filled.
    CVT_CO_TRY(co_await set.make_room([] {}));
  }
  co_return co_await set.drain([] {});
}

asio::awaitable<SdkResult<bool>> upload_missing_staged_packs(const IngestSession& session,
                                                             SharedSources sources, MissingUpload up) {
  // With nothing missing, no staging slot is asked for and true is returned.
  if (up.missing.empty()) co_return true;
  auto first = co_await session.open_staging();
  if (!first) {
    // The refusal comes before the missing set is moved into the walk, so the caller's set is
    // still whole.
    if (staging_unavailable(first.error())) co_return false;
    co_return fail(std::move(first).error());
  }
  // The first slot serves the first pack, and each later pack opens its own slot just before it is
  // sent.
  std::optional<IngestStagingWire> slot = std::move(first).value();
  InFlightSet<void> set(kStagedPacksInFlight);
  auto filling = std::make_shared<Filling<PackBuilder>>(sources, std::move(up.missing), PackBuilder(up.limit));
  auto append = [](Filling<PackBuilder>& f, const Chunk& c, ChunkReader& r) -> SdkResult<void> {
    f.scratch.clear();
    // The chunk is read whole into scratch, which is reused across chunks; reading exactly
    // c.length keeps the walk's reader in step.
    CVT_TRY(r.read(c.length, f.scratch));
    CVT_TRY(f.builder.append(c.hash, f.scratch));
    f.taken += UploadCounts{1, c.length};
    return {};
  };
  for (bool more = true; more;) {
    auto filled = co_await fill(filling, append);
    CVT_CO_TRY_ASSIGN(more, std::move(filled));
    up.uploaded += std::exchange(filling->taken, UploadCounts{});
    if (filling->builder.empty()) break;
    if (!slot) {
      auto opened = co_await session.open_staging();
      CVT_CO_TRY_ASSIGN(slot, std::move(opened));
    }
    PackContent pack = filling->builder.take();
    // The slot is moved into the upload and then reset, so the next pack asks for a new one.
    set.start(upload_staged_pack(session, std::move(*slot), std::move(pack.bytes), std::move(pack.entries)));
    slot.reset();
    report_uploaded(up);
    CVT_CO_TRY(co_await set.make_room([] {}));
  }
  CVT_CO_TRY(co_await set.drain([] {}));
  co_return true;
}

asio::awaitable<SdkResult<void>> upload_staged_pack(IngestSession session, IngestStagingWire slot,
                                                    std::string bytes, std::vector<PackEntry> entries) {
  // A missing URL, or one without an http or https scheme, fails before any request is made.
  if (!slot.url) co_return fail(SdkError::client("staged upload requires a presigned url"));
  // The URL comes from the service; it carries its own authorization and
  // must not lead anywhere but to an HTTP peer.
  if (!is_http_url(*slot.url)) co_return fail(SdkError::client("staged upload url must be http or https"));
  auto pack = std::make_shared<const std::string>(std::move(bytes));
  CVT_CO_TRY(co_await with_ingest_retries(session.waits, [&]() -> asio::awaitable<SdkResult<void>> {
    RequestBuilder put(Method::Put, *slot.url, std::nullopt);
    put.shared_body(pack);
    CVT_CO_TRY_ASSIGN(Response answer, co_await session.client.send_upload(std::move(put)));
    if (is_success(answer.status())) {
      (void)co_await answer.bytes();
      co_return SdkResult<void>{};
    }
    const std::uint16_t status = answer.status();
    co_return fail(SdkError::status(status, fmt::format("staged pack PUT: {}", co_await read_error_body(answer))));
  }));
  // This coroutine drops its hold on the pack bytes once the PUT has succeeded, before the
  // manifest is sent.
  pack.reset();

  CVT_CO_TRY_ASSIGN(std::string suffix, session.session_suffix("staged"));
  // The manifest names the slot's pack id and the pack's entries; it is encoded once and reused by
  // every retry.
  const std::string manifest = json::encode(PackManifest{std::move(slot.pack_id), std::move(entries)});
  co_return co_await with_ingest_retries(session.waits, [&]() -> asio::awaitable<SdkResult<void>> {
    CVT_CO_TRY_ASSIGN(PreparedRequest prepared, session.request(Method::Post, suffix));
    prepared.builder.json_body(manifest);
    CVT_CO_TRY_ASSIGN(Response answer, co_await session.client.send_once(std::move(prepared.builder)));
    co_return co_await check_ingest_response(std::move(answer));
  });
}

}  // namespace corvinthal::artifact_storage::ingest
