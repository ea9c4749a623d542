/*
 * Turns one push source into a ChunkedSource: the SHA-256 hash and length of each chunk and, for
 * most kinds, the source's git blob id. A whole task hashes the content as a single chunk of at
 * most 4294967295 bytes. Otherwise FastCdc cuts it, streaming a file through StreamChunker or
 * cutting bytes in memory. ChunkSink feeds every chunk to both the chunk hash and the blob hash. A
 * source with known chunks resumes cutting after them and gets no blob id. `collect_chunk_hashes`
 * then gathers the wanted chunk hashes from the sources kept.
 */
#include "sdk/artifact_storage/ingest/chunking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/fastcdc.hpp"
#include "sdk/core/fs/unique_fd.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The largest length a Chunk's uint32 field can record: 4294967295 bytes.
constexpr std::uint64_t kMaxChunkLength = std::numeric_limits<std::uint32_t>::max();

// Reads errno when called, so it must come straight after the failing call.
SdkError os_error() { return SdkError::io(IoError::from_errno(errno)); }

struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a local file for reading and takes its size (links followed).
SdkResult<OpenFile> open_file(const std::filesystem::path& path) {
  OpenFile f;
  f.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.fd) return fail(os_error());
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return fail(os_error());
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

Result<std::size_t, IoError> read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    // A result of 0 is end of file; EINTR is retried and any other error returned.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
}

SdkResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  CVT_TRY_ASSIGN(OpenFile f, open_file(path));
  if (f.size > kMaxChunkLength)
    return fail(SdkError::client(fmt::format(
        "{} is too large to hash whole: {} bytes, a chunk holds at most {}", path.string(), f.size,
        kMaxChunkLength)));
  // One byte more than the size. For a file still at that size, the read after its last byte
  // returns 0 with room left. With size 10: 10 bytes are read, the next read gives 0, and the
  // buffer is cut to 10. A file grown since is read whole by doubling.
  std::vector<std::uint8_t> content(static_cast<std::size_t>(f.size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) content.resize(content.size() * 2);
    auto got = read_some(f.fd.get(), content.data() + have, content.size() - have);
    if (!got.ok()) return fail(SdkError::io(std::move(got).error()));
    if (*got == 0) break;
    have += *got;
  }
  // The length is what was read, not the size from fstat; `hash_whole` checks the limit again on
  // it.
  content.resize(have);
  return content;
}

std::string finish_hex(digest::Sha1& blob) {
  const auto id = blob.finish();
  return digest::hex_lower(id);
}

SdkResult<void> hash_whole(Bytes content, const std::string& what, ChunkedSource& out) {
  if (content.size() > kMaxChunkLength)
    return fail(SdkError::client(
        fmt::format("{} is too large to hash whole: {} bytes, a chunk holds at most {}", what,
                    content.size(), kMaxChunkLength)));
  // The header names the size of exactly the bytes hashed next, so this blob id always matches
  // them.
  auto blob = git_blob_hasher(content.size());
  blob.update(content);
  out.blob_oid = finish_hex(blob);
  // Empty content still gets a blob id but no chunks.
  if (!content.empty())
    out.chunks.push_back(Chunk{digest::Sha256::of(content), static_cast<std::uint32_t>(content.size())});
  out.chunked = false;
  return {};
}

SdkResult<FastCdc> make_chunker(const ChunkTask& task) {
  auto cdc = FastCdc::create(task.cdc_min_bytes, task.cdc_avg_bytes, task.cdc_max_bytes);
  if (!cdc.ok()) return fail(SdkError::client(fmt::format("chunking task failed: {}", cdc.error())));
  return std::move(cdc).value();
}

// Appends each chunk's hash and length, and feeds the chunk to the blob id.
struct ChunkSink {
  std::vector<Chunk>& chunks;
  digest::Sha1* blob;  // null: no blob id wanted
  digest::Sha256 sha{};

  void operator()(Bytes chunk) {
    // Both hashes take each piece while it is still in the cache: large
    // chunks would otherwise be fetched from memory once per hash.
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < chunk.size(); at += kPiece) {
      const Bytes piece = chunk.subspan(at, std::min(kPiece, chunk.size() - at));
      if (blob) blob->update(piece);
      sha.update(piece);
    }
    chunks.push_back(Chunk{sha.finish(), static_cast<std::uint32_t>(chunk.size())});
  }
};

// Cuts what is left of an open file, from its current position.
SdkResult<std::uint64_t> cut_file(const FastCdc& cdc, int fd, std::uint64_t expected,
                                  ChunkSink& sink) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The chunker pulls bytes through `read_some`; `expected` is the count the caller took from the
  // file size.
  StreamChunker chunker(
      cdc, [fd](std::uint8_t* buf, std::size_t n) { return read_some(fd, buf, n); }, expected);
  for (;;) {
    auto chunk = chunker.next();
    if (!chunk.ok())
      return fail(SdkError::client(fmt::format("chunking failed: {}", chunk.error().text)));
    if (chunk->empty()) break;
    sink(*chunk);
  }
  // The bytes actually read, so `cut_path` can compare them with the size in the blob header.
  return chunker.bytes_read();
}

