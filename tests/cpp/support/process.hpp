#pragma once
// Runs peer programs (tar, gzip, git, dash, python3, sha256sum) from tests.

#include <string>
#include <vector>

namespace cvt_test {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program could not be started or was signalled
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (looked up on PATH) with `input` on its standard input, in
// `cwd` when not empty.
ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::string& cwd = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file, creating parent directories.
  void write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  void mkdir(const std::string& rel) const;
  void symlink(const std::string& target, const std::string& rel) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// The fields of `text` between `sep` bytes; a trailing separator ends the
// last field rather than starting an empty one.
std::vector<std::string> split_fields(const std::string& text, char sep);

}  // namespace cvt_test
