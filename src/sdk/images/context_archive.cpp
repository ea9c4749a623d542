/*
 * Packs a local build context into a gzip-compressed tar in a temporary file. It checks that the
 * directory exists, collects file stats and walk warnings, rejects in-memory files that clash with
 * walked paths, and sums sizes for ArchiveProgress. Each file and in-memory entry then flows
 * through tar::Writer into GzipSink into FdSink. After tar and gzip are finished in that order,
 * the file's size is read and a ContextArchive takes ownership of the file.
 */
#include "sdk/images/context_archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/core/fs/byte_sink.hpp"
#include "sdk/core/fs/tar.hpp"
#include "sdk/images/context_progress.hpp"
#include "sdk/images/image_errors.hpp"

namespace corvinthal::images {

SdkResult<ContextArchive> write_context_archive(const BuildContext& context, const Emit& emit) {
  const std::string& dir = context.directory;
  struct stat dst;
  // stat follows symbolic links, so a link to a directory is accepted. A missing path or a
  // non-directory fails before any temporary file is created.
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return fail(SdkError::failed(fmt::format("Local build context not found: {}", dir)));
  emit_event(emit, ImageBuildEvent::status(fmt::format("Creating build context archive from {}...", dir)));

  auto created = TempFile::create("corvinthal-build-context-", ".tar.gz");
  if (!created.ok()) return fail(io_failure(std::move(created).error()));
  TempFile file = std::move(created).value();
  FdSink file_sink(file.fd());
  GzipSink gzip(file_sink, 1);
  // Each writer holds a reference to the sink below it, so all three locals must stay alive until
  // both finish calls are done.
  tar::Writer tar(gzip);

  CVT_TRY_ASSIGN(CollectedContext collected, stat_build_context_files(dir));
  for (const auto& w : collected.warnings) emit_event(emit, ImageBuildEvent::warning(w));
  std::set<std::string> walked;
  for (const auto& f : collected.files) walked.insert(f.relative_path);
  CVT_TRY_ASSIGN(auto in_memory, check_in_memory_context_conflicts(context.in_memory_files, walked, dir));

  std::uint64_t total = 0;
  // The total saturates at UINT64_MAX instead of wrapping; it feeds only the progress reporter and
  // the summary.
  auto add = [&](std::uint64_t n) { total = total > UINT64_MAX - n ? UINT64_MAX : total + n; };
  for (const auto& f : collected.files) add(f.size);
  for (const auto& m : in_memory) add(m.file->content.size());
  ArchiveProgress progress(emit, total);
  progress.start();

  for (const auto& f : collected.files) {
    CVT_TRY_ASSIGN(std::uint64_t size,
                   append_context_file(tar, f.path, f.relative_path,
                                       [&](std::uint64_t n) { progress.on_read(n); }));
    progress.complete_entry(size);
  }
  for (const auto& m : in_memory) {
    tar::EntryHeader header;
    header.name = m.path;
    // Only the permission bits are kept; file-type and setuid/setgid/sticky bits are dropped.
    header.mode = m.file->mode & 0777;
    header.size = m.file->content.size();
    if (auto r = tar.append(header, m.file->content); !r.ok()) return fail(io_failure(std::move(r).error()));
    progress.complete_entry(header.size);
  }
  progress.finish();

  // The tar is finished first so its end records go through gzip, which then completes its stream;
  // the fstat comes after both so st_size is the final compressed size.
  if (auto r = tar.finish(); !r.ok()) return fail(io_failure(std::move(r).error()));
  if (auto r = gzip.finish(); !r.ok()) return fail(io_failure(std::move(r).error()));
  struct stat ast;
  if (::fstat(file.fd(), &ast) != 0)
    return fail(io_failure(errno, "cannot read " + file.path()));
  const std::uint64_t file_count = collected.files.size() + in_memory.size();
  const std::uint64_t compressed = static_cast<std::uint64_t>(ast.st_size);
  emit_event(emit, ImageBuildEvent::status(fmt::format(
                       "Build context: {} files, {} uncompressed, {} compressed", file_count,
                       format_byte_size(total), format_byte_size(compressed))));
  return ContextArchive(std::move(file), file_count, total, compressed);
}

}  // namespace corvinthal::images
