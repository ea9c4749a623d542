#include "sdk/core/fs/ignore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/process.hpp"

namespace corvinthal::ignore {
namespace {

struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  Match expected;
};

std::string describe(const Case& c) {
  return std::string("rules <") + c.rules + "> path <" + c.path + (c.is_dir ? "/" : "") + ">";
}

TEST(IgnoreRules, GitPatternSyntax) {
  const Match I = Match::Ignore, N = Match::None, K = Match::Include;
  const Case cases[] = {
      // Unanchored patterns match the last component at any depth.
      {"*.log", "a.log", false, I},
      {"*.log", "deep/er/a.log", false, I},
      {"*.log", "a.log.txt", false, N},
      {"node_modules", "x/node_modules", true, I},
      // A leading or inner "/" anchors the pattern to the file's directory.
      {"/root.txt", "root.txt", false, I},
      {"/root.txt", "sub/root.txt", false, N},
      {"doc/*.txt", "doc/a.txt", false, I},
      {"doc/*.txt", "doc/sub/a.txt", false, N},
      {"doc/*.txt", "x/doc/a.txt", false, N},
      // A trailing "/" matches directories only, and does not anchor.
      {"build/", "build", true, I},
      {"build/", "build", false, N},
      {"build/", "a/build", true, I},
      // "**" spans directories only as a whole component.
      {"**/foo", "foo", false, I},
      {"**/foo", "a/b/foo", false, I},
      {"**/foo", "a/xfoo", false, N},
      {"foo/**", "foo/a", false, I},
      {"foo/**", "foo/a/b", false, I},
      {"foo/**", "foo", true, N},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "a/xb", false, N},
      {"a/**/b", "a/x/yb", false, N},
      {"x/a**b", "x/aqqb", false, I},
      {"x/a**b", "x/a/b", false, N},
      {"x/*", "x/y/z", false, N},
      {"x/*/z", "x/y/z", false, I},
      // Single-byte wildcards and classes never match "/".
      {"?.c", "a.c", false, I},
      {"?.c", "ab.c", false, N},
      {"x?y", "x/y", false, N},
      {"[abc].txt", "b.txt", false, I},
      {"[abc].txt", "d.txt", false, N},
      {"[!abc].txt", "d.txt", false, I},
      {"[^abc].txt", "a.txt", false, N},
      {"[a-c]x", "bx", false, I},
      {"[z-a]x", "mx", false, N},
      {"[z-a]x", "zx", false, I},
      {"[z-a]x", "ax", false, N},
      {"[a-]x", "-x", false, I},
      {"[]]x", "]x", false, I},
      {"[[:digit:]]*", "9lives", false, I},
      {"[[:upper:]]", "a", false, N},
      {"[[]x", "[x", false, I},
      {"x[!a]y", "x/y", false, N},
      // Escapes, comments and trailing spaces.
      {"\\#hash", "#hash", false, I},
      {"#hash", "#hash", false, N},
      {"\\!bang", "!bang", false, I},
      {"trail  ", "trail", false, I},
      {"trail\\ ", "trail ", false, I},
      {"trail\\ ", "trail", false, N},
      {"\\*star", "*star", false, I},
      {"\\*star", "xstar", false, N},
      {" lead", " lead", false, I},
      // The last matching rule wins; "!" re-includes.
      {"*.log\n!keep.log", "keep.log", false, K},
      {"*.log\n!keep.log", "x.log", false, I},
      {"!keep.log\n*.log", "keep.log", false, I},
      {"build/\n!build", "build", true, K},
      // Case-sensitive; line ends and byte-order mark.
      {"*.LOG", "a.log", false, N},
      {"a\r\nb\r\n", "b", false, I},
      {"\xEF\xBB\xBF" "first", "first", false, I},
      // Rules that can match nothing.
      {"!\n/\n\n   \n", "x", false, N},
  };
  for (const auto& c : cases) {
    const RuleSet set = RuleSet::parse(c.rules);
    EXPECT_EQ(set.match(c.path, c.is_dir), c.expected) << describe(c);
  }
}

TEST(IgnoreRules, BaseDirectoryScopesTheRules) {
  const RuleSet set = RuleSet::parse("*.o\n/top\nx/y\n", "sub/dir");
  EXPECT_EQ(set.match("sub/dir/a.o", false), Match::Ignore);
  EXPECT_EQ(set.match("sub/dir/deep/a.o", false), Match::Ignore);
  EXPECT_EQ(set.match("a.o", false), Match::None);
  EXPECT_EQ(set.match("sub/dirx/a.o", false), Match::None);
  EXPECT_EQ(set.match("sub/dir", true), Match::None);
  EXPECT_EQ(set.match("sub/dir/top", false), Match::Ignore);
  EXPECT_EQ(set.match("sub/dir/q/top", false), Match::None);
  EXPECT_EQ(set.match("sub/dir/x/y", false), Match::Ignore);
}

