// Pairs as two-element arrays, and nested records left out when they would
// write no member.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/json/json.hpp"

namespace corvinthal::json {
namespace {

// Every member of Limits can be left out on writing: cpus when it holds its default -1, tier when
// it holds no string. A default Limits therefore writes no member at all.
struct Limits {
  std::int64_t cpus = -1;
  std::optional<std::string> tier;
  static const RecordInfo& json_record() {
    static const RecordInfo& info = record<Limits>("struct Limits")
                                       .field<&Limits::cpus>("cpus").defaulted().skip_if_default()
                                       .field<&Limits::tier>("tier").skip_if_none()
                                       .build();
    return info;
  }
};

// limits is left out whenever Limits would write nothing, while labels is always written, even as
// an empty list.
struct Job {
  Limits limits;
  // Each pair is read and written as a two-element JSON array, first value then second.
  std::vector<std::pair<std::string, std::string>> labels;
  static const RecordInfo& json_record() {
    static const RecordInfo& info = record<Job>("struct Job")
                                       .field<&Job::limits>("limits").defaulted().skip_if_empty()
                                       .field<&Job::labels>("labels").defaulted()
                                       .build();
    return info;
  }
};

TEST(JsonPairs, ExactlyTwoValues) {
  auto job = decode<Job>(R"({"labels":[["a","1"],["b","2"]]})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->labels, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(encode(*job), R"({"labels":[["a","1"],["b","2"]]})");
  EXPECT_EQ(write(to_value(*job)), R"({"labels":[["a","1"],["b","2"]]})");

  // Each wrong shape is refused with a position. A short array is reported at its closing bracket,
  // and a third element is reported as trailing characters where it begins, at column 21.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"labels":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 16"},
      {R"({"labels":[[]]})", "invalid length 0, expected a tuple of size 2 at line 1 column 13"},
      {R"({"labels":[["a","b","c"]]})", "trailing characters at line 1 column 21"},
      {R"({"labels":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2 at line 1 column 11"},
      {R"({"labels":[["a",1]]})", "invalid type: integer `1`, expected a string at line 1 column 17"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = decode<Job>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().error.text(), message) << text;
  }
  auto r = decode<Job>(R"({"labels":[["a","1"],["b",2]]})");
  ASSERT_FALSE(r);
  // The path indexes the pair first and then the element inside it, so labels[1][1] is the second
  // pair's second value.
  EXPECT_EQ(format_field_path(r.error().path), "labels[1][1]");
}

TEST(JsonEmptyRecords, NestedRecordLeftOutWhenItWritesNothing) {
  // A default Job leaves limits out entirely because both of its members are skipped.
  EXPECT_EQ(encode(Job{}), R"({"labels":[]})");
  EXPECT_EQ(write(to_value(Job{})), R"({"labels":[]})");
  EXPECT_EQ(encode(Job{Limits{2, std::nullopt}, {}}), R"({"limits":{"cpus":2},"labels":[]})");
  // cpus at -1 is skipped while tier is written, so limits is kept with one member.
  EXPECT_EQ(encode(Job{Limits{-1, "gold"}, {}}), R"({"limits":{"tier":"gold"},"labels":[]})");
}

}  // namespace
}  // namespace corvinthal::json
