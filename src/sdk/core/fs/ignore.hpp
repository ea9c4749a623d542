#pragma once
// Gitignore-style rules: git's pattern syntax and precedence, shared by every
// walk that honours ignore files (worktree pushes, image build contexts).
//
// One `RuleSet` holds the rules of one ignore file. Paths given to it are
// relative to the walk's root, "/"-separated, without a leading or trailing
// "/"; they are matched as bytes, case-sensitively. The rules of a file apply
// only to paths below the file's base directory.
//
// Layering several files (deeper files over shallower ones, .gitignore over
// info/exclude over the global file) is the walker's job: ask the sets in
// precedence order and take the first answer that is not `Match::None`.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvinthal::ignore {

// The answer of a rule set for one path: no rule matched, the last matching
// rule excludes it, or the last matching rule is a "!" re-include.
enum class Match : std::uint8_t { None, Ignore, Include };

// A line that is not a valid pattern (an unclosed character class, a
// dangling escape, an unknown "[:name:]" class). Git would never match such a
// line; a lenient reader skips it, a strict one refuses the file.
struct RuleError {
  std::size_t line = 0;  // 1-based
  std::string pattern;   // the line as written, trailing spaces trimmed
  std::string message;

  // "line 3: invalid pattern '[abc': unclosed character class"
  std::string text() const;
};

// A compiled glob with git's pathname semantics: "*", "?" and classes never
// match "/"; "**/" at the start, "/**/" inside and "/**" at the end span
// directories; any other "**" is a plain "*"; "\" escapes the next byte.
class Glob {
 public:
  // Compiles `pattern`; on failure returns false and sets `error`.
  static bool compile(std::string_view pattern, Glob& out, std::string& error);

  bool matches(std::string_view text) const;

 private:
  enum class Kind : std::uint8_t { Literal, Any, Class, Star, DoubleStar };
  struct Token {
    Kind kind;
    unsigned char byte;     // Literal
    std::uint16_t klass;    // Class: index into classes_
  };
  // A pure literal or "*" followed by a literal is compared without the
  // automaton; most ignore rules are one of the two.
  enum class Shape : std::uint8_t { Literal, Suffix, General };

  bool run_automaton(std::string_view text) const;

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> classes_;
  std::string literal_;  // Shape::Literal and Shape::Suffix
  Shape shape_ = Shape::General;
};

class RuleSet {
 public:
  RuleSet() = default;

  // Parses the text of one ignore file whose directory is `base` (relative
  // to the walk root, "" for the root itself). Lines end at "\n" (a "\r"
  // before it is dropped); a UTF-8 byte-order mark at the start is skipped.
  // Invalid lines are left out and, when `errors` is given, reported there
  // in line order; the valid ones still apply.
  static RuleSet parse(std::string_view text, std::string_view base = {},
                       std::vector<RuleError>* errors = nullptr);

  // The decision of this file's rules alone for `path` (relative to the walk
  // root), which is a directory or not. Parent directories are not looked
  // at: a walk that does not enter ignored directories gets git's behaviour
  // from this alone.
  Match match(std::string_view path, bool is_dir) const;

  // True when `path` or any of its parent directories is ignored by this
  // set: a "!" rule cannot revive a path inside an excluded directory. For
  // callers that ask about paths without walking down to them.
  bool is_excluded(std::string_view path, bool is_dir) const;

  bool empty() const noexcept { return rules_.empty(); }
  const std::string& base() const noexcept { return base_; }

 private:
  struct Rule {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
    // Patterns without a "/" (other than a trailing one) match the last
    // component at any depth; the others match the whole path below base.
    bool basename_only = false;
  };

  std::string base_;
  std::vector<Rule> rules_;
};

}  // namespace corvinthal::ignore
