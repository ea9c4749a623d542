/*
 * Checks validate_managed_name against a table where a null error means the name is accepted. An
 * empty name, a name with a slash, and an all-digit name are refused in that order, the last
 * however long it is. Any single non-digit character, even a space, a sign or a NUL byte, makes a
 * name acceptable. Every refusal is a Client error whose displayed text starts with "Client
 * error:".
 */
#include "sdk/sandboxes/managed_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvinthal::sandboxes {
namespace {

TEST(ManagedName, RulesInOrder) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const char* kEmpty = "Client error: managed process name must not be empty";
  const char* kSlash = "Client error: managed process name must not contain '/'";
  const char* kDigits =
      "Client error: managed process name must not be all digits; numeric strings are reserved "
      "for PID addressing";
  const Case cases[] = {
      {"", kEmpty},
      {"a/b", kSlash},
      {"/", kSlash},
      {"12/34", kSlash},  // the slash rule comes before the digit rule
      {"007", kDigits},
      {"184467440737095516160000", kDigits},
      {"007a", nullptr},
      {"0x10", nullptr},
      {" 1", nullptr},
      {"-", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"web server?#%", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_managed_name(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().variant(), SdkError::Variant::Client);
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvinthal::sandboxes
