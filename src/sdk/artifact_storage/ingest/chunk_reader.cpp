/*
 * ChunkReader holds either an open file or a view of inline bytes, and a position counting every
 * byte read or skipped. `read` appends the next bytes: sequential `::read` calls on a file, a
 * substring for inline bytes. `skip` advances the position and moves a file to it with `lseek`. A
 * source that runs short fails the same way whichever kind it is.
 */
#include "sdk/artifact_storage/ingest/chunk_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace corvinthal::artifact_storage::ingest {

namespace {

// Built without errno, so a short file and short inline bytes give the same error.
SdkError short_source() {
  IoError e;
  e.text = "failed to fill whole buffer";
  return SdkError::io(std::move(e));
}

SdkResult<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(SdkError::io(IoError::from_errno(errno)));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

SdkResult<ChunkReader> ChunkReader::open(const SourceKind& kind) {
  ChunkReader reader;
  auto opened = std::visit(
      [&](const auto& k) -> SdkResult<void> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, source::Bytes>) {
          // The view borrows the source kind's bytes without copying them, so the kind must
          // outlive the reader.
          reader.inline_ = std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size());
          return {};
        } else if constexpr (std::is_same_v<K, source::KnownOid>) {
          return fail(SdkError::client("a known blob id carries no bytes to upload"));
        } else {
          CVT_TRY_ASSIGN(reader.fd_, open_for_reading(k.path));
          return {};
        }
      },
      kind);
  if (!opened) return fail(std::move(opened).error());
  return reader;
}

SdkResult<void> ChunkReader::read(std::uint32_t length, std::string& out) {
  if (!fd_) {
    // Two comparisons, so position_ + length cannot overflow. With 10 bytes, position 8 and length
    // 4: 10 − 8 = 2 < 4, so it fails with nothing appended.
    if (position_ > inline_.size() || inline_.size() - position_ < length) return fail(short_source());
    out.append(inline_.substr(position_, length));
    position_ += length;
    return {};
  }
  const std::size_t start = out.size();
  // `out` grows first and the file is read straight into it. Every failure shrinks it back to
  // `start`.
  out.resize(start + length);
  std::size_t have = 0;
  while (have < length) {
    const ssize_t got = ::read(fd_.get(), out.data() + start + have, length - have);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // errno is saved before the resize below can change it.
    const int err = errno;
    out.resize(start);
    if (got == 0) return fail(short_source());
    return fail(SdkError::io(IoError::from_errno(err)));
  }
  position_ += length;
  return {};
}

SdkResult<void> ChunkReader::skip(std::uint64_t length) {
  // For inline bytes the position may pass the end; the next read's first check then fails.
  position_ += length;
  if (!fd_) return {};
  // A seek past the end is not an error; the next read finds the end.
  if (::lseek(fd_.get(), static_cast<off_t>(position_), SEEK_SET) < 0)
    return fail(SdkError::io(IoError::from_errno(errno)));
  return {};
}

}  // namespace corvinthal::artifact_storage::ingest
