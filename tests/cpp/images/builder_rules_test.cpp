// The pure rules of rootfs builds: sandbox paths, the transient test, the
// builder command, sizes and parts, the failure advice, the build spec and the
// records of the template build.

#include <gtest/gtest.h>

#include "sdk/core/json/json.hpp"
#include "sdk/images/builder_commands.hpp"
#include "sdk/images/builder_readiness.hpp"
#include "sdk/images/image_errors.hpp"
#include "sdk/images/rootfs_build.hpp"
#include "sdk/images/sandbox_image_build.hpp"
#include "sdk/images/template_builds.hpp"

namespace corvinthal::images {
namespace {

// In each case the result is absolute, '.' and empty segments drop out, '..' pops one segment but
// stops at the root, and a trailing slash goes; "a/./b//../c" keeps a and b, then pops b for c,
// giving "/a/c".
TEST(BuilderRules, NormalizesSandboxPaths) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/./b//../c", "/a/c"}, {"/..", "/"}, {"", "/"}, {"/x/", "/x"}, {"../../a/..", "/"}, {"//a//b", "/a/b"}};
  for (auto [in, out] : cases) EXPECT_EQ(normalize_sandbox_path(in), out) << in;
}

TEST(BuilderRules, TellsTransientProxyFailures) {
  const auto status = [](std::uint16_t s, std::string body) { return SdkError::status(s, body); };
  HttpError timeout = HttpError::make("timed out");
  timeout.timeout = true;
  HttpError refused = HttpError::make("refused");
  refused.no_connection = true;
  // 502, 503 and 504 count whatever the body says; 400 counts only when the body says the sandbox
  // is not running; 500 or 404 count only with the upper-case PROXY_ERROR marker or "Failed to
  // proxy request"; transport failures count only through http_failure with a timeout or no
  // connection. Wrapping with in_builder_sandbox or with_hint makes any of them non-transient.
  const std::pair<SdkError, bool> cases[] = {
      {status(502, ""), true},
      {status(503, "x"), true},
      {status(504, ""), true},
      {status(400, "sandbox not running yet"), true},
      {status(400, "bad request"), false},
      {status(500, "PROXY_ERROR upstream"), true},
      {status(404, "Failed to proxy request"), true},
      {status(500, "proxy_error"), false},
      {status(500, "Server error"), false},
      {status(404, "not found"), false},
      {SdkError::client("not running"), false},
      {in_builder_sandbox(status(502, ""), "sb", "b"), false},
      {http_failure(timeout), true},
      {http_failure(refused), true},
      {http_failure(HttpError::make("other")), false},
      // A client's own transport failure, passed on as it came.
      {SdkError::http(timeout), false},
      {SdkError::middleware(refused), false},
      {with_hint(http_failure(refused), "advice"), false},
      {SdkError::failed("Command 'x' failed with exit code 502"), false},
  };
  for (const auto& [error, transient] : cases) EXPECT_EQ(is_transient_proxy_error(error), transient) << error.display();
}

TEST(BuilderRules, SplitsTheRootfsBuilderCommand) {
  // The line is split with shell-style quoting, and everything from # on is dropped; the bare
  // builder name is resolved into /usr/local/bin, and the fixed --spec and --metadata-out pairs
  // follow the given arguments.
  auto c = rootfs_builder_command("vq-rootfs-build 'a b' c # comment");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->command, "/usr/local/bin/vq-rootfs-build");
  EXPECT_EQ(c->args, (std::vector<std::string>{"a b", "c", "--spec", std::string(kBuilderSpecPath), "--metadata-out",
                                               std::string(kBuilderMetadataPath)}));
  // The start request runs as root in the build directory with a fixed PATH, and its keys come out
  // sorted.
  EXPECT_EQ(json::write(process_start_request_json(*c)),
            R"({"args":["a b","c","--spec","/var/lib/corvinthal/rootfs-builder/build/spec.json","--metadata-out",)"
            R"("/var/lib/corvinthal/rootfs-builder/build/metadata.json"],"command":"/usr/local/bin/vq-rootfs-build",)"
            R"("env":{"PATH":"/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},"user":"root",)"
            R"("working_dir":"/var/lib/corvinthal/rootfs-builder/build"})");
  // An absolute path, or any name other than the exact bare one, is kept as given.
  EXPECT_EQ(rootfs_builder_command("/opt/vq-rootfs-build")->command, "/opt/vq-rootfs-build");
  EXPECT_EQ(rootfs_builder_command("vq-rootfs-build-2")->command, "vq-rootfs-build-2");
  // An unclosed quote is invalid, and a line holding only a comment leaves nothing to run.
  EXPECT_EQ(rootfs_builder_command("vq 'open").error().display(),
            "invalid rootfs builder command returned by platform API: vq 'open");
  EXPECT_EQ(rootfs_builder_command("  # nothing").error().display(),
            "empty rootfs builder command returned by platform API");
  // A silent command: no env, no working directory, no user.
  EXPECT_EQ(json::write(process_start_request_json({"/bin/true", {}, std::nullopt, std::nullopt, false})),
            R"({"args":[],"command":"/bin/true"})");
}

