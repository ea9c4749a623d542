/*
 * Renders build operations into Dockerfile text, then packs that text with the local sources of
 * COPY and ADD operations into a gzip-compressed tar. The archive goes to a temporary file beside
 * the target, which is renamed onto the target only after the tar and gzip streams are finished.
 * Rendering refuses line breaks in the base image, the SDK version and every argument and option,
 * and ends with an SDK install step. ArchiveBuilder stacks a tar writer on a gzip sink on a
 * file-descriptor sink, and entries go in operation order with the Dockerfile last. On any failure
 * after creation the temporary file is unlinked.
 */
#include "sdk/images/image_context_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include "sdk/core/fs/byte_sink.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/fs/tar.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/images/context_files.hpp"

namespace corvinthal::images {

namespace {

// ADD sources whose host is this name or one of its subdomains count as remote and stay out of the
// archive.
constexpr std::string_view kGitHostingHost = "github.com";

SdkError create_error(std::string_view file_path, IoError why) {
  return SdkError::io(std::move(why)).with_prefix(fmt::format("Failed to create file '{}': ", file_path));
}
// Archive failures carry only a detail text, with no errno (0).
SdkError archive_error(std::string detail) {
  return SdkError::io(IoError{std::move(detail), {}, 0}).with_prefix("Failed to write context archive: ");
}

// Text from Python or JSON may hold NUL, which would cut a path short at
// the system call and name another file.
constexpr std::string_view kNulInPath = "path contains a NUL byte";
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// {:?} prints the text escaped, so the offending '\r' or '\n' is visible in the message.
SdkResult<void> refuse_line_break(std::string_view what, std::string_view text) {
  if (has_line_break(text))
    return fail(SdkError::usage(fmt::format("{} must not contain a line break: {:?}", what, text)));
  return {};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

// Backslash-escapes '"' and '\' so the value stays inside ENV's double quotes: a"b becomes a\"b.
std::string escape_quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Options come out as " --name=value" in map order, ahead of the arguments; RUN makes one line per
// argument, each repeating the options, so args ["a","b"] with network=none give "RUN
// --network=none a" and "RUN --network=none b".
SdkResult<std::string> render_operation(const ImageBuildOperation& op) {
  const std::string_view word = operation_kind_text(op.op);
  for (const auto& a : op.args) CVT_TRY(refuse_line_break(fmt::format("{} argument", word), a));
  std::string options;
  for (const auto& [name, value] : op.options) {
    CVT_TRY(refuse_line_break(fmt::format("{} option", word), name));
    CVT_TRY(refuse_line_break(fmt::format("{} option", word), value));
    options += fmt::format(" --{}={}", name, value);
  }
  switch (op.op) {
    case ImageBuildOperationKind::Run: {
      std::vector<std::string> lines;
      for (const auto& a : op.args) lines.push_back(fmt::format("RUN{} {}", options, a));
      return join(lines, "\n");
    }
    case ImageBuildOperationKind::Env:
      // With two or more arguments ENV renders the first two as NAME="VALUE"; with fewer, the
      // arguments are joined with spaces as given.
      if (op.args.size() >= 2)
        return fmt::format("ENV{} {}=\"{}\"", options, op.args[0], escape_quoted(op.args[1]));
      return fmt::format("ENV{} {}", options, join(op.args, " "));
    case ImageBuildOperationKind::Copy:
    case ImageBuildOperationKind::Add:
      return fmt::format("{}{} {}", word, options, join(op.args, " "));
  }
  // Reached only for a value outside the four enumerators.
  return std::string();
}

std::string sdk_requirement(std::string_view version) {
  // A version starting with one of these two-character operators is used as a specifier unchanged:
  // ">=1.2" gives "corvinthal>=1.2", while "1.2" gives "corvinthal==1.2".
  static constexpr std::string_view kOperators[] = {"~=", ">=", "<=", "!=", "=="};
  if (version.size() >= 2)
    for (auto op : kOperators)
      if (version.substr(0, 2) == op) return fmt::format("corvinthal{}", version);
  return fmt::format("corvinthal=={}", version);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, empty when none
};

// Just enough of URL parsing to tell remote ADD sources: the scheme, and the
// host of an authority when there is one.
std::optional<UrlParts> parse_url(std::string_view s) {
  // The scheme must be a letter followed by letters, digits, '+', '-' or '.' up to the first ':';
  // "./a:b" and ":x" are not URLs.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i)
    if (!alpha(s[i]) && !digit(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return std::nullopt;
  UrlParts url{ascii_lower(s.substr(0, colon)), {}};
  std::string_view rest = s.substr(colon + 1);
  static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp"};
  bool special = std::find(std::begin(kSpecial), std::end(kSpecial), url.scheme) != std::end(kSpecial);
  // For the special schemes, any run of '/' or '\' after the colon opens the authority and '\'
  // also ends it; other schemes have an authority only after "//", and otherwise the host stays
  // empty.
  std::string_view stops = special ? "/\\?#" : "/?#";
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return url;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of(stops));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  url.host = ascii_lower(authority);
  return url;
}

bool is_remote_add_source(std::string_view source) {
  auto url = parse_url(source);
  if (!url) return false;
  if (url->scheme == "http" || url->scheme == "https" || url->scheme == "git") return true;
  const std::string& h = url->host;
  return h == kGitHostingHost ||
         (h.size() > kGitHostingHost.size() &&
          h.compare(h.size() - kGitHostingHost.size(), kGitHostingHost.size(), kGitHostingHost) == 0 &&
          h[h.size() - kGitHostingHost.size() - 1] == '.');
}

// True when any '/'-separated component is exactly ".git": "a/.git/x" and ".git" match,
// "a/.gitignore" does not.
bool has_git_component(std::string_view path) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    if (path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos) == ".git")
      return true;
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
}

// The archive name of a local path as written: "." and empty components
// dropped. Absolute paths and ".." would place files outside the directory
// the archive is unpacked into, so they are refused.
Result<std::string, std::string> archive_name(std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return fail(fmt::format("archive entry names must be relative: {}", path));
  std::string out;
  std::size_t pos = 0;
  // Using <= makes the loop handle the final component, even an empty one: "./src//app/" gives
  // "src/app", and "." gives "", the archive root.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view c = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return fail(fmt::format("archive entry names must not contain '..': {}", path));
    if (!out.empty()) out += '/';
    out.append(c);
  }
  return out;
}

// dev and ino identify the temporary archive so a directory walk can skip it; they stay 0 if fstat
// fails.
struct OutputFile {
  UniqueFd fd;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Members are constructed in declaration order, sink, then gzip, then tar, each wrapping the one
// before; out_ is a reference, so the OutputFile must outlive the builder.
class ArchiveBuilder {
 public:
  ArchiveBuilder(const OutputFile& out) : out_(out), sink_(out.fd.get()), gzip_(sink_, 6), tar_(gzip_) {}

