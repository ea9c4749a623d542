/*
 * Splits the text in one left-to-right pass, keeping an index, the word being built and whether a
 * word has begun. Each character either ends the word, adds to it or skips a comment. A quote or
 * escape that runs past the end gives nullopt for the whole text.
 */
#include "sdk/core/shell_words.hpp"

namespace corvinthal {

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // in_word, not a non-empty word, decides the push, so a bare pair of quotes still yields one
  // empty word.
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < n) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
        end_word();
        ++i;
        break;
      case '#':
        // The scan stops on the newline without consuming it, so the separator case then ends the
        // (empty) word.
        if (!in_word) {
          while (i < n && text[i] != '\n') ++i;
        } else {
          word += c;
          ++i;
        }
        break;
      case '\\':
        if (i + 1 >= n) return std::nullopt;
        // A backslash-newline pair adds nothing and does not start a word, so `a\` newline `b`
        // gives "ab".
        if (text[i + 1] != '\n') {
          word += text[i + 1];
          in_word = true;
        }
        i += 2;
        break;
      case '\'': {
        std::size_t close = text.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word.append(text.substr(i + 1, close - i - 1));
        in_word = true;
        i = close + 1;
        break;
      }
      case '"': {
        // Set before the loop, so `""` alone gives one empty word and `a""b` gives "ab".
        in_word = true;
        ++i;
        for (;;) {
          if (i >= n) return std::nullopt;
          char d = text[i];
          if (d == '"') {
            ++i;
            break;
          }
          if (d == '\\') {
            if (i + 1 >= n) return std::nullopt;
            char e = text[i + 1];
            if (e == '$' || e == '`' || e == '"' || e == '\\') {
              word += e;
            } else if (e != '\n') {
              word += '\\';
              word += e;
            }
            i += 2;
            continue;
          }
          word += d;
          ++i;
        }
        break;
      }
      default:
        word += c;
        in_word = true;
        ++i;
        break;
    }
  }
  end_word();
  return words;
}

}  // namespace corvinthal
