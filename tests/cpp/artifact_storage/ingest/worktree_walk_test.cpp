/*
 * Checks walk_worktree, which lists the files under a root as PushSource entries, against git
 * itself. Each entry is chunked to a blob id and compared with what `git add -A` stages, under
 * four ways of locating the global excludes file. Other cases pin down walk order, nested
 * repositories, roots and entries that add nothing, invalid UTF-8 names, failures, and how
 * core.excludesFile is read. The helpers run git through env(1) with a chosen HOME and
 * XDG_CONFIG_HOME and without system config. Both lists are sorted by path before they are
 * compared.
 */
#include "sdk/artifact_storage/ingest/worktree_walk.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "support/process.hpp"

namespace corvinthal::artifact_storage::ingest {
namespace {

using cvt_test::TempDir;

// Walks root, fails the test with the error text if the walk fails, and returns whatever was
// appended.
std::vector<PushSource> walk_ok(const std::filesystem::path& root, const IgnoreEnvironment& env = {}) {
  std::vector<PushSource> out;
  auto r = walk_worktree(root, out, env);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return out;
}

std::vector<std::string> paths_of(const std::vector<PushSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.path);
  return out;
}

// (mode in octal, blob id, path), as `git ls-files -s` shows an entry.
using IndexEntry = std::tuple<std::string, std::string, std::string>;

// Turns walk output into ls-files style rows: the mode printed in octal (a missing mode becomes 0)
// and the blob id from chunk_source over the entry's content. Sorting by path makes the comparison
// independent of walk order.
std::vector<IndexEntry> index_entries_of(std::vector<PushSource> sources) {
  std::vector<IndexEntry> out;
  for (auto& s : sources) {
    EXPECT_FALSE(s.delete_);
    const std::string mode = fmt::format("{:o}", s.mode.value_or(0));
    const std::string path = s.path;
    auto r = chunk_source(ChunkTask{s.path, std::move(s.kind), s.mode, 64, 256, 1024, true});
    EXPECT_TRUE(r.ok()) << path;
    out.emplace_back(mode, r.ok() ? r->blob_oid : "", path);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
  return out;
}

// Runs git in `root` under `env` (arguments of env(1): the user
// configuration to use).
cvt_test::ProcessOutput run_git(const std::vector<std::string>& env, const std::string& root,
                                          std::vector<std::string> args) {
  // Building "env [settings] GIT_CONFIG_NOSYSTEM=1 git -C root args" keeps machine-wide git config
  // out of the run, and env applies the settings before starting git.
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* a : {"GIT_CONFIG_NOSYSTEM=1", "git", "-C"}) argv.push_back(a);
  argv.push_back(root);
  argv.insert(argv.end(), args.begin(), args.end());
  return cvt_test::run_process(argv);
}

// What git itself stages from `root`.
std::vector<IndexEntry> git_index_entries(const std::string& root, const std::vector<std::string>& env) {
  // git add -A in the tree itself is the reference for what the ignore rules keep.
  EXPECT_EQ(run_git(env, root, {"add", "-A"}).exit_code, 0);
  const auto listed = run_git(env, root, {"ls-files", "-s", "-z"});
  EXPECT_EQ(listed.exit_code, 0);
  std::vector<IndexEntry> out;
  for (const auto& line : cvt_test::split_fields(listed.out, '\0')) {
    // "100644 <oid> 0\t<path>"
    const auto tab = line.find('\t');
    // Fixed offsets take the six-digit mode and a 40-character object id, and the path follows the
    // tab; -z keeps names with unusual bytes whole.
    out.emplace_back(line.substr(0, 6), line.substr(7, 40), line.substr(tab + 1));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
  return out;
}

// A tree that exercises the rule sources and their precedence; git is the
// judge of what it keeps.
void build_tree(const TempDir& dir) {
  // The root rules mix negation, directory-only, anchored, ** and bracket patterns, which sub and
  // sub/deeper partly override. !rescued.glob sets the root file against the *.glob of the global
  // excludes file.
  dir.write("tree/.gitignore",
            "*.log\n!keep.log\nbuild/\n/only-root.txt\ndocs/**/*.tmp\ngen-*\n!gen-keep\n"
            "!rescued.glob\n[0-9][0-9].dat\n");
  dir.write("tree/sub/.gitignore", "!*.log\nlocal.txt\n");
  dir.write("tree/sub/deeper/.gitignore", "*.txt\n!important.txt\n");
  for (const char* f :
       {"a.log", "keep.log", "sub/x.log", "build/o", "sub/build/o", "only-root.txt",
        "sub/only-root.txt", "docs/a/b/c.tmp", "docs/c.tmp", "docs/d.md", "gen-1", "gen-keep",
        "sub/local.txt", "sub/deeper/a.txt", "sub/deeper/important.txt", "sub/deeper/more/b.txt",
        "excluded-by-info", "sub/excluded-by-info", "a.info", "keep.info", "y.glob",
        "rescued.glob", "sub/z.glob", "12.dat", "1.dat", "plain", ".hidden/file", ".dotfile",
        "empty"})
    dir.write(std::string("tree/") + f, f == std::string("empty") ? "" : f);
  // An executable, links to a file, to nowhere and to a directory, and a directory with no files
  // let git judge modes and link handling too.
  dir.write("tree/exec.sh", "#!/bin/sh\n", 0755);
  dir.symlink("plain", "tree/link-to-file");
  dir.symlink("does/not/exist", "tree/dangling");
  dir.symlink("sub", "tree/link-to-dir");
  dir.mkdir("tree/empty-dir/inner");
}

TEST(WalkWorktree, AgreesWithGitOnRulesModesAndContent) {
  struct Variant {
    const char* name;
    const char* gitconfig;      // written to home/.gitconfig when set
    const char* xdg_config;     // written to <xdg>/git/config when set
    const char* global_file;    // relative to the scratch dir
    bool set_xdg;               // XDG_CONFIG_HOME=<scratch>/xdg, else unset
  };
  const Variant variants[] = {
      {"excludesFile in ~/.gitconfig", "[core]\n\texcludesFile = \"~/global-ignore\"\n", nullptr,
       "home/global-ignore", true},
      {"default file under XDG_CONFIG_HOME", nullptr, nullptr, "xdg/git/ignore", true},
      {"default file under ~/.config", nullptr, nullptr, "home/.config/git/ignore", false},
      {"excludesFile in the XDG config", nullptr, "[core]\n  excludesfile = ~/elsewhere\n",
       "home/elsewhere", true},
  };
  // Each variant builds a fresh scratch tree and home, so one variant's config cannot leak into
  // the next.
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    build_tree(dir);
    dir.mkdir("home");
    if (v.gitconfig) dir.write("home/.gitconfig", v.gitconfig);
    const std::string xdg_dir = v.set_xdg ? dir / "xdg" : dir / "home/.config";
    if (v.xdg_config) dir.write(v.set_xdg ? "xdg/git/config" : "home/.config/git/config", v.xdg_config);
    // The same global rules go to whichever file this variant should locate; if the walk found
    // another file or none, its *.glob and keep.info results would differ from git's.
    dir.write(v.global_file, "*.glob\n!keep.info\n");

    const std::string home = dir / "home";
    // With XDG unused, env -u removes the variable so git falls back to ~/.config, and the walk is
    // given std::nullopt in the same case.
    std::vector<std::string> env = {"-u", "XDG_CONFIG_HOME", "HOME=" + home};
    if (v.set_xdg) env = {"XDG_CONFIG_HOME=" + xdg_dir, "HOME=" + home};
    ASSERT_EQ(run_git(env, dir / "tree", {"init", "-q"}).exit_code, 0);
    // info/exclude is written after git init has created .git; its *.info competes with !keep.info
    // from the global file.
    dir.write("tree/.git/info/exclude", "excluded-by-info\n*.info\n");

    IgnoreEnvironment ienv{home, v.set_xdg ? std::optional<std::string>(xdg_dir) : std::nullopt};
    const auto ours = index_entries_of(walk_ok(dir / "tree", ienv));
    const auto git = git_index_entries(dir / "tree", env);
    EXPECT_EQ(ours, git);
    // The rules did decide something in each direction.
    EXPECT_GT(ours.size(), 15u);
    EXPECT_LT(ours.size(), 30u);
  }
}

TEST(WalkWorktree, OrderIsDepthFirstByNameBytes) {
  TempDir dir;
  // Names sort by raw bytes at each level, with a directory's whole subtree emitted at its name.
  // "a" sorts before "a-" and "a.txt", so a/a, a/b/c and a/z come first; "B" (0x42) precedes every
  // lowercase name, and the two bytes of é sort after "b".
  for (const char* f : {"b", "a.txt", "a/z", "a/b/c", "a/a", "B", "a-", "\xc3\xa9"}) dir.write(f, "x");
  EXPECT_EQ(paths_of(walk_ok(dir.path())),
            (std::vector<std::string>{"B", "a/a", "a/b/c", "a/z", "a-", "a.txt", "b", "\xc3\xa9"}));
}

// A nested .git directory is left out, but the walk goes on inside nested. There nested's
// .gitignore and info/exclude apply, so nested/a.o and nested/secret go while the top-level secret
// stays. The outer *.tmp still reaches nested/x.tmp, and the .git link file in nested/sub is left
// out.
TEST(WalkWorktree, NestedRepositoriesAreWalkedFileByFile) {
  TempDir dir;
  dir.write(".gitignore", "*.tmp\n");
  dir.write("nested/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("nested/.git/info/exclude", "secret\n");
  dir.write("nested/.gitignore", "*.o\n");
  for (const char* f : {"nested/a.c", "nested/a.o", "nested/secret", "nested/x.tmp", "secret",
                        "nested/sub/keep"})
    dir.write(f, "x");
  // A worktree or submodule link file.
  dir.write("nested/sub/.git", "gitdir: ../.git/modules/sub\n");
  EXPECT_EQ(paths_of(walk_ok(dir.path())),
            (std::vector<std::string>{".gitignore", "nested/.gitignore", "nested/a.c",
                                      "nested/sub/keep", "secret"}));
}

TEST(WalkWorktree, EntriesAndRootsThatYieldNothingSpecial) {
  TempDir dir;
  // Rules above the root do not apply.
  dir.write("outer/.gitignore", "*\n");
  dir.write("outer/top/kept", "x");
  dir.mkdir("outer/top/only/dirs");
  EXPECT_EQ(paths_of(walk_ok(dir / "outer/top")), std::vector<std::string>{"kept"});
  // A directory holding only empty directories yields no entries.
  EXPECT_TRUE(walk_ok(dir / "outer/top/only").empty());

  // Only ignored files.
  dir.write("ignored/.gitignore", "*\n");
  dir.write("ignored/a", "x");
  EXPECT_TRUE(walk_ok(dir / "ignored").empty());

  // A root that is a file.
  EXPECT_TRUE(walk_ok(dir / "outer/top/kept").empty());

  // A root that is a link to a directory is entered.
  dir.symlink("outer/top", "root-link");
  const auto via_link = walk_ok(dir / "root-link");
  ASSERT_EQ(via_link.size(), 1u);
  // The path in the kind keeps the link as given, so reads go through root-link rather than its
  // resolved target.
  EXPECT_EQ(std::get<source::Path>(via_link[0].kind).path, dir / "root-link/kept");

  // FIFOs are left out; link targets are kept as stored; any execute bit
  // makes a file executable (git itself looks at the owner's bit alone).
  ASSERT_EQ(::mkfifo((dir / "outer/top/fifo").c_str(), 0644), 0);
  dir.symlink("../../somewhere else", "outer/top/link");
  dir.write("outer/top/group-exec", "g", 0654);
  dir.write("outer/top/other-exec", "o", 0641);
  // The FIFO is absent from the list, and the relative link target with a space is kept byte for
  // byte as the link's content.
  const auto entries = walk_ok(dir / "outer/top");
  ASSERT_EQ(paths_of(entries),
            (std::vector<std::string>{"group-exec", "kept", "link", "other-exec"}));
  // Order is by name, so entries[0] is group-exec (0654) and entries[3] is other-exec (0641); each
  // gets MODE_EXECUTABLE from a single non-owner bit.
  EXPECT_EQ(entries[0].mode, MODE_EXECUTABLE);
  EXPECT_EQ(entries[1].mode, MODE_FILE);
  EXPECT_EQ(entries[2].mode, MODE_SYMLINK);
  EXPECT_EQ(entries[3].mode, MODE_EXECUTABLE);
  const auto& target = std::get<source::Bytes>(entries[2].kind).bytes;
  EXPECT_EQ(std::string(target.begin(), target.end()), "../../somewhere else");
}

TEST(WalkWorktree, InvalidUtf8NamesGetReplacementCharacters) {
  TempDir dir;
  // Two distinct byte names map to the same reported path because each invalid byte becomes
  // U+FFFD; only the Path kind keeps the raw bytes needed to open the right file.
  dir.write("d\xff/a\xfe", "1");
  dir.write("d\xff/a\xff", "2");
  const auto entries = walk_ok(dir.path());
  EXPECT_EQ(paths_of(entries), (std::vector<std::string>{"d\xEF\xBF\xBD/a\xEF\xBF\xBD",
                                                         "d\xEF\xBF\xBD/a\xEF\xBF\xBD"}));
  // entries[0] is the a\xfe file because 0xfe sorts before 0xff in the raw names.
  EXPECT_EQ(std::get<source::Path>(entries[0].kind).path, dir / "d\xff/a\xfe");
}

TEST(WalkWorktree, Failures) {
  TempDir dir;
  std::vector<PushSource> out;
  const auto missing = dir / "missing";
  // A missing root is a Client error whose text carries the path, the OS message and the error
  // number.
  auto r = walk_worktree(missing, out, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Client);
  EXPECT_EQ(r.error().display(),
            "Client error: " + missing + ": No such file or directory (os error 2)");

  // Mode 0 on a directory blocks reading it only for non-root users, hence the skip.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  dir.write("tree/a", "x");
  dir.mkdir("tree/locked");
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0), 0);
  // The unreadable directory fails the whole walk instead of being skipped.
  r = walk_worktree(dir / "tree", out, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Client);
}

