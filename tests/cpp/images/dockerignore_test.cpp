/*
 * Tests collect_build_context_files against .dockerignore rules. A fixed tree is written under
 * each rule set. The collected relative paths, sorted, are compared with a literal list or with
 * what git reports for the same rules placed in a .gitignore. The remaining cases cover unusual
 * forms of the ignore file and a pattern that fails to parse.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/images/context_files.hpp"
#include "support/process.hpp"

namespace corvinthal::images {
namespace {

using cvt_test::TempDir;

std::vector<std::string> collected(const std::string& dir) {
  // Sorting makes the comparisons independent of directory walk order.
  auto r = collect_build_context_files(dir);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& f : r->files) out.push_back(f.relative_path);
  std::sort(out.begin(), out.end());
  return out;
}

void write_tree(const TempDir& d, const std::string& rules) {
  d.write(".dockerignore", rules);
  // Names are chosen so each rule set both hits and misses at several depths, under the root and
  // under src, build, tmp and node_modules.
  for (const char* f : {"a.log", "keep.log", "src/b.log", "src/keep.log", "src/main.c", "build/out.o",
                        "build/x", "src/build/y", "docs/build.txt", "node_modules/m/index.js",
                        "deep/node_modules/n.js", "notes.txt", "tmp/cache/z", "tmp/keep"})
    d.write(f, "x");
}

TEST(DockerIgnore, GitignoreSemantics) {
  TempDir d;
  // The leading byte-order mark, the comment and the CR are dropped before matching. build/
  // excludes directories at any depth, and because build itself is excluded, !build/x cannot bring
  // its child back. node_modules matches at any depth, and /tmp/cache only at the root.
  // .dockerignore itself is collected.
  write_tree(d, "\xEF\xBB\xBF# comment\r\n*.log\n!keep.log\nbuild/\n!build/x\nnode_modules\n/tmp/cache\n\n");
  EXPECT_EQ(collected(d.path()),
            (std::vector<std::string>{".dockerignore", "docs/build.txt", "keep.log", "notes.txt",
                                      "src/keep.log", "src/main.c", "tmp/keep"}));
}

// Where the two rule sets agree, git's own answer for the same rules must
// be ours: the fixture is turned into a repository whose .gitignore holds
// the .dockerignore rules.
TEST(DockerIgnore, AgreesWithGit) {
  const char* rule_sets[] = {
      "*.log\n!keep.log\n",
      "build/\n!build/x\n",
      "node_modules\n/tmp/cache\n",
      "src/**\n!src/*.c\n",
      "**/build\n*.txt\n!docs/*.txt\n",
      "*\n!*.log\n!src/\n",
      "[a-k]*.log\n?otes.txt\ndeep/**/n.js\n",
  };
  for (const char* rules : rule_sets) {
    TempDir d;
    write_tree(d, rules);
    auto ours = collected(d.path());
    d.write(".gitignore", rules);
    ASSERT_EQ(cvt_test::run_process({"git", "init", "-q"}, "", d.path()).exit_code, 0);
    // core.excludesFile=/dev/null keeps any global ignore file out of git's answer. "ls-files -o
    // --exclude-standard" lists untracked files that are not ignored.
    auto git = cvt_test::run_process(
        {"git", "-c", "core.excludesFile=/dev/null", "ls-files", "-o", "--exclude-standard"}, "", d.path());
    ASSERT_EQ(git.exit_code, 0) << git.err;
    std::vector<std::string> theirs;
    std::size_t pos = 0;
    while (pos < git.out.size()) {
      std::size_t nl = git.out.find('\n', pos);
      std::string name = git.out.substr(pos, nl - pos);
      // .gitignore is dropped because it was written after the tree was collected.
      if (name != ".gitignore") theirs.push_back(name);
      pos = nl + 1;
    }
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << rules;
  }
}

TEST(DockerIgnore, IgnoreFileForms) {
  TempDir d, elsewhere;
  d.write("a.log", "x");
  d.write("b.txt", "x");
  // A directory of that name supplies no rules.
  d.mkdir(".dockerignore");
  // The directory itself is not listed, since only files are collected.
  EXPECT_EQ(collected(d.path()), (std::vector<std::string>{"a.log", "b.txt"}));

  // A link to a readable file supplies them, wherever the file lies.
  TempDir l;
  l.write("a.log", "x");
  l.write("b.txt", "x");
  elsewhere.write("rules", "*.log\n");
  l.symlink(elsewhere / "rules", ".dockerignore");
  EXPECT_EQ(collected(l.path()), (std::vector<std::string>{"b.txt"}));

  TempDir bad;
  bad.write(".dockerignore", "ok\n[unclosed\n");
  bad.write("f", "x");
  auto r = collect_build_context_files(bad.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Failed);
  // A bad pattern yields a Failed error that names the ignore file's path and the line, here 2 for
  // the unclosed bracket.
  EXPECT_EQ(r.error().display().rfind("failed to parse " + (bad / ".dockerignore") + ": line 2: ", 0), 0u)
      << r.error().display();
}

}  // namespace
}  // namespace corvinthal::images
