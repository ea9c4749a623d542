#include "sdk/core/fs/ignore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvinthal::ignore {

namespace {

// The "[:name:]" classes git accepts inside a bracket expression.
bool add_named_class(std::string_view name, std::bitset<256>& set) {
  int (*test)(int) = nullptr;
  if (name == "alnum") test = ::isalnum;
  else if (name == "alpha") test = ::isalpha;
  else if (name == "blank") test = ::isblank;
  else if (name == "cntrl") test = ::iscntrl;
  else if (name == "digit") test = ::isdigit;
  else if (name == "graph") test = ::isgraph;
  else if (name == "lower") test = ::islower;
  else if (name == "print") test = ::isprint;
  else if (name == "punct") test = ::ispunct;
  else if (name == "space") test = ::isspace;
  else if (name == "upper") test = ::isupper;
  else if (name == "xdigit") test = ::isxdigit;
  if (!test) return false;
  // The C locale's answers: only ASCII bytes belong to these classes.
  for (int c = 0; c < 128; ++c)
    if (test(c)) set.set(static_cast<std::size_t>(c));
  return true;
}

// Parses the bracket expression starting at pattern[i] == '['. On success
// sets `i` past the closing ']'.
bool parse_class(std::string_view p, std::size_t& i, std::bitset<256>& set, std::string& error) {
  const std::size_t n = p.size();
  std::size_t j = i + 1;
  bool negate = false;
  if (j < n && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  const auto unclosed = [&] {
    error = "unclosed character class";
    return false;
  };
  // Reads one member byte at j, which a backslash may escape.
  const auto take = [&](unsigned char& out) {
    if (p[j] == '\\' && ++j >= n) return false;
    out = static_cast<unsigned char>(p[j++]);
    return true;
  };
  bool first = true;
  for (;;) {
    if (j >= n) return unclosed();
    if (p[j] == ']' && !first) {
      ++j;
      break;
    }
    first = false;
    if (p[j] == '[' && j + 1 < n && p[j + 1] == ':') {
      const std::size_t close = p.find(']', j + 2);
      if (close == std::string_view::npos) return unclosed();
      if (close > j + 2 && p[close - 1] == ':') {
        std::string_view name = p.substr(j + 2, close - 1 - (j + 2));
        if (!add_named_class(name, set)) {
          error = fmt::format("unknown character class '[:{}:]'", name);
          return false;
        }
        j = close + 1;
        continue;
      }
      // No "[:name:]" here: the '[' is an ordinary member.
      set.set('[');
      ++j;
      continue;
    }
    unsigned char lo = 0;
    if (!take(lo)) return unclosed();
    if (j + 1 < n && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      unsigned char hi = 0;
      if (!take(hi)) return unclosed();
      // Git reads the range's first byte as a member of its own before it
      // sees the '-': a reversed range still holds that byte.
      set.set(lo);
      for (unsigned v = lo; v <= hi; ++v) set.set(v);
    } else {
      set.set(lo);
    }
  }
  if (negate) set.flip();
  i = j;
  return true;
}

// Git's trailing-space rule: spaces at the end go unless the first of them
// is escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (cut == std::string_view::npos) cut = i;
    } else if (c == '\\') {
      if (++i >= line.size()) return line;
      cut = std::string_view::npos;
    } else {
      cut = std::string_view::npos;
    }
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

}  // namespace

std::string RuleError::text() const {
  return fmt::format("line {}: invalid pattern '{}': {}", line, pattern, message);
}

bool Glob::compile(std::string_view p, Glob& out, std::string& error) {
  out = Glob{};
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) {
        error = "dangling escape at the end of the pattern";
        return false;
      }
      out.tokens_.push_back({Kind::Literal, static_cast<unsigned char>(p[i + 1]), 0});
      i += 2;
    } else if (c == '?') {
      out.tokens_.push_back({Kind::Any, 0, 0});
      ++i;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < n && p[j] == '*') ++j;
      // "**" spans directories only as a whole component.
      const bool starts_component = i == 0 || p[i - 1] == '/';
      const bool ends_component =
          j == n || p[j] == '/' || (p[j] == '\\' && j + 1 < n && p[j + 1] == '/');
      const bool spans = j - i >= 2 && starts_component && ends_component;
      out.tokens_.push_back({spans ? Kind::DoubleStar : Kind::Star, 0, 0});
      i = j;
    } else if (c == '[') {
      std::bitset<256> set;
      if (!parse_class(p, i, set, error)) return false;
      out.tokens_.push_back({Kind::Class, 0, static_cast<std::uint16_t>(out.classes_.size())});
      out.classes_.push_back(set);
    } else {
      out.tokens_.push_back({Kind::Literal, static_cast<unsigned char>(c), 0});
      ++i;
    }
  }

  const auto literal_from = [&](std::size_t k) {
    for (std::size_t t = k; t < out.tokens_.size(); ++t)
      if (out.tokens_[t].kind != Kind::Literal) return false;
    for (std::size_t t = k; t < out.tokens_.size(); ++t)
      out.literal_.push_back(static_cast<char>(out.tokens_[t].byte));
    return true;
  };
  if (literal_from(0)) out.shape_ = Shape::Literal;
  else if (out.tokens_[0].kind == Kind::Star && literal_from(1)) out.shape_ = Shape::Suffix;
  else out.shape_ = Shape::General;
  return true;
}