TEST(BuilderRules, SizesTargetsAndParts) {
  EXPECT_EQ(*target_rootfs_disk_bytes(0, std::nullopt), 0u);
  // disk_mb is multiplied by 1048576 with an overflow check: 17592186044415 × 1048576 =
  // 18446744073708503040 still fits in 64 bits, while 17592186044416 × 1048576 is exactly 2^64 and
  // is refused.
  EXPECT_EQ(*target_rootfs_disk_bytes(17592186044415ull, std::nullopt), 18446744073708503040ull);
  EXPECT_EQ(target_rootfs_disk_bytes(17592186044416ull, std::nullopt).error().display(),
            "--disk_mb is too large to convert to bytes");
  // With neither disk_mb nor a parent, the target is 10240 MiB; with only a parent, its
  // rootfsDiskBytes is used unchanged; an explicit disk_mb overrides the parent.
  EXPECT_EQ(*target_rootfs_disk_bytes(std::nullopt, std::nullopt), 10737418240ull);
  EXPECT_EQ(*target_rootfs_disk_bytes(std::nullopt, PreparedRootfsParent{"m", 1234567}), 1234567u);
  EXPECT_EQ(*target_rootfs_disk_bytes(5, PreparedRootfsParent{"m", 1}), 5 * kMiB);
  EXPECT_EQ(target_rootfs_disk_bytes(std::nullopt, PreparedRootfsParent{"m", std::nullopt}).error().display(),
            "platform API did not return parent rootfsDiskBytes for diff build; pass --disk_mb explicitly or update "
            "Platform API");
  // Conversion back to MiB rounds up, so 1 GiB plus one byte becomes 1025 MiB; the largest exact
  // value maps back cleanly, while one byte more would round up to 2^44 MiB and is refused.
  EXPECT_EQ(*rootfs_bytes_to_mib(1073741825), 1025u);
  EXPECT_EQ(*rootfs_bytes_to_mib(18446744073708503040ull), 17592186044415ull);
  EXPECT_EQ(rootfs_bytes_to_mib(18446744073708503041ull).error().display(),
            "rootfsDiskBytes is too large to convert to megabytes");
  // Parts are 64 MiB each, rounded up, with at least 1 and at most 10000: 10240 MiB needs 160, 65
  // MiB needs 2, zero bytes still needs 1, and 640001 MiB, which would need 10001, is held at
  // 10000.
  const std::pair<std::uint64_t, std::uint32_t> parts[] = {
      {10240 * kMiB, 160}, {1, 1}, {0, 1}, {640000 * kMiB, 10000}, {640001 * kMiB, 10000}, {65 * kMiB, 2}};
  for (auto [bytes, n] : parts) EXPECT_EQ(*snapshot_upload_parts(bytes), n) << bytes;
  EXPECT_EQ(json::encode(snapshot_upload_request("snap/1", 160)),
            R"({"target":{"kind":"artifact","rel_path":"snap/1"},"op":{"kind":"put_artifact","multipart_hint":{"max_parts":160,"part_size_bytes":67108864}}})");
}

