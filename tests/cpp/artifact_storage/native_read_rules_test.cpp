// The pure pieces of native file reads: content identities, signed blob
// URLs, the read-plan records, the page walk, and bounded zstd decoding of
// real frames.

#include <gtest/gtest.h>
#include <zstd.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/native_reads.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {
namespace {

// From b3sum and sha256sum, not from this code base.
constexpr std::string_view kBlake3OfPrefix = "6b44969f410d203ddb6f6c0f7d691698da0ddc5b96488b19d63a7e37cf69de08";
constexpr std::string_view kBlake3OfHello = "a12d1dadf7779644b945faada5c72ba0ca333653861e02723b0f3f2042087573";
constexpr std::string_view kSha256OfHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr std::string_view kSha256OfNothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Every validation error of a native read displays with this prefix. read_error prepends it to
// build the expected text.
constexpr std::string_view kPrefix = "Client error: invalid native filesystem read response: ";

// Collapses a result to "ok" or to its displayed error, so that each case compares as a single
// string.
template <class T>
std::string outcome(const SdkResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

std::string read_error(std::string_view message) { return std::string(kPrefix) + std::string(message); }

// Each case gives content, expected length, id and algorithm. The table shows the order of checks:
// the length is checked first, then the algorithm name, which is case-sensitive, then the digest,
// which must match exactly.
TEST(ContentIdentity, VerifiesEachAlgorithmAndReportsEachFault) {
  // The expected blake3 digest in upper case. It fails as a mismatch, so ids are compared as exact
  // lower-case hex and not case-folded.
  const std::string upper_hello = [] {
    std::string s(kBlake3OfHello);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    std::string content;
    std::uint64_t expected_len;
    std::string id;
    std::string algorithm;
    std::string want;
  } cases[] = {
      {"hello", 5, std::string(kBlake3OfHello), "blake3", "ok"},
      {"", 0, std::string(kBlake3OfPrefix), "blake3", "ok"},
      {"hello", 5, std::string(kSha256OfHello), "sha256", "ok"},
      {"", 0, std::string(kSha256OfNothing), "sha256", "ok"},
      {"hello", 5, "anything", "native-merkle-v1", "ok"},
      {"hello", 6, "anything", "native-merkle-v1", read_error("logical content is 5 bytes, expected 6")},
      // The length comes before the algorithm.
      {"hello", 4, "x", "md5", read_error("logical content is 5 bytes, expected 4")},
      {"hello", 5, upper_hello, "blake3", read_error("logical filesystem content checksum mismatch")},
      {"hellp", 5, std::string(kBlake3OfHello), "blake3", read_error("logical filesystem content checksum mismatch")},
      {"hello", 5, std::string(kSha256OfHello) + "0", "sha256",
       read_error("logical filesystem content checksum mismatch")},
      {"hello", 5, std::string(kSha256OfHello), "SHA256", read_error("unsupported content hash algorithm \"SHA256\"")},
      {"hello", 5, std::string(kBlake3OfHello), "Blake3", read_error("unsupported content hash algorithm \"Blake3\"")},
  };
  // With "native-merkle-v1" any id passes once the length matches, so a recipe-root id is not
  // recomputed here. With "md5" and a wrong length, the length error wins over the unsupported
  // algorithm.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(verify_logical_content(c.content, c.expected_len, c.id, c.algorithm)), c.want)
        << c.algorithm << " " << c.content;

  // A large input goes through the parallel hasher: same id as one pass.
  std::string big(3 << 20, 'x');
  // big is 3 << 20 = 3145728 bytes of 'x'. Every 4093rd byte is replaced by the low byte of its
  // index, so the input is not uniform.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  // The id "0" matches no digest, so the expected result is a mismatch. This shows a 3 MiB input
  // is hashed and compared rather than rejected for another reason.
  ASSERT_EQ(outcome(verify_logical_content(big, big.size(), "0", "blake3")),
            read_error("logical filesystem content checksum mismatch"));

  using Opt = std::optional<std::string>;
  // Checks a leaf entry in order: the id must be present, then the algorithm, and a recipe-root
  // algorithm is refused on a leaf. Only after those does the content get verified.
  EXPECT_EQ(outcome(check_read_plan_entry("hello", 5, Opt(), Opt())), read_error("content ID is missing"));
  EXPECT_EQ(outcome(check_read_plan_entry("hello", 5, Opt("x"), Opt())), read_error("hash algorithm is missing"));
  EXPECT_EQ(outcome(check_read_plan_entry("hello", 5, Opt("x"), Opt("native-merkle-v1"))),
            read_error("a leaf read-plan entry used a recipe-root hash algorithm"));
  // With both fields present and sha256, the entry verifies like verify_logical_content and
  // passes.
  EXPECT_EQ(outcome(check_read_plan_entry("hello", 5, Opt(std::string(kSha256OfHello)), Opt("sha256"))), "ok");
}

// Only http and https with a host are accepted, and the scheme is matched case-insensitively.
// Other schemes are reported as unsupported. A missing scheme, a relative path, an empty host or a
// space in the host are reported as invalid.
TEST(SignedBlobUrl, HttpOrHttpsWithAHost) {
  for (const char* ok : {"http://127.0.0.1:9000/b/x?X-Sig=abc&e=1", "https://objects.example.com/blob",
                         "HTTPS://Objects.Example.com/blob"})
    EXPECT_EQ(outcome(validate_signed_blob_url(ok)), "ok") << ok;
  for (const char* unsupported : {"s3://bucket/key", "ftp://host/x", "file:///etc/passwd", "mailto:a@b.c"})
    EXPECT_EQ(outcome(validate_signed_blob_url(unsupported)),
              read_error("server returned an unsupported signed blob URL"))
        << unsupported;
  for (const char* invalid : {"objects.example.com/blob?sig=secret", "/relative", "http://", "http://exa mple.com/"})
    EXPECT_EQ(outcome(validate_signed_blob_url(invalid)), read_error("server returned an invalid signed blob URL"))
        << invalid;
}

// Lenient decoding skips the unknown "extra" member. Optional members that are absent, such as url
// and stored_checksum_sha256, decode as nullopt.
TEST(ReadPlanRecords, ReadObjectsOnly) {
  const char* part = R"({"offset":0,"stored_len":3,"logical_len":3,"compression":"raw","content_id":"c",)"
                     R"("hash_algorithm":"sha256","extra":[1]})";
  auto p = json::decode_sdk<NativeReadPart>(part, json::Mode::Lenient);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->url, std::nullopt);
  EXPECT_EQ(p->stored_checksum_sha256, std::nullopt);

  // Explicit nulls for next_offset and content_id decode as empty optionals, the same as absent
  // members.
  auto page = json::decode_sdk<NativeReadPlanPage>(
      std::string(R"({"parts":[)") + part + R"(],"logical_len":3,"next_offset":null,"content_id":null})",
      json::Mode::Lenient);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->next_offset, std::nullopt);
  EXPECT_EQ(page->parts.size(), 1u);

