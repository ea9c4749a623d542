/*
 * Checks the mount rules. owner_problem returns a reason for a bad owner, or an empty string when
 * it is accepted. check_mounts combines the snapshot and owner checks into one Client error that
 * quotes the mount's id and path. path_value turns an id into one percent-encoded path segment.
 * The mount helper builds a FileSystemMount that by default has no owner, no snapshot and is
 * read-write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/sandboxes/mount_checks.hpp"
#include "sdk/sandboxes/path_values.hpp"

namespace corvinthal::sandboxes {
namespace {

FileSystemMount mount(std::string fs, std::string path, std::optional<std::string> owner = {},
                      std::optional<std::string> snapshot = {}, bool read_only = false) {
  FileSystemMount m;
  m.file_system_id = std::move(fs);
  m.mount_path = std::move(path);
  m.owner = std::move(owner);
  m.snapshot_id = std::move(snapshot);
  m.read_only = read_only;
  return m;
}

struct OwnerCase {
  std::string owner;
  std::string reason;  // empty: accepted
};

TEST(MountChecks, OwnerRulesInOrder) {
  const std::string length = "owner must contain 1 to 256 bytes";
  const std::string chars = "owner must contain only non-whitespace printable ASCII characters";
  const std::string shape = "owner must be NAME, UID, NAME:GROUP, or UID:GID";
  const std::string numeric = "a numeric owner id must fit a 32-bit uid/gid";
  // Length is judged first, in bytes, with 256 the last accepted length, so a 300-digit text with
  // a space fails on length. Characters come next, then shape. Numeric parts are decimal, may have
  // leading zeros, and must fit 0 to 4294967295. A leading plus makes the part a name.
  const std::vector<OwnerCase> cases = {
      {"root", ""},
      {"root:wheel", ""},
      {"0:0", ""},
      {"1000:staff", ""},
      {"0:staff", ""},
      {"+5", ""},  // a name, not a number
      {"4294967295", ""},
      {"00004294967295", ""},
      {"4294967296", numeric},
      {"root:4294967296", numeric},
      {std::string(256, 'a'), ""},
      {std::string(257, 'a'), length},
      {"", length},
      {"a b", chars},
      {"a\tb", chars},
      {"o'neil", chars},
      {"\"q\"", chars},
      {"caf\xc3\xa9", chars},
      {"a\x7f", chars},
      {"a:b:c", shape},
      {":b", shape},
      {"a:", shape},
      {":", shape},
      // Shape is judged on every part before any number is.
      {"99999999999:a:b", shape},
      {std::string(300, '9') + " ", length},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_problem(c.owner), c.reason) << "owner " << c.owner;
  }
}

TEST(MountChecks, MessagesQuoteTheirValues) {
  // A snapshot id without read_only is refused.
  std::vector<FileSystemMount> mounts = {mount("fs-1", "/data", std::nullopt, "snap-1")};
  auto r = check_mounts(mounts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Client);
  EXPECT_EQ(r.error().message(),
            "file system mount \"fs-1\" at \"/data\" sets snapshot_id without read_only: "
            "snapshot-pinned mounts are read-only");
  EXPECT_EQ(r.error().display(),
            "Client error: file system mount \"fs-1\" at \"/data\" sets snapshot_id without "
            "read_only: snapshot-pinned mounts are read-only");

  mounts = {mount("f\"s", "/d\\x", "a\tb")};
  r = check_mounts(mounts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "file system mount \"f\\\"s\" at \"/d\\\\x\" has an invalid owner \"a\\tb\": owner must "
            "contain only non-whitespace printable ASCII characters");

  mounts = {mount("fs", "/m", std::string("\x01\n\0x", 4))};
  r = check_mounts(mounts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "file system mount \"fs\" at \"/m\" has an invalid owner \"\\u{1}\\n\\0x\": owner must "
            "contain only non-whitespace printable ASCII characters");

  // Printable non-ASCII text stays as it is in the quoted form.
  mounts = {mount("fs", "/d\xc3\xa9", std::string("x y"))};
  r = check_mounts(mounts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "file system mount \"fs\" at \"/d\xc3\xa9\" has an invalid owner \"x y\": owner must "
            "contain only non-whitespace printable ASCII characters");
}

TEST(MountChecks, SnapshotCheckRunsOverTheWholeListFirst) {
  // Every mount passes the snapshot check before any owner is checked, so the second mount's
  // snapshot problem is reported ahead of the first mount's bad owner.
  std::vector<FileSystemMount> mounts = {mount("fs-a", "/a", std::string("bad owner")),
                                         mount("fs-b", "/b", std::nullopt, "s")};
  auto r = check_mounts(mounts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"fs-b\" at \"/b\" sets snapshot_id"), std::string::npos);

  // Read-only pinned mounts, mounts without owner and good owners pass; an
  // empty snapshot id still pins the mount.
  mounts = {mount("fs-a", "/a", std::nullopt, "s", true), mount("fs-b", "/b", std::string("1:1"))};
  EXPECT_TRUE(check_mounts(mounts));
  // check_snapshot_mounts and validate_mount_owners can also run alone; this mount fails only the
  // first.
  mounts = {mount("fs-a", "/a", std::nullopt, std::string())};
  EXPECT_FALSE(check_snapshot_mounts(mounts));
  EXPECT_TRUE(validate_mount_owners(mounts));
}

TEST(PathValues, RefusedValuesNameTheArgument) {
  // Empty, "." and ".." are refused as Usage errors naming the argument, by both the plain check
  // and the encoding form, while "..." passes.
  for (std::string_view bad : {"", ".", ".."}) {
    auto usage = check_path_value("sandbox_id", bad);
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().variant(), SdkError::Variant::Usage);
    EXPECT_EQ(usage.error().message(), "sandbox_id must not be empty, \".\" or \"..\"");
    auto segment = path_value("pool_id", bad);
    ASSERT_FALSE(segment);
    EXPECT_EQ(segment.error().variant(), SdkError::Variant::Usage);
    EXPECT_EQ(segment.error().message(), "pool_id must not be empty, \".\" or \"..\"");
  }
  EXPECT_TRUE(check_path_value("sandbox_id", "..."));
  // The unreserved characters ~ . - _ stay as they are, a slash and a space are escaped, and
  // non-ASCII bytes become upper-case hex escapes.
  EXPECT_EQ(*path_value("sandbox_id", "a/b c~.-_"), "a%2Fb%20c~.-_");
  EXPECT_EQ(*path_value("sandbox_id", "..."), "...");
  EXPECT_EQ(*path_value("sandbox_id", "\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace corvinthal::sandboxes