TEST(BuilderRules, DerivesImportNames) {
  // The name is the last path segment with any digest and tag removed. A port in an earlier
  // segment, as in registry:5000, is ignored, and an empty tag as in "app:" is kept. An empty
  // result falls back to "imported-image".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"library/python:3.11-slim@sha256:abc", "python"}, {"registry:5000/team/app", "app"}, {"app:", "app:"},
      {"@sha256:abc", "imported-image"}, {"a/", "imported-image"}, {"ubuntu", "ubuntu"}};
  for (auto [in, out] : cases) EXPECT_EQ(derive_import_image_name(std::nullopt, in), out) << in;
  // An explicitly given name wins, even an empty one.
  EXPECT_EQ(derive_import_image_name(std::string(), "ubuntu"), "");
}

TEST(BuilderRules, ParsesDfAndGivesAdvice) {
  // The fifth field must be a number followed by %; a header row, a bare %, 256% or a short row
  // all give no value, while a leading + is accepted.
  EXPECT_EQ(parse_df_use_percent("/dev/vda1 100 96 4 96% /var/lib/docker"), 96);
  EXPECT_EQ(parse_df_use_percent("Filesystem 1024-blocks Used Available Capacity Mounted on"), std::nullopt);
  EXPECT_EQ(parse_df_use_percent("a b c d +7%"), 7);
  EXPECT_EQ(parse_df_use_percent("a b c d %"), std::nullopt);
  EXPECT_EQ(parse_df_use_percent("a b c d 256%"), std::nullopt);
  EXPECT_EQ(parse_df_use_percent("a b c d"), std::nullopt);

  // A df report with a CRLF header and three rows; its 96% row is what calls for disk advice.
  const std::string df = "Filesystem 1024-blocks Used Available Capacity Mounted on\r\n/d 1 1 1 42% /w\n/d 1 1 1 96% /d\n/d 1 1 1 10% /\n";
  BuilderFailureSignals quiet, full_output{true};
  const std::string memory(kMemoryAdvice), disk(kDiskAdvice);
  // Disk advice follows from any row at 95% or more, from ENOSPC in the output whatever the usage,
  // or from a signals value with its first field set. OOM-KILL or Killed Process in the second
  // text gives memory advice, placed before the disk advice when both apply.
  EXPECT_EQ(builder_failure_advice("x", std::nullopt, df, quiet), disk);
  EXPECT_EQ(builder_failure_advice("x", std::nullopt, "/d 1 1 1 94% /\n", quiet), std::nullopt);
  EXPECT_EQ(builder_failure_advice("x", std::nullopt, "/d 1 1 1 95% /\n", quiet), disk);
  EXPECT_EQ(builder_failure_advice("write: ENOSPC", std::nullopt, "/d 1 1 1 5% /\n", quiet), disk);
  EXPECT_EQ(builder_failure_advice("x", "OOM-KILL: task", df, quiet), memory + "\n" + disk);
  EXPECT_EQ(builder_failure_advice("x", "Killed Process 9", std::nullopt, quiet), memory);
  EXPECT_EQ(builder_failure_advice("x", std::nullopt, std::nullopt, full_output), disk);
  EXPECT_EQ(builder_failure_advice("x", "quiet", std::nullopt, quiet), std::nullopt);
  EXPECT_EQ(in_builder_sandbox(with_hint(SdkError::failed("boom"), memory), "sb", "b").display(),
            "boom\n" + memory + " (builder sandbox: sb, build: b)");
}