TEST(IgnoreRules, ReincludeCannotReviveInsideExcludedDirectory) {
  const RuleSet set = RuleSet::parse("build/\n!build/keep\n*.log\n!keep.log\n");
  EXPECT_EQ(set.match("build/keep", false), Match::Include);
  EXPECT_TRUE(set.is_excluded("build/keep", false));
  EXPECT_TRUE(set.is_excluded("a/build/x/y", false));
  EXPECT_FALSE(set.is_excluded("a/keep.log", false));
  EXPECT_TRUE(set.is_excluded("a/x.log", false));
  EXPECT_FALSE(set.is_excluded("build", false));
}

TEST(IgnoreRules, InvalidLinesAreReportedAndSkipped) {
  std::vector<RuleError> errors;
  const RuleSet set = RuleSet::parse("ok\n[abc\nfoo\\\n[[:nope:]]\n!x[\n*.tmp\n", "", &errors);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].text(), "line 2: invalid pattern '[abc': unclosed character class");
  EXPECT_EQ(errors[1].line, 3u);
  EXPECT_EQ(errors[1].pattern, "foo\\");
  EXPECT_EQ(errors[2].text(),
            "line 4: invalid pattern '[[:nope:]]': unknown character class '[:nope:]'");
  EXPECT_EQ(errors[3].line, 5u);
  EXPECT_EQ(set.match("ok", false), Match::Ignore);
  EXPECT_EQ(set.match("a.tmp", false), Match::Ignore);
  EXPECT_EQ(set.match("[abc", false), Match::None);
}

TEST(IgnoreRules, ManyStarsStayLinear) {
  // Backtracking matchers take exponential time on this; the automaton
  // does not.
  const RuleSet set = RuleSet::parse("a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_EQ(set.match(std::string(200, 'a'), false), Match::None);
}

// Git itself decides which of a tree's files its ignore rules exclude; the
// matcher must agree on every one.
TEST(IgnoreRules, AgreesWithGitOnATree) {
  cvt_test::TempDir dir;
  const std::string rules =
      "*.log\n!keep.log\n/anchored.txt\ndoc/*.md\nbuild/\n!build/revive.txt\n**/deep/**/x.c\n"
      "tmp*/\n[0-9][0-9].dat\n!1[0-4].dat\n\\#lit\nsp\\ \nvendor/**\n!vendor/keep/\n"
      "!vendor/keep/**\nq?.bin\n*.[oa]\n[z-a]r\n[9-0]n\n";
  const std::vector<std::string> files = {
      "a.log",           "sub/b.log",         "keep.log",        "sub/keep.log",
      "anchored.txt",    "sub/anchored.txt",  "doc/a.md",        "doc/sub/a.md",
      "sub/doc/a.md",    "build/o.txt",       "build/revive.txt", "sub/build/o.txt",
      "build.txt",       "deep/x.c",          "a/deep/b/c/x.c",  "deep/x.cc",
      "tmp1/f",          "tmpfile",           "12.dat",          "20.dat",
      "3.dat",           "#lit",              "sp ",             "sp",
      "vendor/a/b",      "vendor/keep/c",     "vendor/keep/d/e", "q1.bin",
      "qq1.bin",         "m.o",               "m.a",             "m.so",
      "plain.txt",       "zr",                "ar",              "mr",
      "9n",              "0n",                "5n"};
  dir.write(".gitignore", rules);
  for (const auto& f : files) dir.write(f, "x");

  const std::vector<std::string> git = {"env", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path(),
                                        "GIT_CONFIG_NOSYSTEM=1", "git", "-C", dir.path()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), git.begin(), git.end());
    return cvt_test::run_process(args);
  };
  ASSERT_EQ(with({"init", "-q"}).exit_code, 0);
  const auto listed = with({"ls-files", "-z", "--others", "--exclude-standard"});
  ASSERT_EQ(listed.exit_code, 0);
  const auto kept_list = cvt_test::split_fields(listed.out, '\0');
  const std::set<std::string> kept(kept_list.begin(), kept_list.end());

  const RuleSet set = RuleSet::parse(rules);
  for (const auto& f : files)
    EXPECT_EQ(set.is_excluded(f, false), kept.count(f) == 0) << f;
  EXPECT_FALSE(set.is_excluded(".gitignore", false));
}

}  // namespace
}  // namespace corvinthal::ignore