TEST(GlobalExcludesFile, SettingForms) {
  TempDir dir;
  const std::string home = dir / "home";
  struct Case {
    const char* gitconfig;
    std::string expected;
  };
  const Case cases[] = {
      {"[core]\nexcludesfile=/abs/path\n", "/abs/path"},
      {"  ExcludesFile  =  \"~/q\"  \n", home + "/q"},
      {"excludesfile = a~b~\n", "a" + home + "b" + home},
      {"excludesfile = has space\nexcludesfile = second\n", "second"},
      {"# excludesfile = commented\n", dir / "home/.config/git/ignore"},
      {"excludesfilex = no\n", dir / "home/.config/git/ignore"},
  };
  // Key names match without regard to case, with surrounding spaces trimmed and quotes removed.
  // Every ~, not just a leading one, becomes home, the last setting wins, and the key is found
  // without a [core] line. No matching key falls back to home/.config/git/ignore.
  for (const auto& c : cases) {
    dir.write("home/.gitconfig", c.gitconfig);
    const auto got = global_excludes_file(IgnoreEnvironment{home, std::string()});
    ASSERT_TRUE(got.has_value()) << c.gitconfig;
    EXPECT_EQ(got->string(), c.expected) << c.gitconfig;
  }
  // With neither home nor XDG there is no file; with only XDG set the default is <xdg>/git/ignore.
  EXPECT_FALSE(global_excludes_file(IgnoreEnvironment{}).has_value());
  EXPECT_EQ(global_excludes_file(IgnoreEnvironment{std::nullopt, std::string("/x")}),
            std::filesystem::path("/x/git/ignore"));
}

}  // namespace
}  // namespace corvinthal::artifact_storage::ingest
