#include "sdk/core/fs/tar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sdk/core/fs/byte_sink.hpp"
#include "support/archive.hpp"

namespace corvinthal {
namespace {

using cvt_test::run_process;
using cvt_test::TempDir;

class StringSink : public ByteSink {
 public:
  Result<void, IoError> write(std::string_view b) override {
    data.append(b);
    return {};
  }
  std::string data;
};

void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Tar, HeaderBytes) {
  tar::EntryHeader h{"Dockerfile", tar::EntryType::Regular, 0644, 0, 0, 0, 20};
  auto blocks = tar::encode_header(h);
  ASSERT_TRUE(blocks.ok());
  const std::string& b = *blocks;
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(b.substr(0, 11), std::string("Dockerfile\0", 11));
  EXPECT_EQ(b.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(b.substr(108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(b.substr(116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(b.substr(124, 12), std::string("00000000024\0", 12));
  EXPECT_EQ(b.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(b[156], '0');
  EXPECT_EQ(b.substr(257, 8), std::string("ustar  \0", 8));
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  char expect[8];
  std::snprintf(expect, sizeof expect, "%06o", sum);
  EXPECT_EQ(b.substr(148, 8), std::string(expect, 6) + std::string("\0 ", 2));

  EXPECT_FALSE(tar::encode_header({"", tar::EntryType::Regular, 0644, 0, 0, 0, 0}).ok());
  EXPECT_FALSE(tar::encode_header({std::string("a\0b", 3), tar::EntryType::Regular, 0, 0, 0, 0, 0}).ok());
}

// Numbers past the octal fields' reach take the GNU base-256 form, which
// Python's tarfile reads back.
TEST(Tar, LargeNumbersInBase256) {
  const std::uint64_t big = (std::uint64_t{1} << 33) + 5;  // 8 GiB + 5
  tar::EntryHeader h{"big", tar::EntryType::Regular, 0600, 1u << 22, 7, (std::uint64_t{1} << 33) + 1, big};
  auto blocks = tar::encode_header(h);
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(static_cast<unsigned char>((*blocks)[124]), 0x80);
  auto r = run_process({"python3", CVT_TEST_SOURCE_DIR "/tests/cpp/support/tar_list.py", "--header"}, *blocks);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "big\t8589934597\t4194304\t7\t8589934593\t0o600\n");
  // The largest octal values still use octal.
  auto edge = tar::encode_header({"e", tar::EntryType::Regular, 0, 07777777, 0, 0, 077777777777});
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->substr(108, 8), std::string("7777777\0", 8));
  EXPECT_EQ(edge->substr(124, 12), std::string("77777777777\0", 12));
}

// An 8-byte field in base-256 holds 62 bits: the first byte carries the
// marker and the top bits. Python's tarfile ignores those bits, so the bytes
// themselves are the check; what does not fit is refused, not cut.
TEST(Tar, Base256KeepsEveryByteOrRefuses) {
  struct Case {
    std::uint64_t uid;
    const char* field;  // 8 bytes, or nullptr for a refusal
  };
  const Case cases[] = {
      {std::uint64_t{1} << 21, "\x80\0\0\0\0\x20\0\0"},
      {(std::uint64_t{1} << 56) + 1, "\x81\0\0\0\0\0\0\x01"},
      {0x3F11223344556677ull, "\xBF\x11\x22\x33\x44\x55\x66\x77"},
      {std::uint64_t{1} << 62, nullptr},
      {~std::uint64_t{0}, nullptr},
  };
  for (const Case& c : cases) {
    auto blocks = tar::encode_header({"n", tar::EntryType::Regular, 0600, c.uid, 0, 0, 0});
    if (!c.field) {
      ASSERT_FALSE(blocks.ok()) << c.uid;
      EXPECT_EQ(blocks.error().text, fmt::format("tar entry uid {} does not fit its header field", c.uid));
      continue;
    }
    ASSERT_TRUE(blocks.ok()) << c.uid;
    EXPECT_EQ(blocks->substr(108, 8), std::string(c.field, 8)) << c.uid;
  }
}

TEST(Tar, PeersReadNamesModesSizesAndLongNames) {
  TempDir dir;
  const std::string name100(100, 'n');
  const std::string name101 = std::string(97, 'd') + "/abc";
  const std::string name300 = std::string(150, 'x') + "/" + std::string(149, 'y');
  StringSink sink;
  tar::Writer w(sink);
  ASSERT_TRUE(w.append({"dir/", tar::EntryType::Directory, 0755, 1000, 1000, 1700000000, 0}, "").ok());
  ASSERT_TRUE(w.append({"dir/a.txt", tar::EntryType::Regular, 0640, 1, 2, 3, 5}, "hello").ok());
  ASSERT_TRUE(w.append({"empty", tar::EntryType::Regular, 0600, 0, 0, 0, 0}, "").ok());
  ASSERT_TRUE(w.append({name100, tar::EntryType::Regular, 0644, 0, 0, 0, 513}, std::string(513, 'z')).ok());
  ASSERT_TRUE(w.append({name101, tar::EntryType::Regular, 0755, 0, 0, 0, 2}, "hi").ok());
  ASSERT_TRUE(w.append({name300, tar::EntryType::Regular, 0644, 0, 0, 0, 1}, "!").ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(sink.data.size() % 512, 0u);
  // Sizes that do not match the header are refused instead of written.
  ASSERT_TRUE(w.begin_entry({"short", tar::EntryType::Regular, 0644, 0, 0, 0, 3}).ok());
  EXPECT_FALSE(w.write_data("four").ok());
  EXPECT_FALSE(w.end_entry().ok());

  const std::string path = dir / "t.tar";
  write_file(path, sink.data);
  EXPECT_EQ(cvt_test::tarfile_listing(path),
            "dir\tdir\t0o755\t0\t1000\t1000\t1700000000\t\n"
            "dir/a.txt\tfile\t0o640\t5\t1\t2\t3\tb'hello'\n"
            "empty\tfile\t0o600\t0\t0\t0\t0\tb''\n" +
                name100 + "\tfile\t0o644\t513\t0\t0\t0\tsha256:" +
                "8fb3cf605b01aa9e186b02c7e64e9b30dc74cfc267c7c92c1e12e71f4eb2b990\n" +
                name101 + "\tfile\t0o755\t2\t0\t0\t0\tb'hi'\n" + name300 +
                "\tfile\t0o644\t1\t0\t0\t0\tb'!'\n");
  EXPECT_EQ(cvt_test::gnu_tar_names(path),
            "dir/\ndir/a.txt\nempty\n" + name100 + "\n" + name101 + "\n" + name300 + "\n");
}

TEST(Gzip, FixedHeaderAndPeerCheck) {
  TempDir dir;
  for (int level : {1, 6}) {
    StringSink out;
    GzipSink gz(out, level);
    std::string data;
    for (int i = 0; i < 100000; ++i) data += std::to_string(i * 7919 % 1000);
    ASSERT_TRUE(gz.write(data).ok());
    ASSERT_TRUE(gz.write("").ok());
    ASSERT_TRUE(gz.finish().ok());
    const std::string& z = out.data;
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(z.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // no name, comment or extra
    EXPECT_EQ(z.substr(4, 4), std::string(4, '\0'));                // modification time 0
    EXPECT_EQ(static_cast<unsigned char>(z[8]), level == 1 ? 4 : 0);
    EXPECT_EQ(static_cast<unsigned char>(z[9]), 255);
    const std::string path = dir / (level == 1 ? "t1.gz" : "t6.gz");
    write_file(path, z);
    EXPECT_EQ(run_process({"gzip", "-t", path}).exit_code, 0);
    auto r = run_process({"gzip", "-dc", path});
    EXPECT_EQ(r.out, data);
  }
}

}  // namespace
}  // namespace corvinthal
