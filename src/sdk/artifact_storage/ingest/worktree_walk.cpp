/*
 * Walks a directory tree below a root and appends a PushSource for each regular file and symbolic
 * link that git-style ignore rules keep. walk_worktree opens the root and loads the global
 * excludes file that global_excludes_file finds from HOME and XDG_CONFIG_HOME. It then hands both
 * to a Walker. The Walker keeps a stack of per-directory Levels that follows the recursion:
 * walk_dir pushes the directory's .gitignore and .git/info/exclude rules, walk_entries lists and
 * sorts the entries and checks each with ignored(), and the level is popped on return. Every entry
 * is examined or opened relative to its parent's descriptor, and symbolic links are never
 * followed.
 */
#include "sdk/artifact_storage/ingest/worktree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "sdk/core/fs/ignore.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/core/encoding/utf8.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

namespace fs = std::filesystem;

// The whole content of a file relative to `dirfd`; nullopt when it cannot be
// opened or read (ignore files that cannot be read are no error).
std::optional<std::string> read_text_at(int dirfd, const char* name) {
  // UniqueFd closes the descriptor on every return path; O_CLOEXEC keeps it out of child
  // processes.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read of zero bytes is end of file, so an empty file yields an empty string, not nullopt.
    if (n == 0) return text;
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error discards what was read so far.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_text(const fs::path& path) {
  return read_text_at(AT_FDCWD, path.c_str());
}

// Newline is left out because the config text is already split at newlines.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The value of the first line of the form `excludesfile = value`: the key
// in any case, spaces around "=", one optional pair of double quotes around a
// value without spaces. Git's section structure is not looked at.
std::optional<std::string> excludes_file_setting(std::string_view config) {
  static constexpr std::string_view kKey = "excludesfile";
  // Lines are consumed one at a time until the first acceptable setting; e.g. the line `
  // ExcludesFile = "~/ign"` matches case-insensitively and yields ~/ign.
  while (!config.empty()) {
    const auto nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    // A last line without a trailing newline consumes the rest, which ends the loop.
    config.remove_prefix(nl == std::string_view::npos ? config.size() : nl + 1);

    auto skip_spaces = [&] {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    };
    skip_spaces();
    if (line.size() < kKey.size()) continue;
    bool key = true;
    for (std::size_t i = 0; i < kKey.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != kKey[i]) key = false;
    if (!key) continue;
    line.remove_prefix(kKey.size());
    skip_spaces();
    // A key followed by anything but spaces and '=' (e.g. excludesfilex) is not this setting.
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skip_spaces();
    // The opening and closing quotes are removed independently, each together with the spaces just
    // inside it.
    if (!line.empty() && line.front() == '"') {
      line.remove_prefix(1);
      skip_spaces();
    }
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line.size() > 1 && line.back() == '"') {
      line.remove_suffix(1);
      while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    }
    // A value with inner white space, such as "a b", is rejected and the search continues with
    // later lines.
    if (line.empty() || std::any_of(line.begin(), line.end(), is_space)) continue;
    return std::string(line);
  }
  return std::nullopt;
}

// Every "~" stands for the home directory.
std::string expand_home(std::string_view value, const std::string& home) {
  std::string out;
  for (char c : value) {
    // With home /h, "~/x" becomes /h/x; with an empty home it becomes /x.
    if (c == '~') out += home;
    else out += c;
  }
  return out;
}

std::string walker_error_text(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), IoError::from_errno(err).text);
}

// The ignore rules that apply inside one directory of the walk.
struct Level {
  ignore::RuleSet gitignore;
  ignore::RuleSet exclude;  // ".git/info/exclude"
};

struct Entry {
  std::string name;
  unsigned char type;  // d_type
};

class Walker {
 public:
  // global is moved in; out_ is held by reference and must outlive the walker.
  Walker(std::vector<PushSource>& out, ignore::RuleSet global) : out_(out), global_(std::move(global)) {}

