#pragma once
// What goes into a build context: the regular files found by walking the
// context directory under its ".dockerignore" rules, and files that exist
// only in memory. Shared by the rootfs road's compressed archive, the image
// service's plain archive and the image context file.
//
// The walk follows symbolic links, since a context may link files in from
// elsewhere in the repository, but only to targets inside the walk's root: a
// repository that links to the user's private files must not get them
// packed into an image. Such links are skipped with a warning, and so are
// directory links that lead back to a directory being walked.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/fs/tar.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::images {

struct InMemoryContextFile {
  std::string path;  // inside the context
  std::string content;
  std::uint32_t mode = 0644;  // only the permission bits 0777 are used
};

struct BuildContext {
  std::string directory;
  std::vector<InMemoryContextFile> in_memory_files;
};

struct ContextFile {
  std::string path;           // the context directory joined with the names walked
  std::string relative_path;  // "/"-joined, invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;     // filled by stat_build_context_files
};

struct CollectedContext {
  std::vector<ContextFile> files;
  std::vector<std::string> warnings;  // links skipped by the walk
};

// The normalised relative path ("a//b/" gives "a/b"), or a usage error for a
// path with a root, ".", ".." (a leading "./" included), invalid UTF-8, or
// no component at all.
SdkResult<std::string> validate_context_relative_path(std::string_view path);

// Decides whether a path below the root (relative, "/"-separated) is left
// out; `is_dir` tells directories from files.
using ExcludeRule = std::function<bool(std::string_view relative, bool is_dir)>;

// The ".dockerignore" rules of a context directory; none when the file is
// absent or not a regular file. Fails with "failed to parse {}: {}".
SdkResult<ExcludeRule> load_context_ignore_rules(const std::string& directory);

// One entry found by walk_tree, with its status (links followed).
struct WalkEntry {
  std::string path;
  std::string relative;  // raw bytes, "/"-separated
  struct stat st;
};

struct WalkOptions {
  ExcludeRule exclude;        // empty: nothing excluded
  bool include_directories = false;  // report directories before their contents
};

// Walks `directory` depth first, entries of each directory in byte order of
// their names. Listing failures are Io errors; entries whose status cannot
// be read (dangling links) and anything but files and directories are
// skipped silently.
SdkResult<void> walk_tree(const std::string& directory, const WalkOptions& options,
                          std::vector<WalkEntry>& out, std::vector<std::string>& warnings);

// The context's files under its ignore rules, without sizes.
SdkResult<CollectedContext> collect_build_context_files(const std::string& directory);
// The same, with each file's size as the walk saw it.
SdkResult<CollectedContext> stat_build_context_files(const std::string& directory);

struct AcceptedInMemoryFile {
  std::string path;  // normalised
  const InMemoryContextFile* file;
};

// Validates each in-memory path in list order, refuses one equal to a
// walked file, and returns them sorted by path, refusing duplicates.
SdkResult<std::vector<AcceptedInMemoryFile>> check_in_memory_context_conflicts(
    const std::vector<InMemoryContextFile>& files, const std::set<std::string>& walked,
    const std::string& directory);

// Streams an opened file's first `size` bytes into the current tar entry;
// `on_read` sees the bytes of this file read so far after every read.
// Returns the number of bytes read, which is short of `size` when the file
// shrank meanwhile.
Result<std::uint64_t, IoError> copy_file_data(int fd, std::uint64_t size, tar::Writer& writer,
                                              const std::function<void(std::uint64_t)>& on_read);

// Appends the file at `path` as a regular entry named `name`, with the
// mode, owner, group, modification time and size that the opened file
// reports. Fails with file_changed_error when it shrank before its data was
// read; a file that grew is cut at that size. Returns the size.
SdkResult<std::uint64_t> append_context_file(tar::Writer& writer, const std::string& path,
                                             const std::string& name,
                                             const std::function<void(std::uint64_t)>& on_read);

// The tar header of a file or directory from its status: its own mode,
// owner, group and modification time.
tar::EntryHeader header_from_stat(std::string name, const struct stat& st);

// "Build context file changed while archiving: {} (expected {}, read {})"
SdkError file_changed_error(const std::string& path, std::uint64_t expected,
                            std::uint64_t read);

}  // namespace corvinthal::images
