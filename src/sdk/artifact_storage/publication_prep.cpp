/*
 * Turns publication sources into a prepared publication. Each write becomes a put change that
 * lists its content parts by SHA-256 digest, and each distinct digest maps once to where its bytes
 * come from: a slice of in-memory content or a byte range of a local file. In-memory contents are
 * cut into kNativePartSize slices and hashed in parallel. Local files stream through one buffer,
 * each part hashed as its bytes pass, with the size checked before and after reading. Changes keep
 * the order writes, file writes, deletions, moves, copies. The file also defines the JSON records
 * of blobs and of the "NativeMutation" union tagged by "type".
 */
#include "sdk/artifact_storage/publication_prep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "sdk/core/async/parallel_for.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

namespace {

// Large enough that reads cost little next to hashing, small enough that a
// publication of many files holds no part-sized buffer: a file's parts are
// hashed incrementally as its bytes stream through.
constexpr std::size_t kReadBuffer = std::size_t{4} << 20;

// An empty write gets this zero-byte digest with length 0. It never goes through add_part, so it
// adds no entry to out.parts and does not count toward kMaxNativeParts.
std::string empty_digest() { return digest::hex_lower(digest::Sha256::of(std::string_view())); }

// Messages read "<what> <path>: <reason>".
SdkError source_error(std::string_view what, const std::string& path, std::string_view reason) {
  return SdkError::client(fmt::format("{} {}: {}", what, path, reason));
}

std::string os_error(int err) { return IoError::from_errno(err).text; }

// Keeps the first source of a digest: earlier writes win over later ones.
void add_part(PreparedNativePublication& out, NativeWriteChange& write, std::string digest,
              std::uint64_t size, const auto& make_source) {
  // make_source runs only for a digest not yet seen, so identical parts across writes share one
  // source. The reference is appended either way, so every write lists all of its parts in order.
  if (!out.parts.contains(digest)) out.parts.emplace(digest, make_source());
  write.parts.push_back(NativePartRef{std::move(digest), size});
}

void prepare_write(PreparedNativePublication& out, NativeWrite& w) {
  NativeWriteChange write{std::move(w.path), {}};
  if (w.content.empty()) {
    write.parts.push_back(NativePartRef{empty_digest(), 0});
  } else {
    std::vector<SharedBytes> slices;
    // A content of 2.5 times kNativePartSize becomes slices of one part size, one part size, and
    // half a part size.
    for (std::size_t at = 0; at < w.content.size(); at += kNativePartSize)
      slices.push_back(w.content.slice(at, std::min<std::size_t>(kNativePartSize, w.content.size() - at)));
    // hash_parts_parallel returns pairs in slice order, so the parts keep their place in the
    // content.
    for (auto& [digest, slice] : hash_parts_parallel(std::move(slices))) {
      const std::uint64_t size = slice.size();
      // The slice is moved only if add_part calls the lambda, that is, only for a new digest.
      add_part(out, write, std::move(digest), size, [&] { return NativePartSource(std::move(slice)); });
    }
  }
  out.changes.emplace_back(std::move(write));
}

SdkResult<void> prepare_file_write(PreparedNativePublication& out, NativeFileWrite& w) {
  // Held behind a shared pointer so every NativeFilePart source of this file shares one copy of
  // the path.
  auto local = std::make_shared<const std::string>(std::move(w.local_path));
  const std::string& path = *local;
  // UniqueFd closes the descriptor on every return below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(source_error("opening native publication source", path, os_error(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return fail(source_error("reading native publication source metadata", path, os_error(errno)));
  // The size seen at open fixes how many bytes are read and how the file is cut into parts.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  NativeWriteChange write{std::move(w.path), {}};
  if (size == 0) {
    write.parts.push_back(NativePartRef{empty_digest(), 0});
  } else {
    // The buffer is at most kReadBuffer, and only the file's size when smaller, so a small file
    // allocates no more than itself.
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadBuffer)), '\0');
    digest::Sha256 hasher;
    for (std::uint64_t offset = 0; offset < size;) {
      // A file of 2 part sizes plus 10 bytes yields parts of one part size, one part size, and 10
      // bytes.
      const std::uint64_t length = std::min(size - offset, kNativePartSize);
      for (std::uint64_t done = 0; done < length;) {
        // A read never asks past the current part's end, so each byte is fed to exactly one part's
        // hash.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        const ssize_t n = ::read(fd.get(), buffer.data(), want);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(source_error("reading native publication source", path, os_error(errno)));
        // Reaching end of file early means the file shrank after it was opened.
        if (n == 0)
          return fail(source_error("reading native publication source", path,
                                   fmt::format("the file ended at {} bytes; it had {} when it was opened",
                                               offset + done, size)));
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
      }
      add_part(out, write, digest::hex_lower(hasher.finish()), length,
               [&] { return NativePartSource(NativeFilePart{local, offset, length, size}); });
      offset += length;
    }
    // A file that grew while it was read would be published torn: the parts
    // above would name a prefix of a content that no longer exists.
    struct stat after{};
    // The size is checked again after the last part has been hashed.
    if (::fstat(fd.get(), &after) != 0)
      return fail(source_error("reading native publication source metadata", path, os_error(errno)));
    if (static_cast<std::uint64_t>(after.st_size) != size)
      return fail(source_error("reading native publication source", path,
                               fmt::format("the file changed size while it was read ({} bytes, now {})", size,
                                           static_cast<std::uint64_t>(after.st_size))));
  }
  out.changes.emplace_back(std::move(write));
  return {};
}

}  // namespace