  // A non-directory becomes one file entry. A directory gets its own entry, unless its name
  // reduces to the archive root, followed by each entry walk_tree returns, placed under that name.
  Result<void, std::string> add_path(const std::string& source) {
    if (has_nul(source)) return fail(fmt::format("{}: {}", source, kNulInPath));
    CVT_TRY_ASSIGN(std::string name, archive_name(source));
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
      return fail(fmt::format("{}: {}", source, IoError::from_errno(errno).text));
    if (!S_ISDIR(st.st_mode)) {
      if (name.empty()) return fail(fmt::format("archive entry name is empty: {}", source));
      return add_file(source, name);
    }
    if (!name.empty()) CVT_TRY(add_directory(name, st));
    std::vector<WalkEntry> entries;
    std::vector<std::string> skipped_links;
    auto walked = walk_tree(source, WalkOptions{{}, true}, entries, skipped_links);
    if (!walked.ok()) return fail(walked.error().display());
    const std::string prefix = name.empty() ? "" : name + "/";
    for (const auto& e : entries) {
      // The archive being written may lie inside the copied directory.
      if (e.st.st_dev == out_.dev && e.st.st_ino == out_.ino) continue;
      if (S_ISDIR(e.st.st_mode)) {
        CVT_TRY(add_directory(prefix + e.relative, e.st));
      } else {
        CVT_TRY(add_file(e.path, prefix + e.relative));
      }
    }
    return {};
  }

  Result<void, std::string> add_dockerfile(std::string_view text) {
    tar::EntryHeader h;
    // Written at the archive root with mode 0644, after all copied sources.
    h.name = "Dockerfile";
    h.mode = 0644;
    h.size = text.size();
    if (auto r = tar_.append(h, text); !r.ok()) return fail(r.error().text);
    return {};
  }

  Result<void, std::string> finish() {
    // The tar trailer must go through the gzip sink before the gzip stream is closed, hence this
    // order.
    if (auto r = tar_.finish(); !r.ok()) return fail(r.error().text);
    if (auto r = gzip_.finish(); !r.ok()) return fail(r.error().text);
    return {};
  }

 private:
  Result<void, std::string> add_directory(const std::string& name, const struct stat& st) {
    if (auto r = tar_.append(header_from_stat(name, st), ""); !r.ok()) return fail(r.error().text);
    return {};
  }
  Result<void, std::string> add_file(const std::string& path, const std::string& name) {
    auto r = append_context_file(tar_, path, name, {});
    if (!r.ok()) return fail(r.error().display());
    return {};
  }