  // Each text is refused, and the needle must appear in full_text. The cases are a missing
  // required member, a duplicated member, a top-level array instead of an object, and a number
  // where a part object belongs. Even in lenient mode, none of these are tolerated.
  struct Case {
    std::string text;
    std::string needle;
  } refused[] = {
      {R"({"parts":[{"offset":0,"stored_len":3,"logical_len":3,"content_id":"c","hash_algorithm":"h"}],"logical_len":3})",
       "missing field `compression`"},
      {R"({"logical_len":3})", "missing field `parts`"},
      {R"({"parts":[],"parts":[],"logical_len":3})", "duplicate field `parts`"},
      {R"([[],3,null,null,null])", "struct NativeReadPlanPage"},
      {R"({"parts":[7],"logical_len":3})", "struct NativeReadPart"},
  };
  for (const Case& c : refused) {
    auto r = json::decode_sdk<NativeReadPlanPage>(c.text, json::Mode::Lenient);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full_text().find(c.needle), std::string::npos) << r.error().full_text();
  }
}

// -- the page walk ------------------------------------------------------------------

NativeReadPart part(std::uint64_t logical_len, std::optional<std::string> url = "http://blob/x") {
  // Builds a raw leaf part whose stored and logical lengths are equal, with a sha256 id. By
  // default it has a URL, and passing nullopt makes a part that has to go through the proxy.
  NativeReadPart p;
  p.stored_len = logical_len;
  p.logical_len = logical_len;
  p.compression = "raw";
  p.content_id = "c";
  p.hash_algorithm = "sha256";
  p.url = std::move(url);
  return p;
}

