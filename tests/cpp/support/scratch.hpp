#pragma once
// Helpers for tests that work with real files and real peer programs: a
// scratch directory removed at the end of the test, file creation, and a
// command runner that captures standard output.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvinthal::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvt-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Tests may leave unreadable directories behind; make them removable.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to `rel`, creating parent directories.
  std::filesystem::path write(std::string_view rel, std::string_view content = {},
                              mode_t mode = 0644) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  void symlink(std::string_view target, std::string_view rel) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    if (::symlink(std::string(target).c_str(), p.c_str()) != 0) ADD_FAILURE() << "symlink " << p;
  }

 private:
  std::filesystem::path path_;
};

// Single-quotes `s` for /bin/sh.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct CommandOutput {
  int status = -1;  // exit status, -1 when the command could not run
  std::string out;
};

// Runs `command` with /bin/sh and returns its exit status and standard output.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Splits `text` at `sep`, dropping one empty field at the end.
inline std::vector<std::string> split_lines(std::string_view text, char sep = '\n') {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto p = text.find(sep);
    out.emplace_back(text.substr(0, p));
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
  return out;
}

}  // namespace corvinthal::test
