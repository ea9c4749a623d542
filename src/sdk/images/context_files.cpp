/*
 * Gathers the files of a build context and streams them into tar entries. walk_tree resolves the
 * root once. A Walker then recurses depth first through sorted listings. It follows symbolic links
 * only when their resolved target stays under that root, and keeps the device and inode of each
 * directory on the current path to stop loops. collect_build_context_files loads the ignore rules
 * first and hands them to the walk as its exclude rule, and stat_build_context_files adds sizes
 * afterwards. append_context_file takes the header from fstat of the descriptor it reads, so the
 * declared size and the copied bytes come from the same open file.
 */
#include "sdk/images/context_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/fs/file_read.hpp"
#include "sdk/core/fs/ignore.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/images/context_progress.hpp"
#include "sdk/images/image_errors.hpp"

namespace corvinthal::images {

namespace {

// Lets unique_ptr close the directory stream on every return from list, including the error
// returns inside its read loop.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Adds a slash only when dir lacks one: ("ctx", "a") and ("ctx/", "a") both give "ctx/a", and ("",
// "a") gives "/a".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// realpath with a null buffer allocates its result, which the unique_ptr releases with free. errno
// is read straight after the failed call, before anything else can overwrite it.
SdkResult<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(io_failure(errno, "cannot resolve " + path));
  return std::string(resolved.get());
}

// Uses a string prefix plus a '/' boundary, so root "/src/ctx" accepts "/src/ctx" and "/src/ctx/a"
// but refuses "/src/ctx2/a". Root "/" contains every path. Both arguments are realpath results
// here, so no ".." or link can hide in them.
bool lies_within(const std::string& root, const std::string& target) {
  if (root == "/") return true;
  return target == root ||
         (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
          target[root.size()] == '/');
}

// Two different paths that reach the same directory, for example through a link, yield equal ids.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Built by walk_tree as an aggregate. on_path is the stack of directory ids from the root down to
// the directory being listed. out and warnings are the caller's vectors and are appended to in
// walk order. root_real serves the link check, and root_shown appears only in warning text.
struct Walker {
  const WalkOptions& options;
  std::string root_real;
  std::string root_shown;
  std::vector<DirId> on_path;
  std::vector<WalkEntry>& out;
  std::vector<std::string>& warnings;

  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // checked after it. Sorting the names bytewise makes the output order independent of the file
  // system's listing order.
  SdkResult<std::vector<std::string>> list(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return fail(io_failure(errno, "cannot list " + dir));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return fail(io_failure(errno, "cannot list " + dir));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // prefix is dir's relative path with a trailing slash, and empty at the root, so nested names
  // come out as "a/b/c".
  SdkResult<void> walk(const std::string& dir, const std::string& prefix) {
    CVT_TRY_ASSIGN(std::vector<std::string> names, list(dir));
    for (const std::string& name : names) {
      WalkEntry entry{join(dir, name), prefix + name, {}};
      // lstat is used first so that a link is seen as a link. An entry that vanished since the
      // listing is dropped here.
      if (::lstat(entry.path.c_str(), &entry.st) != 0) continue;
      bool link = S_ISLNK(entry.st.st_mode);
      std::string target;
      if (link) {
        auto resolved = real_path(entry.path);
        // For a link, entry.st is overwritten by stat of the target, so the type checks below and
        // the recorded status describe what the link points at. A dangling link fails realpath or
        // stat and is skipped.
        if (!resolved.ok() || ::stat(entry.path.c_str(), &entry.st) != 0) continue;
        target = std::move(resolved).value();
      }
      bool is_dir = S_ISDIR(entry.st.st_mode);
      // Anything but a regular file or directory, such as a FIFO, socket or device, is dropped
      // without a warning.
      if (!is_dir && !S_ISREG(entry.st.st_mode)) continue;
      // The exclude rule runs before the link check, so an excluded link that points outside
      // produces no warning. An excluded directory is never descended into.
      if (options.exclude && options.exclude(entry.relative, is_dir)) continue;
      // The check uses the fully resolved target. A chain of links that ends inside the root is
      // accepted even if it passes outside on the way.
      if (link && !lies_within(root_real, target)) {
        warnings.push_back(fmt::format(
            "Skipping symbolic link '{}' in {}: its target lies outside that directory",
            utf8::lossy(entry.relative), root_shown));
        continue;
      }
      if (!is_dir) {
        out.push_back(std::move(entry));
        continue;
      }
      // The root's own id sits at the bottom of on_path, so a link back to the root or to any
      // ancestor is refused here instead of recursing without end.
      DirId id{entry.st.st_dev, entry.st.st_ino};
      if (std::find(on_path.begin(), on_path.end(), id) != on_path.end()) {
        warnings.push_back(fmt::format(
            "Skipping '{}' in {}: it leads back to a directory that contains it",
            utf8::lossy(entry.relative), root_shown));
        continue;
      }
      // Copied now because entry may be moved into out on the next line.
      std::string child_path = entry.path;
      std::string child_prefix = entry.relative + "/";
      if (options.include_directories) out.push_back(std::move(entry));
      // Pushed before recursing and popped after, so on_path holds only ancestors. Two sibling
      // links to the same outside-the-stack directory are therefore both walked.
      on_path.push_back(id);
      CVT_TRY(walk(child_path, child_prefix));
      on_path.pop_back();
    }
    return {};
  }
};

}  // namespace

// Splits on '/' and drops empty components, so "a//b/" yields "a" and "b" and returns "a/b". After
// the last component pos is set to size + 1, which ends the loop. The loop also runs at pos ==
// size to handle a trailing slash.
SdkResult<std::string> validate_context_relative_path(std::string_view path) {
  auto refused = [&] {
    return fail(SdkError::usage(fmt::format(
        "Build context path must be relative and cannot contain '.' or '..': {}",
        utf8::lossy(path))));
  };
  if (!path.empty() && path.front() == '/') return refused();
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view component =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (component.empty()) continue;
    // Path splitting folds "." inside a path; only a leading one is a
    // component of its own.
    if (component == ".") {
      if (first) return refused();
      continue;
    }
    first = false;
    if (component == "..") return refused();
    if (!utf8::is_valid(component))
      return fail(SdkError::usage(
          fmt::format("Build context path is not valid UTF-8: {}", utf8::lossy(path))));
    if (!out.empty()) out += '/';
    out.append(component);
  }
  // Only the empty string reaches this point, because any path made of slashes was refused as
  // rooted.
  if (out.empty()) return fail(SdkError::usage("Build context path cannot be empty"));
  return out;
}