SdkResult<void> cut_path(const ChunkTask& task, const std::filesystem::path& path,
                         ChunkedSource& out) {
  CVT_TRY_ASSIGN(OpenFile f, open_file(path));
  CVT_TRY_ASSIGN(FastCdc cdc, make_chunker(task));
  auto blob = git_blob_hasher(f.size);
  ChunkSink sink{out.chunks, &blob};
  CVT_TRY_ASSIGN(std::uint64_t read, cut_file(cdc, f.fd.get(), f.size, sink));
  // The blob header carries the size known before reading: content of any
  // other length would give an id that names no content at all.
  if (read != f.size)
    return fail(SdkError::client(
        fmt::format("chunking failed: {} changed size while it was read ({} bytes expected, {} read)",
                    path.string(), f.size, read)));
  out.blob_oid = finish_hex(blob);
  out.chunked = true;
  return {};
}

SdkResult<void> cut_bytes(const ChunkTask& task, Bytes content, ChunkedSource& out) {
  CVT_TRY_ASSIGN(FastCdc cdc, make_chunker(task));
  auto blob = git_blob_hasher(content.size());
  ChunkSink sink{out.chunks, &blob};
  // Bytes in memory cannot change size, so no count is checked here.
  cut_all(cdc, content, sink);
  out.blob_oid = finish_hex(blob);
  out.chunked = true;
  return {};
}

SdkResult<void> resume_path(const ChunkTask& task, const source::PathWithChunks& src,
                            ChunkedSource& out) {
  std::uint64_t offset = 0;
  // Cutting resumes after the known chunks: lengths 4096 and 8192 give offset 12288.
  for (const auto& c : src.chunks) offset += c.length;
  CVT_TRY_ASSIGN(OpenFile f, open_file(src.path));
  // The bound is checked before the cast to off_t, so a huge offset cannot wrap.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(f.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(os_error());
  CVT_TRY_ASSIGN(FastCdc cdc, make_chunker(task));
  out.chunks = src.chunks;
  // No blob hasher: a blob id needs every byte from the start, which is never read here, so
  // `blob_oid` stays unset.
  ChunkSink sink{out.chunks, nullptr};
  // A file now shorter than its known chunks leaves 0 bytes to cut.
  const std::uint64_t rest = f.size > offset ? f.size - offset : 0;
  // The byte count is dropped: unlike `cut_path`, no size check follows.
  CVT_TRY(cut_file(cdc, f.fd.get(), rest, sink));
  out.chunked = true;
  return {};
}

Bytes as_bytes(const std::vector<std::uint8_t>& v) { return Bytes(v.data(), v.size()); }

SdkResult<void> chunk_into(const ChunkTask& task, ChunkedSource& out) {
  return std::visit(
      [&](const auto& k) -> SdkResult<void> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, source::Path>) {
          if (!task.whole) return cut_path(task, k.path, out);
          CVT_TRY_ASSIGN(auto content, read_whole_file(k.path));
          return hash_whole(as_bytes(content), k.path.string(), out);
        } else if constexpr (std::is_same_v<K, source::Bytes>) {
          if (!task.whole) return cut_bytes(task, as_bytes(k.bytes), out);
          return hash_whole(as_bytes(k.bytes), task.path, out);
        } else if constexpr (std::is_same_v<K, source::PathWithChunks>) {
          // Whole or not: the push hands such a source over as a plain Path
          // when it wants it whole.
          return resume_path(task, k, out);
        } else {
          // Reached by every other kind, such as a known blob id, which has no bytes.
          return fail(SdkError::client(task.whole
                                           ? "source kind carries no full byte stream to hash"
                                           : "source kind carries no full byte stream to chunk"));
        }
      },
      task.kind);
}

}  // namespace

// A git blob id is the SHA-1 of "blob <size>", a zero byte, then the content; 5 bytes are hashed
// after "blob 5" and the zero.
digest::Sha1 git_blob_hasher(std::uint64_t size) {
  digest::Sha1 h;
  h.update(fmt::format("blob {}", size));
  h.update(std::string_view("\0", 1));
  return h;
}

SdkResult<ChunkedSource> chunk_source(ChunkTask task) {
  ChunkedSource out;
  CVT_TRY(chunk_into(task, out));
  // Moved only after chunking, because `chunk_into` still reads `task.path` and `task.kind`.
  out.path = std::move(task.path);
  out.kind = std::move(task.kind);
  out.mode = task.mode;
  return out;
}

ChunkHashSet collect_chunk_hashes(const std::vector<ChunkedSource>& sources,
                                  const std::vector<bool>& skip, const ChunkHashSet& wanted) {
  ChunkHashSet result;
  // An empty wanted set returns at once, without scanning any chunk.
  if (wanted.empty()) return result;
  // The shorter vector bounds the loop; sources without a skip entry are not scanned.
  const std::size_t n = std::min(sources.size(), skip.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkedSource& s = sources[i];
    // Skipped sources, deleted ones and those named by a known blob id add no hashes.
    if (skip[i] || s.deleted || s.known_oid) continue;
    for (const Chunk& c : s.chunks)
      if (wanted.count(c.hash)) result.insert(c.hash);
  }
  return result;
}

}  // namespace corvinthal::artifact_storage::ingest