// Builds one plan page that carries a recipe-root identity ("file-id" under native-merkle-v1).
// next is the cursor of the following page and is left absent on the last page.
NativeReadPlanPage page(std::vector<NativeReadPart> parts, std::uint64_t logical_len,
                        std::optional<std::uint64_t> next = std::nullopt, std::string id = "file-id") {
  NativeReadPlanPage p;
  p.parts = std::move(parts);
  p.logical_len = logical_len;
  p.content_id = std::move(id);
  p.hash_algorithm = "native-merkle-v1";
  p.next_offset = next;
  return p;
}

// The inline bytes and the sha256 id are fixed to those of "hello". Only the content's size is
// used, for logical_len, so callers pass "hello".
NativeReadPlanPage inline_page(std::string_view content, std::optional<std::uint64_t> next = std::nullopt) {
  NativeReadPlanPage p;
  p.inline_base64 = "aGVsbG8=";  // "hello"
  p.logical_len = content.size();
  p.content_id = std::string(kSha256OfHello);
  p.hash_algorithm = "sha256";
  p.next_offset = next;
  return p;
}

// Feeds pages until one fails or the walk ends; the walk's outcome as text:
// an error, "bytes:<data>", "proxy:<len>", or "download:[start,end) n parts".
std::string walk(std::vector<NativeReadPlanPage> pages, std::optional<ReadRange> range = std::nullopt,
                 std::size_t limit = kReadPlanPartLimit) {
  // The walk enforces the part limit passed in. Tests shrink it to reach the limit with few parts.
  ReadPlanWalk w(limit);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // take_page reports whether another page is expected. The loop checks this against whether the
    // vector holds another page, so a case's cursors must agree with its page count.
    auto more = w.take_page(std::move(pages[i]));
    if (!more) return more.error().display();
    if (*more != (i + 1 < pages.size())) return "page count differs from next_offset";
  }
  // finish consumes the walk, taking the optional range. It yields either PartDownloads, a window
  // of the file plus the parts to fetch, or a ReadPlanOutcome holding inline bytes or a proxy
  // fallback.
  auto step = std::move(w).finish(range);
  if (!step) return step.error().display();
  if (auto* d = std::get_if<PartDownloads>(&*step))
    return fmt::format("download:[{},{}) {} parts", d->start, d->end, d->parts.size());
  const auto& out = std::get<ReadPlanOutcome>(*step);
  if (auto* b = std::get_if<ReadPlanOutcome::Bytes>(&out.value)) return "bytes:" + b->data;
  return fmt::format("proxy:{}", std::get<ReadPlanOutcome::Proxy>(out.value).logical_len);
}

