/*
 * Splits Dockerfile text into logical lines, joining backslash continuations and skipping blank
 * and comment lines between instructions, then walks them once in order. While walking it keeps
 * the stage names declared so far and the image of the latest FROM. When a later FROM replaces
 * that image, the earlier one can join the referenced list, and COPY --from and RUN --mount from=
 * values go through classify_image_reference, so a stage counts only if it was declared above the
 * line that names it. After the walk the last FROM becomes the base image and is removed from the
 * referenced list. Relative paths are joined onto the current directory as text.
 */
#include "sdk/images/dockerfile.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/shell_words.hpp"
#include "sdk/images/image_errors.hpp"

namespace corvinthal::images {

namespace {

// One instruction after continuations are joined; number is the physical line it starts on and is
// what errors, warnings and ineffective-instruction records report.
struct LogicalLine {
  std::uint64_t number;
  std::string text;
};

// Only a to z change; every other byte, UTF-8 sequences included, passes through, so the length is
// kept.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Compares ASCII letters without case; the size check comes first so strings of different lengths
// are never upper-cased.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Linear and case-sensitive: "Builder" is not the stage "builder".
bool is_stage(const std::vector<std::string>& stages, std::string_view name) {
  return std::find(stages.begin(), stages.end(), name) != stages.end();
}

void add_referenced(std::vector<std::string>& referenced, std::set<std::string>& seen,
                    const std::string& ref) {
  // seen rejects duplicates while referenced keeps first-seen order.
  if (seen.insert(ref).second) referenced.push_back(ref);
}

// Physical lines end at '\n' and are numbered from 1, with every line counted, blank and comment
// lines included.
std::vector<LogicalLine> logical_lines(std::string_view text) {
  std::vector<LogicalLine> out;
  std::vector<std::string_view> pieces;
  std::optional<std::uint64_t> start;
  auto flush = [&] {
    if (!pieces.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Pieces are joined with one space: "RUN a \" followed by "  b" gives "RUN a b".
        if (i) joined += ' ';
        joined.append(pieces[i]);
      }
      out.push_back({*start, std::move(joined)});
    }
    pieces.clear();
    start.reset();
  };
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      // Drops one '\r' so CRLF files parse like LF files; the last line, with no '\n' after it,
      // keeps any '\r' until the trims below.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    ++number;
    std::string_view trimmed = utf8::trim(line);
    // Blank and comment lines are skipped here only while no instruction is open; inside a
    // continuation they reach the code below.
    if (pieces.empty() && (trimmed.empty() || trimmed.front() == '#')) continue;
    std::string_view rest = utf8::trim_end(line);
    bool continued = false;
    if (!rest.empty() && rest.back() == '\\') {
      rest.remove_suffix(1);
      continued = true;
    }
    rest = utf8::trim(rest);
    if (!start) start = number;
    // An empty or comment line adds no piece, but unless it ends in a backslash it still ends the
    // open instruction through flush.
    if (!rest.empty() && rest.front() != '#') pieces.push_back(rest);
    if (!continued) flush();
  }
  // Emits an instruction left open by a backslash on the last line.
  flush();
  return out;
}

// Path handling works on the text as given: nothing is normalised,
// canonicalised or looked up on disk.
std::string join_onto(const std::string& cwd, const std::string& p) {
  // An absolute p ignores cwd; with cwd "/w" and p "a" the result is "/w/a", and with an empty cwd
  // a relative p gets a leading "/".
  if (!p.empty() && p.front() == '/') return p;
  if (!cwd.empty() && cwd.back() == '/') return cwd + p;
  return cwd + "/" + p;
}