  const OutputFile& out_;
  FdSink sink_;
  GzipSink gzip_;
  tar::Writer tar_;
};

// Tries up to 100 names of the form file_path plus ".tmp-" plus six random letters or digits.
// O_EXCL turns an existing name into EEXIST and another name is tried; any other error stops at
// once.
SdkResult<OutputFile> create_output_beside(const std::string& file_path) {
  if (has_nul(file_path))
    return fail(create_error(file_path, IoError{std::string(kNulInPath), {}, 0}));
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof counts the terminating NUL, so minus 2 limits the index to 0..61, the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = file_path + ".tmp-";
    for (int i = 0; i < 6; ++i) tmp += kChars[pick(rd)];
    // 0666 before the umask, as the archive itself is to have.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      OutputFile out{UniqueFd(fd), std::move(tmp)};
      struct stat st;
      if (::fstat(fd, &st) == 0) {
        out.dev = st.st_dev;
        out.ino = st.st_ino;
      }
      return out;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  // After 100 collisions err is EEXIST.
  return fail(create_error(file_path, IoError::from_errno(err)));
}

}  // namespace

const json::UnionInfo& json_enum(ImageBuildOperationKind) {
  static const json::UnionInfo& info =
      json::enumeration<ImageBuildOperationKind>("ImageBuildOperationKind", {"COPY", "RUN", "ADD", "ENV"});
  return info;
}

std::string_view operation_kind_text(ImageBuildOperationKind kind) noexcept { return json::wire_name(kind); }

const json::RecordInfo& ImageBuildOperation::json_record() {
  static const json::RecordInfo& info = json::record<ImageBuildOperation>("struct ImageBuildOperation")
                                           .field<&ImageBuildOperation::op>("op")
                                           .field<&ImageBuildOperation::args>("args")
                                           .field<&ImageBuildOperation::options>("options")
                                           .defaulted()
                                           .build();
  return info;
}

SdkResult<std::vector<ImageBuildOperation>> parse_image_build_operations(
    std::string_view operations_json) {
  // The whole array is decoded at once, so one bad element fails the call.
  auto parsed = json::decode<std::vector<ImageBuildOperation>>(operations_json);
  if (!parsed.ok())
    return fail(SdkError::usage(fmt::format("Failed to parse operations JSON: {}", parsed.error().error.text())));
  return std::move(parsed).value();
}

SdkResult<std::string> render_image_dockerfile(
    std::string_view base_image, std::string_view sdk_version,
    const std::vector<ImageBuildOperation>& operations) {
  CVT_TRY(refuse_line_break("base_image", base_image));
  CVT_TRY(refuse_line_break("sdk_version", sdk_version));
  // The three fixed lines come first and the operations follow in the given order; the final RUN
  // installs the SDK as root and fails the build unless /usr/local/bin/function-executor is then
  // executable.
  std::vector<std::string> lines = {fmt::format("FROM {}", base_image), "WORKDIR /app",
                                    "ENV PIP_BREAK_SYSTEM_PACKAGES=1"};
  for (const auto& op : operations) {
    CVT_TRY_ASSIGN(std::string text, render_operation(op));
    lines.push_back(std::move(text));
  }
  lines.push_back("USER root");
  lines.push_back(fmt::format(
      "RUN PIP_USER=false python3 -m pip install --break-system-packages --force-reinstall "
      "--no-cache-dir {} && test -x /usr/local/bin/function-executor",
      sdk_requirement(sdk_version)));
  return join(lines, "\n");
}

SdkResult<void> create_image_context_file(
    std::string_view base_image, std::string_view sdk_version,
    const std::vector<ImageBuildOperation>& operations, const std::string& file_path) {
  // Rendering comes before any file is created, so a usage error leaves nothing on disk.
  CVT_TRY_ASSIGN(std::string dockerfile, render_image_dockerfile(base_image, sdk_version, operations));
  CVT_TRY_ASSIGN(OutputFile out, create_output_beside(file_path));
  // The builder lives inside this lambda, so it and its sinks are destroyed before the temporary
  // file is unlinked or renamed.
  auto written = [&]() -> Result<void, std::string> {
    ArchiveBuilder archive(out);
    for (const auto& op : operations) {
      // Only the first argument of COPY and ADD is archived, under its path as written; RUN and
      // ENV add nothing.
      if (op.args.empty()) continue;
      const std::string& source = op.args.front();
      if (op.op == ImageBuildOperationKind::Copy) {
        CVT_TRY(archive.add_path(source));
      } else if (op.op == ImageBuildOperationKind::Add) {
        struct stat st;
        // ADD sources that are URLs, hold a .git component or NUL, or cannot be stat'ed are
        // skipped without error, whereas a missing COPY source fails the whole call.
        if (is_remote_add_source(source) || has_git_component(source) || has_nul(source) ||
            ::stat(source.c_str(), &st) != 0)
          continue;
        CVT_TRY(archive.add_path(source));
      }
    }
    CVT_TRY(archive.add_dockerfile(dockerfile));
    return archive.finish();
  }();
  if (!written.ok()) {
    ::unlink(out.path.c_str());
    return fail(archive_error(std::move(written).error()));
  }
  // The archive is whole; what can still fail is placing it at `file_path`
  // (a directory there, an empty path), a failure to create that file.
  if (::rename(out.path.c_str(), file_path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    int err = errno;
    ::unlink(out.path.c_str());
    return fail(create_error(file_path, IoError::from_errno(err)));
  }
  return {};
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)ImageBuildOperation::json_record();
});

}  // namespace corvinthal::images