  SdkResult<void> walk_dir(int dirfd, const std::string& rel_dir, const std::string& repo_dir,
                           const fs::path& local_dir) {
    // The level is pushed before the entries are walked and popped whatever they return, so
    // levels_ holds exactly the directories from the root down to the current one.
    levels_.push_back(read_level(dirfd, rel_dir));
    auto r = walk_entries(dirfd, rel_dir, repo_dir, local_dir);
    levels_.pop_back();
    return r;
  }

 private:
  static Level read_level(int dirfd, const std::string& rel_dir) {
    Level level;
    // A missing or unreadable .gitignore leaves an empty rule set; patterns are parsed relative to
    // rel_dir, the directory's path from the root.
    if (auto text = read_text_at(dirfd, ".gitignore")) level.gitignore = ignore::RuleSet::parse(*text, rel_dir);
    // This exclude file is looked for below every walked directory, not only the root, relative to
    // that directory's descriptor.
    if (auto text = read_text_at(dirfd, ".git/info/exclude")) level.exclude = ignore::RuleSet::parse(*text, rel_dir);
    return level;
  }

  // .gitignore files first, deepest first; then info/exclude the same way;
  // then the global file.
  bool ignored(const std::string& rel, bool is_dir) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (auto m = it->gitignore.match(rel, is_dir); m != ignore::Match::None) return m == ignore::Match::Ignore;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (auto m = it->exclude.match(rel, is_dir); m != ignore::Match::None) return m == ignore::Match::Ignore;
    // The global rules decide only when no per-directory rule matched; no match at all keeps the
    // entry.
    return global_.match(rel, is_dir) == ignore::Match::Ignore;
  }

  static SdkResult<std::vector<Entry>> list(int dirfd, const fs::path& local_dir) {
    // fdopendir receives a duplicate because closedir closes it; the caller's dirfd stays open.
    const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!dir) {
      const int err = errno;
      if (dup_fd >= 0) ::close(dup_fd);
      return fail(SdkError::client(walker_error_text(local_dir, err)));
    }
    std::vector<Entry> entries;
    for (;;) {
      // readdir returns null both at the end and on error; clearing errno beforehand tells the two
      // apart.
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) break;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(Entry{std::string(name), d->d_type});
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(SdkError::client(walker_error_text(local_dir, err)));
    // Sorting makes the walk order independent of the file system's listing order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  SdkResult<void> walk_entries(int dirfd, const std::string& rel_dir, const std::string& repo_dir,
                               const fs::path& local_dir) {
    CVT_TRY_ASSIGN(auto entries, list(dirfd, local_dir));
    for (const Entry& e : entries) {
      // .git is skipped at every depth before the ignore rules run, so no negation can keep it.
      if (e.name == ".git") continue;
      // rel keeps the raw name bytes for ignore matching; e.g. a.txt under rel_dir src gives
      // src/a.txt.
      const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      const fs::path local = local_dir / e.name;

      struct stat st {};
      bool have_stat = false;
      unsigned char type = e.type;
      // Without d_type the stat decides; links and other non-directories are then classed as
      // DT_REG for matching.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return fail(SdkError::io(IoError::from_errno(errno)));
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      // Ignored entries are skipped before any stat, so an ignored directory is never opened.
      if (ignored(rel, type == DT_DIR)) continue;
      if (!have_stat && ::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(SdkError::io(IoError::from_errno(errno)));

      // Only the repository path is made valid UTF-8; local paths and openat keep the original
      // bytes.
      const std::string name = utf8::lossy(e.name);
      const std::string repo = repo_dir.empty() ? name : repo_dir + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW refuses to descend if the entry became a link after it was examined.
        UniqueFd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return fail(SdkError::client(walker_error_text(local, errno)));
        CVT_TRY(walk_dir(sub.get(), rel, repo, local));
      } else if (S_ISREG(st.st_mode)) {
        // Any of the three execute bits counts; e.g. 0744 gives MODE_EXECUTABLE and 0644 gives
        // MODE_FILE.
        const std::uint32_t mode = (st.st_mode & 0111) ? MODE_EXECUTABLE : MODE_FILE;
        out_.push_back(PushSource{repo, source::Path{local}, mode, false});
      } else if (S_ISLNK(st.st_mode)) {
        CVT_TRY_ASSIGN(auto target, read_link(dirfd, e.name, st));
        out_.push_back(PushSource{repo, source::Bytes{std::move(target)}, MODE_SYMLINK, false});
      }
    }
    return {};
  }

  static SdkResult<std::vector<std::uint8_t>> read_link(int dirfd, const std::string& name,
                                                         const struct stat& st) {
    // One byte beyond the reported size tells a complete read from a truncated one; e.g. target
    // a/b with st_size 3 gives a 4-byte buffer, readlinkat returns 3, and the vector is cut to 3.
    // A size of 0 starts at 65 bytes.
    std::vector<std::uint8_t> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 64) + 1);
    for (;;) {
      const ssize_t n = ::readlinkat(dirfd, name.c_str(), reinterpret_cast<char*>(target.data()), target.size());
      if (n < 0) return fail(SdkError::io(IoError::from_errno(errno)));
      // A full buffer may hold a truncated target (the link changed since
      // it was examined): try again with more room.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  std::vector<PushSource>& out_;
  ignore::RuleSet global_;
  // Holds the root level first and the deepest level last; ignored() scans it from the back.
  std::vector<Level> levels_;
};

}  // namespace