// Drops trailing separators and "." components, keeping a lone root.
std::string_view strip_trailing(std::string_view p) {
  // Example: "a/b/./" loses its slash, then "/." becomes "a/b/", then "a/b"; "/" and "/." both end
  // as "/".
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

// The last component when it is a name (not the root, "." or "..").
std::optional<std::string_view> file_name(std::string_view p) {
  // Example: "/x/Dockerfile/" gives "Dockerfile", while "/x/.." and "/" give nothing.
  p = strip_trailing(p);
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Returns an empty string for a bare name, "/" for a path just under the root, and nothing for the
// root, "" or "."; "/src//app/" gives "/src".
std::optional<std::string> parent_of(std::string_view p) {
  p = strip_trailing(p);
  if (p == "/" || p.empty() || p == ".") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view head = p.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return std::string("/");
  return std::string(head);
}

std::string_view file_stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".env" stays whole, while "Dockerfile.dev" gives
  // "Dockerfile".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Takes the file's stem unless it is "dockerfile" in any case, then the parent directory's trimmed
// name: "/w/api.Dockerfile" gives "api", "/w/web/Dockerfile" gives "web", "/Dockerfile" gives the
// fallback because the parent is the root.
std::string derive_registered_name(std::string_view dockerfile) {
  const std::string fallback = "sandbox-image";
  auto name = file_name(dockerfile);
  if (!name) return fallback;
  std::string_view stem = file_stem(*name);
  if (stem.empty() || !utf8::is_valid(stem)) return fallback;
  if (!iequals_ascii(stem, "dockerfile")) return std::string(stem);
  auto parent = parent_of(dockerfile);
  if (!parent) return fallback;
  auto dir = file_name(*parent);
  if (!dir || !utf8::is_valid(*dir)) return fallback;
  std::string_view trimmed = utf8::trim(*dir);
  if (trimmed.empty()) return fallback;
  return std::string(trimmed);
}

SdkResult<std::string> current_dir() {
  // Starts at 4096 bytes and doubles on ERANGE; any other errno becomes an I/O error.
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd writes a NUL-terminated string, so the buffer is cut at the first NUL.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return fail(io_failure(errno, "cannot read the current directory"));
    buf.resize(buf.size() * 2);
  }
}

struct FromInstruction {
  std::string image;
  std::optional<std::string> stage;
};

// Leading flags are skipped in either form, "--name=value" or "--name value", then IMAGE or IMAGE
// AS NAME is expected: "--platform linux/amd64 base AS b" gives image "base" and stage "b".
SdkResult<FromInstruction> parse_from(std::uint64_t line, std::string_view args) {
  std::string_view rest = args;
  while (rest.size() >= 2 && rest.substr(0, 2) == "--") {
    std::size_t sp = rest.find(' ');
    // A flag with nothing after it leaves no image to read, so it is an error.
    if (sp == std::string_view::npos)
      return fail(SdkError::failed(fmt::format("invalid Dockerfile flag syntax: {}", args)));
    std::string_view token = rest.substr(0, sp);
    rest = utf8::trim_start(rest.substr(sp + 1));
    // A flag without '=' takes the next word as its value, which must itself be followed by more
    // text.
    if (!contains(token.substr(2), '=')) {
      std::size_t vsp = rest.find(' ');
      if (vsp == std::string_view::npos)
        return fail(SdkError::failed(
            fmt::format("missing value for Dockerfile flag '{}'", token)));
      rest = utf8::trim_start(rest.substr(vsp + 1));
    }
  }
  // Shell-word splitting keeps a quoted image name as one word; text it cannot split is an error.
  auto words = split_shell_words(rest);
  if (!words)
    return fail(SdkError::failed(
        fmt::format("line {}: invalid FROM syntax '{}'", line, args)));
  if (words->empty())
    return fail(SdkError::failed(
        fmt::format("line {}: FROM must include a base image", line)));
  FromInstruction from{(*words)[0], std::nullopt};
  if (words->size() >= 2) {
    // The second word must be AS in any case; "FROM a b" is refused.
    if (!iequals_ascii((*words)[1], "AS"))
      return fail(SdkError::failed(
          fmt::format("line {}: unsupported FROM syntax '{}'", line, args)));
    if (words->size() < 3)
      return fail(SdkError::failed(
          fmt::format("line {}: FROM ... AS must include a stage name", line)));
    from.stage = (*words)[2];
  }
  return from;
}

void append_reference_warning(std::uint64_t line, const std::string& reference,
                              std::vector<ImageReferenceWarning>& warnings) {
  // '$' is tested first, so "img@${D}" is a build-argument warning, not a digest pin.
  if (contains(reference, '$'))
    warnings.push_back({reference, line, ImageReferenceIssue::BuildArgExpansion});
  else if (contains(reference, '@'))
    warnings.push_back({reference, line, ImageReferenceIssue::DigestPin});
}

// Every word is scanned, in both --from=X and --from X forms; "--from=" with no value yields
// nothing because of the size test.
std::vector<std::string> copy_references(std::string_view args) {
  std::vector<std::string> out;
  auto words = utf8::split_white_space(args);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() > 7 && w.substr(0, 7) == "--from=") {
      out.emplace_back(w.substr(7));
    } else if (w == "--from" && i + 1 < words.size()) {
      out.emplace_back(words[++i]);
    }
  }
  return out;
}

// Each --mount= value is split on commas and every from= key yields one reference:
// "--mount=type=cache,from=builder,target=/c" gives "builder".
std::vector<std::string> run_references(std::string_view args) {
  std::vector<std::string> out;
  for (std::string_view w : utf8::split_white_space(args)) {
    if (w.substr(0, 8) != "--mount=") continue;
    std::string_view value = w.substr(8);
    for (;;) {
      std::size_t comma = value.find(',');
      std::string_view piece = value.substr(0, comma);
      if (piece.size() > 5 && piece.substr(0, 5) == "from=") out.emplace_back(piece.substr(5));
      if (comma == std::string_view::npos) break;
      value = value.substr(comma + 1);
    }
  }
  return out;
}

