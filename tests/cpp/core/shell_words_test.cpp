#include "sdk/core/shell_words.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace corvinthal {
namespace {

// dash prints each word it splits on a line of its own; the cases hold no
// expansions, so both must agree word for word.
TEST(ShellWords, AgreesWithDash) {
  const char* cases[] = {
      "a b  c",
      "\ta\tb  c",
      "'single quoted' \"double quoted\"",
      "a'b'\"c\"d",
      "''",
      "\"\" x",
      "'a\\b'",
      "\"a\\$b\\`c\\\"d\\\\e\\xf\"",
      "\"line\\\ncontinued\"",
      "a\\ b c\\\\d \\'e",
      "out\\\nside",
      "word # comment here",
      "word#not-a-comment",
      "x '#' y",
      "ünï \"cödé\"",
  };
  for (const char* text : cases) {
    auto words = split_shell_words(text);
    ASSERT_TRUE(words.has_value()) << text;
    std::string ours;
    for (const auto& w : *words) ours += "<" + w + ">\n";
    auto dash = cvt_test::run_process({"dash", "-c", std::string("printf '<%s>\\n' ") + text});
    ASSERT_EQ(dash.exit_code, 0) << text << dash.err;
    if (words->empty()) dash.out.clear();  // printf prints its format once without arguments
    EXPECT_EQ(ours, dash.out) << text;
  }
}

TEST(ShellWords, Unbalanced) {
  for (const char* text : {"'open", "\"open", "a\\", "\"a\\", "ok 'x"})
    EXPECT_FALSE(split_shell_words(text).has_value()) << text;
  EXPECT_EQ(split_shell_words("  # only a comment"), std::vector<std::string>{});
  EXPECT_EQ(split_shell_words(""), std::vector<std::string>{});
  // Newlines separate words (dash would read them as command ends).
  EXPECT_EQ(split_shell_words("a\n# whole line\nb\n c"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace corvinthal