const json::RecordInfo& NativeDirectBlob::json_record() {
  static const json::RecordInfo& info = json::record<NativeDirectBlob>("struct NativeDirectBlob")
                                           .field<&NativeDirectBlob::blob_id>("blob_id")
                                           .field<&NativeDirectBlob::logical_len>("logical_len")
                                           .build();
  return info;
}

const json::RecordInfo& NativeWriteChange::json_record() {
  // The write's part list goes out under the key "blobs".
  static const json::RecordInfo& info = json::record<NativeWriteChange>("struct variant NativeMutation::Put")
                                           .field<&NativeWriteChange::path>("path")
                                           .field<&NativeWriteChange::parts>("blobs")
                                           .build();
  return info;
}

const json::RecordInfo& NativeDeleteChange::json_record() {
  static const json::RecordInfo& info = json::record<NativeDeleteChange>("struct variant NativeMutation::Delete")
                                           .field<&NativeDeleteChange::path>("path")
                                           .build();
  return info;
}

const json::RecordInfo& NativeMoveChange::json_record() {
  static const json::RecordInfo& info = json::record<NativeMoveChange>("struct variant NativeMutation::Move")
                                           .field<&NativeMoveChange::from>("from")
                                           .field<&NativeMoveChange::to>("to")
                                           .build();
  return info;
}

const json::RecordInfo& NativeCopyChange::json_record() {
  static const json::RecordInfo& info = json::record<NativeCopyChange>("struct variant NativeMutation::Copy")
                                           .field<&NativeCopyChange::from>("from")
                                           .field<&NativeCopyChange::to>("to")
                                           .build();
  return info;
}

// The "type" field names the variant: "put", "delete", "move" or "copy".
const json::UnionInfo& PreparedNativeChange::json_union() {
  static const json::UnionInfo& info = json::tagged_union<PreparedNativeChange>("NativeMutation", "type")
                                          .variant<NativeWriteChange>("put")
                                          .variant<NativeDeleteChange>("delete")
                                          .variant<NativeMoveChange>("move")
                                          .variant<NativeCopyChange>("copy")
                                          .build();
  return info;
}

// A memory slice reports its own size; a file part reports the length of its range.
std::uint64_t part_length(const NativePartSource& source) noexcept {
  if (const auto* bytes = std::get_if<SharedBytes>(&source)) return bytes->size();
  return std::get<NativeFilePart>(source).length;
}

// Each index writes only its own preallocated digest slot, so the parallel hashing needs no lock
// and the result keeps the slices' order.
std::vector<std::pair<std::string, SharedBytes>> hash_parts_parallel(std::vector<SharedBytes> slices) {
  std::vector<std::string> digests(slices.size());
  runtime::parallel_for(slices.size(),
                        [&](std::size_t i) { digests[i] = digest::hex_lower(digest::Sha256::of(slices[i].view())); });
  std::vector<std::pair<std::string, SharedBytes>> out;
  out.reserve(slices.size());
  for (std::size_t i = 0; i < slices.size(); ++i) out.emplace_back(std::move(digests[i]), std::move(slices[i]));
  return out;
}

// The first failing file write ends the preparation with its error, and none of the later sources
// are read.
SdkResult<PreparedNativePublication> prepare_native_publication(NativePublicationSources sources) {
  PreparedNativePublication out;
  out.changes.reserve(sources.writes.size() + sources.file_writes.size() + sources.deletes.size() +
                      sources.moves.size() + sources.copies.size());
  for (NativeWrite& w : sources.writes) prepare_write(out, w);
  for (NativeFileWrite& w : sources.file_writes) CVT_TRY(prepare_file_write(out, w));
  for (std::string& path : sources.deletes) out.changes.emplace_back(NativeDeleteChange{std::move(path)});
  for (NativePathPair& m : sources.moves)
    out.changes.emplace_back(NativeMoveChange{std::move(m.from), std::move(m.to)});
  for (NativePathPair& c : sources.copies)
    out.changes.emplace_back(NativeCopyChange{std::move(c.from), std::move(c.to)});
  // Counted after all hashing, over distinct digests only, so two writes with identical content
  // add one part.
  if (out.parts.size() > kMaxNativeParts)
    return fail(SdkError::client(fmt::format(
        "native publication contains {} unique non-empty parts; the maximum is {}", out.parts.size(), kMaxNativeParts)));
  return out;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)NativeDirectBlob::json_record();
  (void)NativeWriteChange::json_record();
  (void)NativeDeleteChange::json_record();
  (void)NativeMoveChange::json_record();
  (void)NativeCopyChange::json_record();
});

}  // namespace corvinthal::artifact_storage