// A missing or non-regular file yields an empty ExcludeRule, which the walker never calls. Read
// and parse errors fail the call. The parsed set lives in a shared_ptr captured by the lambda, so
// every copy of the rule shares it and keeps it alive.
SdkResult<ExcludeRule> load_context_ignore_rules(const std::string& directory) {
  std::string ignore_file = join(directory, ".dockerignore");
  struct stat st;
  if (::stat(ignore_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ExcludeRule{};
  auto parse_failure = [&](std::string_view why) {
    return fail(SdkError::failed(fmt::format("failed to parse {}: {}", ignore_file, why)));
  };
  auto read = read_whole_file(ignore_file);
  if (!read.ok()) return parse_failure(read.error().text);
  const std::string& text = *read;
  std::vector<ignore::RuleError> errors;
  auto rules = std::make_shared<const ignore::RuleSet>(ignore::RuleSet::parse(text, {}, &errors));
  // Only the first parse error is reported.
  if (!errors.empty()) return parse_failure(errors.front().text());
  if (rules->empty()) return ExcludeRule{};
  return ExcludeRule([rules](std::string_view relative, bool is_dir) {
    return rules->match(relative, is_dir) == ignore::Match::Ignore;
  });
}

// The root is resolved for the containment check. The walk itself starts from directory as given,
// so WalkEntry paths keep the caller's spelling. The root's dev and ino seed on_path so that loops
// back to it are caught.
SdkResult<void> walk_tree(const std::string& directory, const WalkOptions& options,
                          std::vector<WalkEntry>& out, std::vector<std::string>& warnings) {
  CVT_TRY_ASSIGN(std::string root_real, real_path(directory));
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0)
    return fail(io_failure(errno, "cannot read " + directory));
  Walker w{options, std::move(root_real), directory, {{st.st_dev, st.st_ino}}, out, warnings};
  return w.walk(directory, "");
}

// Directories are not reported. Each raw relative name passes through utf8::lossy, and sizes stay
// 0.
SdkResult<CollectedContext> collect_build_context_files(const std::string& directory) {
  CVT_TRY_ASSIGN(ExcludeRule rules, load_context_ignore_rules(directory));
  std::vector<WalkEntry> entries;
  CollectedContext collected;
  CVT_TRY(walk_tree(directory, WalkOptions{std::move(rules), false}, entries, collected.warnings));
  collected.files.reserve(entries.size());
  for (auto& e : entries)
    collected.files.push_back(ContextFile{std::move(e.path), utf8::lossy(e.relative), 0});
  return collected;
}

// Sizes come from a second stat after the walk, following links. A file removed in between fails
// the whole call.
SdkResult<CollectedContext> stat_build_context_files(const std::string& directory) {
  CVT_TRY_ASSIGN(CollectedContext collected, collect_build_context_files(directory));
  for (auto& f : collected.files) {
    struct stat st;
    if (::stat(f.path.c_str(), &st) != 0)
      return fail(io_failure(errno, "cannot read " + f.path));
    f.size = static_cast<std::uint64_t>(st.st_size);
  }
  return collected;
}

// Each path is validated in list order, so the first invalid one stops the call before any later
// path is checked. The results point into files, which must outlive them. After the stable sort,
// equal paths are adjacent: "a//b" and "a/b" both normalise to "a/b" and are refused as
// duplicates.
SdkResult<std::vector<AcceptedInMemoryFile>> check_in_memory_context_conflicts(
    const std::vector<InMemoryContextFile>& files, const std::set<std::string>& walked,
    const std::string& directory) {
  std::vector<AcceptedInMemoryFile> accepted;
  for (const auto& f : files) {
    CVT_TRY_ASSIGN(std::string path, validate_context_relative_path(f.path));
    if (walked.count(path))
      return fail(SdkError::usage(fmt::format(
          "In-memory build context file '{}' conflicts with a file in {}", path, directory)));
    accepted.push_back({std::move(path), &f});
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < accepted.size(); ++i)
    if (accepted[i].path == accepted[i - 1].path)
      return fail(SdkError::usage(fmt::format(
          "In-memory build context contains duplicate path '{}'", accepted[i].path)));
  return accepted;
}

Result<std::uint64_t, IoError> copy_file_data(int fd, std::uint64_t size, tar::Writer& writer,
                                              const std::function<void(std::uint64_t)>& on_read) {
  // want is capped at the bytes still owed, so a file that grew is cut at size. It is also capped
  // at the buffer and at INT_MAX.
  std::string buf(256 * 1024, '\0');
  std::uint64_t read_so_far = 0;
  while (read_so_far < size) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buf.size(), size - read_so_far, INT_MAX}));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // End of file before size ends the loop with a short count, and the caller decides what that
    // means.
    if (n == 0) break;
    read_so_far += static_cast<std::uint64_t>(n);
    CVT_TRY(writer.write_data(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    // on_read receives this file's running total, not the increment.
    if (on_read) on_read(read_so_far);
  }
  return read_so_far;
}

