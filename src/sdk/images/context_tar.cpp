/*
 * Writes the image service's context tar to a descriptor. Walked context files come first, in walk
 * order, then the injected Dockerfile, then in-memory files sorted by normalised path. A set of
 * written names refuses any in-memory path that repeats an earlier entry. After the tar is
 * finished, the size and SHA-256 are computed by re-reading the same descriptor from offset 0, so
 * the hashed bytes are exactly those written. locate_dockerfile_in_context decides whether the
 * Dockerfile can be referenced inside the context or must be injected.
 */
#include "sdk/images/context_tar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/fs/byte_sink.hpp"
#include "sdk/core/fs/tar.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/images/image_errors.hpp"

namespace corvinthal::images {

namespace {

// Any failure becomes nullopt, and the errno value is not kept.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// pread at explicit offsets reads from 0 regardless of where writing left the file position. size
// is the count of bytes actually read back.
SdkResult<ContextTarDigest> digest_of(int fd) {
  digest::Sha256 sha;
  char buf[8192];
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure(errno, "cannot read the context archive back"));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return ContextTarDigest{size, digest::hex_lower(sha.finish())};
}

}  // namespace

DockerfileLocation locate_dockerfile_in_context(const ParsedDockerfile& parsed,
                                                const std::optional<std::string>& dockerfile_path) {
  DockerfileLocation inject{kInjectedDockerfilePath, parsed.dockerfile_text};
  if (!dockerfile_path) return inject;
  auto file = canonical(*dockerfile_path);
  auto root = canonical(parsed.context_dir.string());
  if (!file || !root) return inject;
  // With root "/a/ctx", "/a/ctx/sub/Dockerfile" gives "sub/Dockerfile". Neither the root itself
  // nor "/a/ctx2/Dockerfile" matches, and both lead to injection.
  std::string prefix = *root == "/" ? "/" : *root + "/";
  if (file->size() <= prefix.size() || file->compare(0, prefix.size(), prefix) != 0) return inject;
  return DockerfileLocation{utf8::lossy(file->substr(prefix.size())), std::nullopt};
}

SdkResult<ContextTarDigest> write_context_tar(const std::string& context_dir,
                                              const std::optional<std::string>& injected_dockerfile,
                                              const std::vector<InMemoryContextFile>& in_memory_files,
                                              int fd, const Emit& emit) {
  FdSink sink(fd);
  tar::Writer tar(sink);
  std::set<std::string> names;

  struct stat st;
  // A context_dir that is missing or not a directory skips the walk, leaving only the injected and
  // in-memory entries.
  if (::stat(context_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    CVT_TRY_ASSIGN(CollectedContext collected, collect_build_context_files(context_dir));
    for (const auto& w : collected.warnings) emit_event(emit, ImageBuildEvent::warning(w));
    for (const auto& f : collected.files) {
      // Checked only when a Dockerfile is injected, and only against a walked file whose path
      // equals the injected one exactly.
      if (injected_dockerfile && f.relative_path == kInjectedDockerfilePath)
        return fail(SdkError::usage(fmt::format(
            "the build context already contains {}/, which is reserved for the injected "
            "Dockerfile",
            kInjectedDockerfilePath)));
      // Uses no progress callback, and the entry name is the lossy UTF-8 relative path.
      CVT_TRY(append_context_file(tar, f.path, f.relative_path, {}));
      names.insert(f.relative_path);
    }
  }

  if (injected_dockerfile) {
    tar::EntryHeader header;
    header.name = kInjectedDockerfilePath;
    header.mode = 0644;
    header.size = injected_dockerfile->size();
    if (auto r = tar.append(header, *injected_dockerfile); !r.ok()) return fail(io_failure(std::move(r).error()));
    names.insert(header.name);
  }

  std::vector<AcceptedInMemoryFile> accepted;
  for (const auto& f : in_memory_files) {
    CVT_TRY_ASSIGN(std::string path, validate_context_relative_path(f.path));
    accepted.push_back({std::move(path), &f});
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const auto& m : accepted) {
    // insert fails for a path already taken by a walked file, the injected Dockerfile or an
    // earlier in-memory file. Entries before the conflict have already been written to fd.
    if (!names.insert(m.path).second)
      return fail(SdkError::usage(fmt::format(
          "in-memory build context file '{}' conflicts with another context file", m.path)));
    tar::EntryHeader header;
    header.name = m.path;
    // Keeps only the permission bits, so 04755 is written as 0755.
    header.mode = m.file->mode & 0777;
    header.size = m.file->content.size();
    if (auto r = tar.append(header, m.file->content); !r.ok()) return fail(io_failure(std::move(r).error()));
  }
  if (auto r = tar.finish(); !r.ok()) return fail(io_failure(std::move(r).error()));
  return digest_of(fd);
}

SdkResult<ContextTarDigest> write_context_tar(const std::string& context_dir,
                                              const std::optional<std::string>& injected_dockerfile,
                                              const std::vector<InMemoryContextFile>& in_memory_files,
                                              const std::string& output_path, const Emit& emit) {
  // Opened for reading too, because digest_of reads the archive back through the same descriptor.
  // UniqueFd closes it after the digest is computed.
  UniqueFd out(::open(output_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(io_failure(errno, "cannot create " + output_path));
  return write_context_tar(context_dir, injected_dockerfile, in_memory_files, out.get(), emit);
}

}  // namespace corvinthal::images
