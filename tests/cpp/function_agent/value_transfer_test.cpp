// Blob references, read plans and the answer to an output write request.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/value_transfer.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// An empty sha256 and size 0 are accepted as written. An unknown key with nested content is
// skipped, and output is rewritten in the order uri, size_bytes, sha256. Size is an unsigned
// 64-bit number: -1 is refused, while 18446744073709551615 (the u64 maximum) round-trips. The
// positional form needs exactly three elements, and anything after a complete value is refused as
// trailing characters.
TEST(BlobReference, ReadsAndWrites) {
  const Row rows[] = {
      {R"({"uri":"s3://b/k","size_bytes":0,"sha256":""})",
       R"(ok: {"uri":"s3://b/k","size_bytes":0,"sha256":""})"},
      {R"({"sha256":"ab","x":{"y":[1,{}]},"size_bytes":7,"uri":"u"})",
       R"(ok: {"uri":"u","size_bytes":7,"sha256":"ab"})"},
      {R"({"uri":"u","size_bytes":7})", "missing field `sha256` at line 1 column 26"},
      {R"({"uri":"u","size_bytes":-1,"sha256":""})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"uri":"u","size_bytes":18446744073709551615,"sha256":""})",
       R"(ok: {"uri":"u","size_bytes":18446744073709551615,"sha256":""})"},
      {R"(["u",7,"ab"])", R"(ok: {"uri":"u","size_bytes":7,"sha256":"ab"})"},
      {R"(["u",7])", "invalid length 2, expected struct BlobReference with 3 elements at line 1 column 7"},
      {R"(["u",7,"ab",1])", "trailing characters at line 1 column 13"},
      {"null", "invalid type: null, expected struct BlobReference at line 1 column 4"},
      {R"({"uri":"u","size_bytes":1,"sha256":""} {})", "trailing characters at line 1 column 40"},
  };
  // Each row is checked on its own and tagged with its input so failures point at the case.
  for (const auto& row : rows) EXPECT_EQ(outcome<BlobReference>(row.input), row.expected) << row.input;

  // The commit answer is read with the same reader; an absent reference is
  // written as null where a record holds one optionally.
  EXPECT_EQ(BlobReference::deserialize(R"( {"uri":"u","size_bytes":1,"sha256":"h"} )")->uri, "u");
  // Serializing an empty optional gives the literal null rather than an empty object.
  EXPECT_EQ(to_json(std::optional<BlobReference>{}), "null");
}

// A duplicated header key keeps its last value, here "b" ends as "3". Output lists keys in sorted
// order. A headers key set to null is refused rather than treated as absent.
TEST(AgentReadPlan, HeadersAreSortedAndLeftOutWhenEmpty) {
  const Row rows[] = {
      {R"({"url":"file:///x","method":"GET","expires_at_ms":5})",
       R"(ok: {"url":"file:///x","method":"GET","expires_at_ms":5})"},
      {R"({"url":"u","method":"GET","headers":{"b":"2","a":"1","b":"3"},"expires_at_ms":5})",
       R"(ok: {"url":"u","method":"GET","headers":{"a":"1","b":"3"},"expires_at_ms":5})"},
      {R"({"url":"u","method":"GET","headers":null,"expires_at_ms":5})",
       "invalid type: null, expected a map at line 1 column 40"},
      {R"({"url":"u","method":"GET","headers":{"a":1},"expires_at_ms":5})",
       "invalid type: integer `1`, expected a string at line 1 column 42"},
      {R"({"url":"u","method":"GET"})", "missing field `expires_at_ms` at line 1 column 26"},
  };
  // Rows without headers expect output with no headers key at all.
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentReadPlan>(row.input), row.expected) << row.input;
}

// A short array names the elements it held, even when a defaulted field
// stands between them and the missing one; nesting is limited under a
// skipped key as anywhere else, and a deep one is refused without
// descending it.
TEST(AgentRecords, ArrayLengthAndNestingRules) {
  // The object itself is one level, and levels - 1 brackets follow at column 44. With levels 128,
  // the 127th bracket is at column 44 + 126 = 170, which is where the limit error lands.
  auto under_unknown_key = [](std::size_t levels) {
    return R"({"uri":"u","size_bytes":1,"sha256":"h","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // The positional AgentReadPlan takes url, method, headers and expires_at_ms. A three-element
  // array reports length 3 even though its third element is the defaulted headers. A full array
  // with empty headers prints without a headers key.
  const Row rows[] = {
      {R"(["u","GET"])", "invalid length 2, expected struct AgentReadPlan with 4 elements at line 1 column 11"},
      {R"(["u","GET",{}])", "invalid length 3, expected struct AgentReadPlan with 4 elements at line 1 column 14"},
      {R"(["u"])", "invalid length 1, expected struct AgentReadPlan with 4 elements at line 1 column 5"},
      {R"(["u","GET",{},9])", R"(ok: {"url":"u","method":"GET","expires_at_ms":9})"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentReadPlan>(row.input), row.expected) << row.input;
  const Row nested[] = {
      {under_unknown_key(127), R"(ok: {"uri":"u","size_bytes":1,"sha256":"h"})"},
      {under_unknown_key(128), "recursion limit exceeded at line 1 column 170"},
      {under_unknown_key(1'000'000), "recursion limit exceeded at line 1 column 170"},
  };
  // The size is printed instead of the input because the deepest row is about two million
  // characters.
  for (const auto& row : nested)
    EXPECT_EQ(outcome<BlobReference>(row.input), row.expected) << row.input.size() << " bytes";
}

// A successful read is serialized again, so each row also pins the canonical output order and the
// keys that are dropped.
std::string write_outcome(std::string_view text) {
  auto r = PrepareWriteResponse::deserialize(text);
  if (!r.ok()) return r.error().text();
  return "ok: " + to_json(*r);
}

// The upload plan is an enum tagged by its kind field. In output, kind comes first and unknown
// keys such as url on committed are dropped. A multipart plan can also be given as a positional
// array led by its kind. Part numbers are u32, so 4294967296 (one past the maximum) and 1.5 are
// refused. A bare string or an untagged object is refused.
TEST(PrepareWriteResponse, UploadPlans) {
  const std::string blob = R"("blob":{"uri":"u","size_bytes":3,"sha256":"h"})";
  const std::string head = R"({"write_id":"w",)" + blob + R"(,"upload":)";
  const Row rows[] = {
      {head + R"({"kind":"committed"}})", "ok: " + head + R"({"kind":"committed"}})"},
      {head + R"({"kind":"committed","url":"x"}})", "ok: " + head + R"({"kind":"committed"}})"},
      {head + R"({"url":"p","method":"PUT","headers":{"h":"v"},"expires_at_ms":9,"kind":"single_put"}})",
       "ok: " + head +
           R"({"kind":"single_put","url":"p","method":"PUT","headers":{"h":"v"},"expires_at_ms":9}})"},
      {head + R"(["multipart",5,[[1,"p1"]],9]})",
       "ok: " + head +
           R"({"kind":"multipart","part_size_bytes":5,"parts":[{"part_number":1,"url":"p1"}],"expires_at_ms":9}})"},
      {head + R"({"kind":"multipart","part_size_bytes":5,"parts":[],"expires_at_ms":9}})",
       "ok: " + head + R"({"kind":"multipart","part_size_bytes":5,"parts":[],"expires_at_ms":9}})"},
      // Errors inside the plan are placed after the answer's closing brace.
      {head + R"({"kind":"multipart","part_size_bytes":5,"parts":[{"part_number":1}],"expires_at_ms":9}})",
       "missing field `url` at line 1 column 159"},
      {head + R"({"kind":"multipart","part_size_bytes":5,"parts":[{"part_number":4294967296,"url":"p"}],"expires_at_ms":9}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 178"},
      {head + R"({"kind":"multipart","part_size_bytes":5,"parts":[{"part_number":1.5,"url":"p"}],"expires_at_ms":9}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 171"},
      {head + R"({"kind":"single_put","url":"p","expires_at_ms":9}})",
       "missing field `method` at line 1 column 122"},
      {head + R"({"kind":"chunked"}})",
       "unknown variant `chunked`, expected one of `committed`, `single_put`, `multipart` at line 1 "
       "column 89"},
      {head + R"({"kind":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 81"},
      {head + R"({"url":"p"}})", "missing field `kind` at line 1 column 83"},
      {head + R"("committed"})",
       R"(invalid type: string "committed", expected internally tagged enum AgentUploadPlan at line 1 column 83)"},
      {R"({"write_id":"w","blob":null,"upload":{"kind":"committed"}})",
       "invalid type: null, expected struct BlobReference at line 1 column 27"},
      {R"({"write_id":"w","blob":{"uri":"u","size_bytes":3},"upload":{"kind":"committed"}})",
       "missing field `sha256` at line 1 column 49"},
      {R"({"write_id":"w",)" + blob + "}", "missing field `upload` at line 1 column 63"},
  };
  // Failing rows expect the error text itself, and passing rows expect the re-serialized answer
  // after "ok: ".
  for (const auto& row : rows) EXPECT_EQ(write_outcome(row.input), row.expected) << row.input;
}

// Part keys may come in any order, and an extra etag key is accepted without changing the parsed
// part.
TEST(PrepareWriteResponse, MultipartPlanFields) {
  auto r = PrepareWriteResponse::deserialize(
      R"({"write_id":"w","blob":{"uri":"u","size_bytes":7,"sha256":"h"},)"
      R"("upload":{"kind":"multipart","part_size_bytes":4,"parts":[{"part_number":1,"url":"a"},)"
      R"({"url":"b","part_number":2,"etag":"x"}],"expires_at_ms":10}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // std::get throws if the plan parsed as another kind, which would fail the test loudly rather
  // than read the wrong fields.
  const auto& plan = std::get<UploadMultipart>(r->upload);
  EXPECT_EQ(plan.part_size_bytes, 4u);
  // Parts keep their input order and compare as part number plus url.
  EXPECT_EQ(plan.parts, (std::vector<AgentUploadPart>{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(plan.expires_at_ms, 10u);
  EXPECT_EQ(r->blob, (BlobReference{"u", 7, "h"}));
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