// The type is forced to Regular even if the status describes a directory. header.size, taken from
// fstat of the open descriptor, is both what the entry declares and how much is copied.
SdkResult<std::uint64_t> append_context_file(tar::Writer& writer, const std::string& path,
                                             const std::string& name,
                                             const std::function<void(std::uint64_t)>& on_read) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(io_failure(errno, "cannot open " + path));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(io_failure(errno, "cannot read " + path));
  tar::EntryHeader header = header_from_stat(name, st);
  header.type = tar::EntryType::Regular;
  if (auto r = writer.begin_entry(header); !r.ok()) return fail(io_failure(std::move(r).error()));
  auto copied = copy_file_data(in.get(), header.size, writer, on_read);
  if (!copied.ok()) return fail(io_failure(std::move(copied).error()));
  // A short entry would misalign every entry after it.
  if (*copied != header.size) return fail(file_changed_error(path, header.size, *copied));
  if (auto r = writer.end_entry(); !r.ok()) return fail(io_failure(std::move(r).error()));
  return header.size;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the type bits. A directory named
// "d" with mode 040755 becomes "d/" with mode 0755 and size 0. A negative modification time is
// clamped to 0.
tar::EntryHeader header_from_stat(std::string name, const struct stat& st) {
  tar::EntryHeader h;
  bool dir = S_ISDIR(st.st_mode);
  if (dir && (name.empty() || name.back() != '/')) name += '/';
  h.name = std::move(name);
  h.type = dir ? tar::EntryType::Directory : tar::EntryType::Regular;
  h.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  h.size = dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  return h;
}

// Both sizes are shown through format_byte_size, so a small shortfall can look equal when rounded,
// such as 1.50 KiB each.
SdkError file_changed_error(const std::string& path, std::uint64_t expected,
                            std::uint64_t read) {
  return SdkError::failed(
      fmt::format("Build context file changed while archiving: {} (expected {}, read {})", path,
                  format_byte_size(expected), format_byte_size(read)));
}

}  // namespace corvinthal::images