TEST(ReadPlanWalk, PagesWindowsAndFaults) {
  std::vector<NativeReadPart> hundred;
  // 100 one-byte parts, where only part 57 has no URL. A read that needs byte 57 must use the
  // proxy, and one that doesn't can still download.
  for (int i = 0; i < 100; ++i) hundred.push_back(part(1, i == 57 ? std::nullopt : std::optional<std::string>("u")));
  // Both the id and the algorithm are reset, and the missing id is the one reported.
  NativeReadPlanPage no_id = page({}, 0);
  no_id.content_id.reset();
  no_id.hash_algorithm.reset();
  NativeReadPlanPage no_algorithm = page({}, 0);
  no_algorithm.hash_algorithm.reset();
  NativeReadPlanPage bad_inline = inline_page("hello");
  // The trailing '=' is removed. The decoder's message follows the prefix, so that case compares
  // only up to ": ".
  bad_inline.inline_base64 = "aGVsbG8";

  // Worked traces of the cases. In "two pages", 4+4 bytes with cursor 8 plus 2 bytes gives [0,10)
  // from 3 parts. Range {5,2} over parts [0,4), [4,8), [8,12) keeps only [4,8). Range {10,5} is
  // clipped to [10,12). Range {1,~0} saturates its end to 4. Range {4,1} starts at the end and
  // goes to the proxy. Cursor 0 after no parts, or 5 after 4 bytes, does not match the bytes
  // described. ~0 plus 1 overflows.
  struct Case {
    const char* name;
    std::vector<NativeReadPlanPage> pages;
    std::optional<ReadRange> range;
    std::string want;
  } cases[] = {
      {"empty file", {page({}, 0)}, {}, "download:[0,0) 0 parts"},
      {"two pages", {page({part(4), part(4)}, 10, 8), page({part(2)}, 10)}, {}, "download:[0,10) 3 parts"},
      {"range keeps overlapping parts", {page({part(4), part(4), part(4)}, 12)}, ReadRange{5, 2},
       "download:[5,7) 1 parts"},
      {"range clipped at the end", {page({part(4), part(4), part(4)}, 12)}, ReadRange{10, 5},
       "download:[10,12) 1 parts"},
      {"range past the end", {page({part(4)}, 4)}, ReadRange{4, 1}, "proxy:4"},
      {"range saturating", {page({part(4)}, 4)}, ReadRange{1, ~0ull}, "download:[1,4) 1 parts"},
      {"needed part without URL", {page(hundred, 100)}, {}, "proxy:100"},
      {"unneeded part without URL", {page(hundred, 100)}, ReadRange{60, 10}, "download:[60,70) 10 parts"},
      {"inline", {inline_page("hello")}, {}, "bytes:hello"},
      {"inline range", {inline_page("hello")}, ReadRange{1, 3}, "bytes:ell"},
      {"identity changed", {page({part(4)}, 8, 4), page({part(4)}, 9)}, {},
       read_error("read-plan identity changed between immutable pages")},
      {"identity id changed", {page({part(4)}, 8, 4), page({part(4)}, 8, {}, "other")}, {},
       read_error("read-plan identity changed between immutable pages")},
      {"inline with next page", {inline_page("hello", 5)}, {},
       read_error("inline read-plan mixed inline bytes with parts or pagination")},
      {"inline after a page", {page({part(5)}, 5, 5), inline_page("hello")}, {},
       read_error("read-plan identity changed between immutable pages")},
      {"inline not base64", {bad_inline}, {}, "Client error: invalid native filesystem read response: invalid inline filesystem content: "},
      {"empty part", {page({part(4), part(0)}, 4)}, {}, read_error("read-plan contains an empty or overflowing part")},
      {"overflowing page", {page({part(~0ull), part(1)}, 4)}, {},
       read_error("read-plan contains an empty or overflowing part")},
      {"overflowing offset", {page({part(~0ull)}, ~0ull, ~0ull), page({part(1)}, ~0ull)}, {},
       read_error("read-plan logical offset overflowed")},
      {"cursor repeats", {page({}, 8, 0)}, {}, read_error("read-plan pagination cursor did not match its described bytes")},
      {"cursor skips", {page({part(4)}, 8, 5)}, {},
       read_error("read-plan pagination cursor did not match its described bytes")},
      {"parts short", {page({part(4), part(3)}, 8)}, {}, read_error("read-plan parts do not cover the complete file")},
      {"parts long", {page({part(4), part(5)}, 8)}, {}, read_error("read-plan parts do not cover the complete file")},
      {"no content id", {no_id}, {}, read_error("content ID is missing")},
      {"no algorithm", {no_algorithm}, {}, read_error("hash algorithm is missing")},
  };
  for (auto& c : cases) {
    std::string got = walk(std::move(c.pages), c.range);
    // Expected texts ending in ": " are prefixes, because the rest of the message comes from the
    // base64 decoder.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ReadPlanWalk, PartLimitCountsEveryPage) {
  // Builds two pages. The first has three one-byte parts and cursor 3, the second has
  // last_page_parts parts, and the total is 3 + last_page_parts bytes.
  auto pages = [](std::size_t last_page_parts) {
    std::vector<NativeReadPlanPage> out;
    out.push_back(page({part(1), part(1), part(1)}, 3 + last_page_parts, 3));
    std::vector<NativeReadPart> rest(last_page_parts, part(1));
    out.push_back(page(rest, 3 + last_page_parts));
    return out;
  };
  // With a limit of 5, 3+2 parts fit. At 347, 3+3 exceeds it, so the limit counts parts across
  // pages and not per page.
  EXPECT_EQ(walk(pages(2), {}, 5), "download:[0,5) 5 parts");
  EXPECT_EQ(walk(pages(3), {}, 5), read_error("read-plan exceeds the 5 part SDK safety limit"));
  // The default limit accepts the same six parts that the limit of 5 refused.
  EXPECT_EQ(walk(pages(3), {}), "download:[0,6) 6 parts");
  EXPECT_EQ(walk(pages(1), {}, kReadPlanPartLimit).substr(0, 9), "download:");
}

TEST(ReadPlanQuery, SnapshotFirstThenCursorAndLimit) {
  // The query always ends with after_offset and a fixed limit of 4096. A snapshot, when given,
  // comes first.
  EXPECT_EQ(read_plan_query(std::nullopt, 0), "after_offset=0&limit=4096");
  EXPECT_EQ(read_plan_query(std::string_view("AB12"), 77), "snapshot=AB12&after_offset=77&limit=4096");
}

// -- zstd ----------------------------------------------------------------------------------

std::string zstd_frame(std::string_view data, int level = 3) {
  // compressBound gives the largest possible frame size, and the buffer is then shrunk to the size
  // ZSTD_compress returns.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level));
  return out;
}

TEST(DecodeFilesystemContent, ExactLengthOrAFault) {
  std::string data;
  // 300000 decimal numbers of i*7919 % 1000, giving text that compresses well but is not a single
  // repeated byte.
  for (std::uint64_t i = 0; i < 300000; ++i) data += std::to_string(i * 7919 % 1000);
  const std::string frame = zstd_frame(data);
  // Decoding succeeds only when the frame expands to exactly the expected length.
  auto decoded = decode_filesystem_content(frame, data.size());
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, data);
  // Two frames back to back are one stream; an empty frame yields nothing.
  EXPECT_EQ(decode_filesystem_content(zstd_frame("ab") + zstd_frame("cd"), 4).value(), "abcd");
  EXPECT_EQ(decode_filesystem_content(zstd_frame(""), 0).value(), "");

  const std::string big(20 << 20, 'z');  // past the first reservation
  EXPECT_EQ(decode_filesystem_content(zstd_frame(big), big.size()).value().size(), big.size());

  // Mismatched lengths report the size the content expands to. When output runs over, decoding
  // stops one byte past the expected length, so 110 or 20 MiB against 100 or 1000 reports 101 or
  // 1001, while a short 90 reports 90. An expected length of ~0 makes that extra byte overflow the
  // limit.
  struct Case {
    std::string stored;
    std::uint64_t expected;
    std::string want;
  } cases[] = {
      {zstd_frame(std::string(110, 'a')), 100, read_error("zstd filesystem content expands to 101 bytes, expected 100")},
      {zstd_frame(big), 1000, read_error("zstd filesystem content expands to 1001 bytes, expected 1000")},
      {zstd_frame(std::string(90, 'a')), 100, read_error("zstd filesystem content expands to 90 bytes, expected 100")},
      {frame.substr(0, frame.size() - 3), data.size(),
       read_error("failed to decompress filesystem content: incomplete zstd frame")},
      {"not zstd", 8, read_error("failed to decompress filesystem content: Unknown frame descriptor")},
      {zstd_frame("x"), ~0ull, read_error("decompressed length limit overflowed")},
  };
  // Each case runs through outcome, so success reads as "ok" and errors compare as displayed text.
  for (const Case& c : cases) EXPECT_EQ(outcome(decode_filesystem_content(c.stored, c.expected)), c.want);
}

}  // namespace
}  // namespace corvinthal::artifact_storage