bool Glob::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::Literal:
      return text == literal_;
    case Shape::Suffix: {
      if (text.size() < literal_.size()) return false;
      const std::size_t head = text.size() - literal_.size();
      return text.substr(head) == literal_ && text.substr(0, head).find('/') == std::string_view::npos;
    }
    case Shape::General:
      break;
  }
  return run_automaton(text);
}

// A set-of-states simulation of the pattern's automaton: linear in the text
// for any pattern, where backtracking can go exponential on many stars.
bool Glob::run_automaton(std::string_view text) const {
  const std::size_t m = tokens_.size();
  // Two state sets; on the stack for the patterns people write.
  constexpr std::size_t kInline = 64;
  unsigned char inline_sets[2 * kInline];
  std::vector<unsigned char> heap_sets;
  unsigned char* cur = inline_sets;
  unsigned char* next = inline_sets + kInline;
  if (m + 1 > kInline) {
    heap_sets.resize(2 * (m + 1));
    cur = heap_sets.data();
    next = cur + m + 1;
  }
  std::fill(cur, cur + m + 1, 0);

  // Enters state j and everything reachable from it without input: a star
  // may match nothing, and "**/" may match no directory at all (then its
  // "/" is skipped too). The skip applies only on entry, never after the
  // "**" has consumed bytes.
  auto enter = [&](unsigned char* set, std::size_t j, auto& self) -> void {
    while (!set[j]) {
      set[j] = 1;
      if (j == m) return;
      const Token& t = tokens_[j];
      if (t.kind == Kind::DoubleStar && j + 1 < m && tokens_[j + 1].kind == Kind::Literal &&
          tokens_[j + 1].byte == '/')
        self(set, j + 2, self);
      if (t.kind != Kind::Star && t.kind != Kind::DoubleStar) return;
      ++j;
    }
  };

  enter(cur, 0, enter);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::fill(next, next + m + 1, 0);
    bool alive = false;
    for (std::size_t i = 0; i < m; ++i) {
      if (!cur[i]) continue;
      const Token& t = tokens_[i];
      switch (t.kind) {
        case Kind::Literal:
          if (c == t.byte) {
            enter(next, i + 1, enter);
            alive = true;
          }
          break;
        case Kind::Any:
          if (c != '/') {
            enter(next, i + 1, enter);
            alive = true;
          }
          break;
        case Kind::Class:
          if (c != '/' && classes_[t.klass].test(c)) {
            enter(next, i + 1, enter);
            alive = true;
          }
          break;
        case Kind::Star:
          if (c != '/') {
            // Staying in the star keeps the way to the next token open.
            next[i] = 1;
            enter(next, i + 1, enter);
            alive = true;
          }
          break;
        case Kind::DoubleStar:
          next[i] = 1;
          enter(next, i + 1, enter);
          alive = true;
          break;
      }
    }
    if (!alive) return false;
    std::swap(cur, next);
  }
  return cur[m] != 0;
}

RuleSet RuleSet::parse(std::string_view text, std::string_view base, std::vector<RuleError>* errors) {
  RuleSet set;
  set.base_ = std::string(base);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    Rule rule;
    std::string_view pattern = line;
    if (!pattern.empty() && pattern.front() == '!') {
      rule.negated = true;
      pattern.remove_prefix(1);
    }
    if (!pattern.empty() && pattern.back() == '/') {
      rule.dir_only = true;
      pattern.remove_suffix(1);
    }
    // Nothing left ("", "!", "/"): a rule that can match no path.
    if (pattern.empty()) continue;
    rule.basename_only = pattern.find('/') == std::string_view::npos;
    if (pattern.front() == '/') pattern.remove_prefix(1);

    std::string error;
    if (!Glob::compile(pattern, rule.glob, error)) {
      if (errors) errors->push_back(RuleError{line_no, std::string(line), std::move(error)});
      continue;
    }
    set.rules_.push_back(std::move(rule));
  }
  return set;
}

Match RuleSet::match(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return Match::None;
  std::string_view rel = path;
  if (!base_.empty()) {
    if (path.size() <= base_.size() || path.substr(0, base_.size()) != base_ ||
        path[base_.size()] != '/')
      return Match::None;
    rel = path.substr(base_.size() + 1);
  }
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename_only ? name : rel))
      return it->negated ? Match::Include : Match::Ignore;
  }
  return Match::None;
}

bool RuleSet::is_excluded(std::string_view path, bool is_dir) const {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (match(path.substr(0, slash), true) == Match::Ignore) return true;
  return match(path, is_dir) == Match::Ignore;
}

}  // namespace corvinthal::ignore