IgnoreEnvironment IgnoreEnvironment::from_process() {
  IgnoreEnvironment env;
  // An unset variable stays nullopt; a set but empty one is kept and treated as absent by
  // global_excludes_file.
  if (const char* v = std::getenv("HOME")) env.home = v;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = v;
  return env;
}

std::optional<fs::path> global_excludes_file(const IgnoreEnvironment& env) {
  const bool has_home = env.home && !env.home->empty();
  std::optional<fs::path> xdg;
  // An empty or unset XDG_CONFIG_HOME falls back to HOME/.config, e.g. /h/.config for HOME=/h.
  if (env.xdg_config_home && !env.xdg_config_home->empty()) xdg = fs::path(*env.xdg_config_home);
  else if (has_home) xdg = fs::path(*env.home) / ".config";

  std::optional<std::string> setting;
  // ~/.gitconfig wins; the XDG config is read only when it yields no usable setting.
  if (has_home)
    if (auto text = read_text(fs::path(*env.home) / ".gitconfig")) setting = excludes_file_setting(*text);
  if (!setting && xdg)
    if (auto text = read_text(*xdg / "git" / "config")) setting = excludes_file_setting(*text);
  if (setting) return fs::path(expand_home(*setting, has_home ? *env.home : std::string()));
  // E.g. /h/.config/git/ignore when neither config names a file.
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

SdkResult<void> walk_worktree(const fs::path& root, std::vector<PushSource>& out) {
  return walk_worktree(root, out, IgnoreEnvironment::from_process());
}

SdkResult<void> walk_worktree(const fs::path& root, std::vector<PushSource>& out,
                              const IgnoreEnvironment& env) {
  struct stat st {};
  // The root is followed when it is a link; anything but a directory has an
  // empty relative path and so yields nothing.
  if (::stat(root.c_str(), &st) != 0) {
    const int err = errno;
    // If stat fails but lstat succeeds (e.g. a dangling link), the walk yields nothing; if both
    // fail, the error carries stat's errno.
    if (::lstat(root.c_str(), &st) != 0) return fail(SdkError::client(walker_error_text(root, err)));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};

  // Unlike subdirectories, the root is opened without O_NOFOLLOW, which matches the stat above.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(SdkError::client(walker_error_text(root, errno)));

  ignore::RuleSet global;
  if (auto file = global_excludes_file(env))
    if (auto text = read_text(*file)) global = ignore::RuleSet::parse(*text);

  Walker walker(out, std::move(global));
  // Relative and repository paths start empty, and local paths are built from root.
  return walker.walk_dir(fd.get(), std::string(), std::string(), root);
}

}  // namespace corvinthal::artifact_storage::ingest