TEST(BuilderRules, CompletesTheSpecAndWritesItIndented) {
  json::Value spec = json::parse(R"({"snapshotUri":"old","parent":{"parentManifestUri":"m"},
      "additionalLocalImages":[{"snapshotUri":"s3://a"},{"snapshotUri":"file:///b"},{"snapshotUri":"s3://c","download":{}},
      {"snapshotUri":5},"x",{"snapshotUri":""}]})").value();
  EXPECT_EQ(collect_local_image_downloads(spec.find("additionalLocalImages")->as_array()),
            (std::vector<std::pair<std::size_t, std::string>>{{0, "s3://a"}, {5, ""}}));

  json::Value answer = json::Value::object({{"uri", "s3://new"}, {"part_size_bytes", 1}});
  // The answer's uri replaces snapshotUri in the spec, and the whole answer is stored under
  // upload; an answer without uri is refused.
  EXPECT_EQ(*read_signed_upload_uri(spec, answer), "s3://new");
  EXPECT_EQ(*spec.find("snapshotUri"), json::Value("s3://new"));
  EXPECT_EQ(*spec.find("upload"), answer);
  EXPECT_EQ(read_signed_upload_uri(spec, json::Value::object({{"url", "x"}})).error().display(),
            "dataplane signed upload response is missing uri");

  ParsedDockerfile input;
  input.dockerfile_text = "FROM a\n";
  input.base_image = "a";
  // The platform's spec keeps its own keys and gains baseImage, contextDir, dockerfile and
  // rootfsDiskBytes, the 1 given here becoming 1048576 bytes; indented output sorts keys and
  // indents by two spaces.
  auto done = complete_rootfs_build_spec(json::Value::object({{"z", 1}}), std::nullopt, input, 1, std::nullopt, false);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(json::write_indented(*done),
            "{\n  \"baseImage\": \"a\",\n  \"contextDir\": \"/var/lib/corvinthal/rootfs-builder/build/context\",\n"
            "  \"dockerfile\": \"FROM a\\n\",\n  \"rootfsDiskBytes\": 1048576,\n  \"z\": 1\n}");
  input.import_image_reference = "a";
  // The import reference, the docker config text and the dockerCompat flag are added when given.
  done = complete_rootfs_build_spec(json::Value::object(), std::nullopt, input, 1, std::string("{\"auths\":{}}"), true);
  EXPECT_EQ(*done->find("importImageReference"), json::Value("a"));
  EXPECT_EQ(*done->find("dockerConfigJson"), json::Value("{\"auths\":{}}"));
  EXPECT_EQ(*done->find("dockerCompat"), json::Value(true));
  EXPECT_EQ(complete_rootfs_build_spec(json::Value::array(), std::nullopt, input, 1, std::nullopt, false).error().display(),
            "platform API returned a non-object rootfs build spec");
  EXPECT_EQ(json::write_indented(json::Value::object({{"a", json::Value::array()}, {"b", json::Value::object()}})),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(BuilderRules, ReadsAndWritesTemplateBuildRecords) {
  // Builder and parent records also decode from arrays read by position, so memoryMb takes the
  // fourth element and the absent rootfsDiskBytes stays empty; unknown keys such as extra are
  // ignored.
  auto prepared = json::decode<PreparedSandboxTemplateBuild>(
      R"({"buildId":"b","snapshotId":"s","rootfsNodeKind":"diff","extra":1,
          "builder":["img","cmd",1.5,2048,4096],"parent":["m"]})");
  ASSERT_TRUE(prepared.ok()) << prepared.error().error.text();
  EXPECT_EQ(prepared->builder.memoryMb, 2048);
  EXPECT_EQ(prepared->parent->rootfsDiskBytes, std::nullopt);
  // The decode error names the missing builder; memoryMb must be a whole number and diskMb must
  // not be negative.
  auto missing = json::decode<PreparedSandboxTemplateBuild>(R"({"buildId":"b","snapshotId":"s","rootfsNodeKind":"x"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().error.text().find("builder"), std::string::npos) << missing.error().error.text();
  EXPECT_FALSE((json::decode<PreparedRootfsBuilder>(R"({"image":"i","command":"c","cpus":1,"memoryMb":1.5,"diskMb":1})")).ok());
  EXPECT_FALSE((json::decode<PreparedRootfsBuilder>(R"({"image":"i","command":"c","cpus":1,"memoryMb":1,"diskMb":-1})")).ok());

  // Unset optional fields are left out; once set, they follow rootfsNodeKind, parentManifestUri
  // first.
  TemplateBuildCompletion c{"s", "u", "v", 1, 2, "base", std::nullopt, std::nullopt};
  EXPECT_EQ(json::encode(c),
            R"({"snapshotId":"s","snapshotUri":"u","snapshotFormatVersion":"v","snapshotSizeBytes":1,"rootfsDiskBytes":2,"rootfsNodeKind":"base"})");
  c.parentManifestUri = "m";
  c.rootfsFormat = "cas-streaming";
  EXPECT_TRUE(json::encode(c).ends_with(R"("rootfsNodeKind":"base","parentManifestUri":"m","rootfsFormat":"cas-streaming"})"));
}

}  // namespace
}  // namespace corvinthal::images