// Matched against the upper-cased keyword; such instructions are recorded, not refused.
bool is_ineffective(std::string_view keyword) {
  static constexpr std::string_view kKeywords[] = {"EXPOSE",      "VOLUME", "ONBUILD", "STOPSIGNAL",
                                                   "HEALTHCHECK", "SHELL",  "LABEL"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), keyword) != std::end(kKeywords);
}

}  // namespace

void classify_image_reference(std::uint64_t line, const std::string& reference,
                              const std::vector<std::string>& stage_names,
                              std::vector<std::string>& referenced_images,
                              std::set<std::string>& seen,
                              std::vector<ImageReferenceWarning>& reference_warnings) {
  // The checks run in this order, so scratch matches in any case, and a reference holding '$' or
  // '@' is warned about even when it names a stage.
  if (iequals_ascii(reference, "scratch")) return;
  if (contains(reference, '$') || contains(reference, '@')) {
    append_reference_warning(line, reference, reference_warnings);
    return;
  }
  if (is_stage(stage_names, reference)) return;
  add_referenced(referenced_images, seen, reference);
}

SdkResult<ParsedDockerfile> parse_dockerfile(const std::string& dockerfile_path,
                                             const std::optional<std::string>& context_dir,
                                             std::string dockerfile_text,
                                             const std::optional<std::string>& registered_name) {
  auto is_absolute = [](const std::string& p) { return !p.empty() && p.front() == '/'; };
  std::string cwd;
  // The current directory is read only when a path is relative; with both paths absolute, cwd
  // stays empty and join_onto returns them as given.
  if (!is_absolute(dockerfile_path) || (context_dir && !is_absolute(*context_dir))) {
    CVT_TRY_ASSIGN(cwd, current_dir());
  }
  const std::string abs_dockerfile = join_onto(cwd, dockerfile_path);

  ParsedDockerfile out;
  if (context_dir) {
    out.context_dir = join_onto(cwd, *context_dir);
  } else {
    // The default context is the Dockerfile's directory; "." is used only if parent_of finds none.
    auto parent = parent_of(abs_dockerfile);
    out.context_dir = parent ? *parent : std::string(".");
  }

  std::vector<std::string> stages;
  std::set<std::string> seen;
  std::optional<std::string> latest;
  for (const LogicalLine& ll : logical_lines(dockerfile_text)) {
    std::string_view instruction = utf8::trim(ll.text);
    std::size_t ws = utf8::find_white_space(instruction);
    // The keyword is upper-cased, so "from" and "From" match FROM.
    std::string keyword = ascii_upper(instruction.substr(0, ws));
    std::string_view args =
        ws == std::string_view::npos ? std::string_view() : utf8::trim(instruction.substr(ws));
    if (is_ineffective(keyword)) {
      out.ineffective_instructions.push_back({ll.number, keyword});
    } else if (keyword == "FROM") {
      CVT_TRY_ASSIGN(FromInstruction from, parse_from(ll.number, args));
      // An image is filed only when a later FROM names a different one, so the final FROM's image
      // never enters here; it applies classify_image_reference's rules but adds no warning, since
      // the earlier FROM already produced one.
      if (latest && *latest != from.image) {
        const std::string& earlier = *latest;
        if (!iequals_ascii(earlier, "scratch") && !contains(earlier, '$') &&
            !contains(earlier, '@') && !is_stage(stages, earlier))
          add_referenced(out.referenced_images, seen, earlier);
      }
      append_reference_warning(ll.number, from.image, out.reference_warnings);
      // The stage name is stored after this FROM is handled, so it is visible only to later lines.
      if (from.stage) stages.push_back(*from.stage);
      latest = std::move(from.image);
    } else if (keyword == "COPY" || keyword == "RUN") {
      auto refs = keyword == "COPY" ? copy_references(args) : run_references(args);
      for (const auto& ref : refs)
        classify_image_reference(ll.number, ref, stages, out.referenced_images, seen,
                                 out.reference_warnings);
    }
  }
  // Text with no FROM, empty text included, is an error.
  if (!latest) return fail(SdkError::failed("Dockerfile must contain a FROM instruction"));
  out.base_image = std::move(*latest);
  // COPY or RUN references may have added the base image; every copy of it is removed.
  std::erase(out.referenced_images, out.base_image);
  // True when the final FROM builds on an earlier stage, as "FROM builder" after "FROM golang AS
  // builder".
  out.base_is_stage = is_stage(stages, out.base_image);
  out.registered_name =
      registered_name ? *registered_name : derive_registered_name(abs_dockerfile);
  out.dockerfile_text = std::move(dockerfile_text);
  return out;
}

}  // namespace corvinthal::images
