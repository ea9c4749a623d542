/*
 * Tests write_context_archive, which packs a local build context directory and in-memory files
 * into a gzip-compressed tar in a temporary file, reporting progress and warnings as Emit events.
 * The fixture points TMPDIR at a directory of its own, so each test can see the temporary file
 * appear and vanish. It copies the archive's bytes out through its descriptor, so gzip and tar
 * listings can inspect them. Cases cover progress messages, which entries are kept or skipped,
 * links leaving the context or looping back, refused in-memory paths, file mode and lifetime, and
 * a file that shrinks while being copied.
 */
#include "sdk/images/context_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "sdk/images/context_progress.hpp"
#include "support/archive.hpp"

namespace corvinthal::images {
namespace {

using cvt_test::TempDir;

// Keeps every event in order; messages picks out the text of one type.
struct Recorder {
  std::vector<ImageBuildEvent> events;
  Emit emit() {
    return [this](const ImageBuildEvent& e) { events.push_back(e); };
  }
  std::vector<std::string> messages(ImageBuildEvent::Type type) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e.message);
    return out;
  }
};

// Points TMPDIR at a directory of the test's own, so the archive's
// temporary file can be watched.
class ContextArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TMPDIR is saved so TearDown can restore it, or unset it, for later tests.
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  std::vector<std::string> temp_files() const {
    // Lists the temporary directory with ls -A, one name per line, so an empty directory gives an
    // empty vector.
    auto r = cvt_test::run_process({"ls", "-A", tmp_.path()});
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      std::size_t nl = r.out.find('\n', pos);
      out.push_back(r.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  // A copy of the archive that outlives it, for the peers to read.
  std::string keep(const ContextArchive& a) {
    std::string copy = out_ / "archive.tar.gz";
    int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buf[65536];
    off_t off = 0;
    for (;;) {
      // pread reads at an explicit offset and leaves the descriptor's own position alone; the loop
      // runs until end of file or an error.
      ssize_t n = ::pread(a.fd(), buf, sizeof buf, off);
      if (n <= 0) break;
      EXPECT_EQ(::write(out, buf, static_cast<std::size_t>(n)), n);
      off += n;
    }
    ::close(out);
    return copy;
  }

  TempDir tmp_;
  TempDir ctx_;
  TempDir out_;
  TempDir outside_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(ContextArchiveTest, EmptyContext) {
  Recorder rec;
  auto a = write_context_archive({ctx_.path(), {}}, rec.emit());
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(a->file_count(), 0u);
  EXPECT_EQ(a->uncompressed_bytes(), 0u);
  auto statuses = rec.messages(ImageBuildEvent::Type::Status);
  // An empty context still reports the start, one progress line at 100% and the summary.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], "Creating build context archive from " + ctx_.path() + "...");
  EXPECT_EQ(statuses[1], "Creating build context archive: 100% (0 B / 0 B)");
  EXPECT_EQ(statuses[2], "Build context: 0 files, 0 B uncompressed, " +
                             format_byte_size(a->compressed_bytes()) + " compressed");
  std::string copy = keep(*a);
  EXPECT_EQ(cvt_test::run_process({"gzip", "-t", copy}).exit_code, 0);
  // The archive holds only the 1024 zero bytes that end a tar stream.
  EXPECT_EQ(cvt_test::run_process({"gzip", "-dc", copy}).out, std::string(1024, '\0'));
}

TEST_F(ContextArchiveTest, OneFileReportsTwice) {
  ctx_.write("f", std::string(100, 'a'));
  Recorder rec;
  auto a = write_context_archive({ctx_.path(), {}}, rec.emit());
  ASSERT_TRUE(a.ok()) << a.error().display();
  auto statuses = rec.messages(ImageBuildEvent::Type::Status);
  // One file adds a 0% line before copying starts, giving four statuses.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[1], "Creating build context archive: 0% (0 B / 100 B)");
  EXPECT_EQ(statuses[2], "Creating build context archive: 100% (100 B / 100 B)");
  EXPECT_EQ(statuses[3].rfind("Build context: 1 files, 100 B uncompressed, ", 0), 0u);
}

TEST_F(ContextArchiveTest, FilesLinksAndInMemoryFilesReachThePeers) {
  ctx_.write("Dockerfile", "FROM x\n");
  ctx_.write(".git/config", "[core]\n");
  ctx_.write("src/run.sh", "#!/bin/sh\n", 0750);
  ctx_.write("data/blob", std::string(70000, 'b'));
  const std::string long_dir(120, 'L');
  ctx_.write(long_dir + "/file", "long");
  ctx_.mkdir("empty-dir");
  ctx_.symlink("src/run.sh", "run-link");      // file link inside: archived as a file
  ctx_.symlink("data", "data-link");           // directory link inside: walked
  ctx_.symlink("missing", "dangling");         // skipped silently
  ::mkfifo((ctx_ / "fifo").c_str(), 0644);     // skipped silently
  std::vector<InMemoryContextFile> mem = {{"z/generated", "gen", 0100755}, {"a.txt", "A", 0600}};
  Recorder rec;
  auto a = write_context_archive({ctx_.path(), mem}, rec.emit());
  ASSERT_TRUE(a.ok()) << a.error().display();
  // Nine entries: five plain files, run-link and data-link/blob as copies through the links, and
  // the two in-memory files; the empty directory, the FIFO and the dangling link add nothing.
  EXPECT_EQ(a->file_count(), 9u);
  // Sizes in order: Dockerfile 7, .git/config 7, run.sh 10, blob 70000, long file 4, run-link 10,
  // data-link's blob 70000, then 3 and 1 for the in-memory files.
  EXPECT_EQ(a->uncompressed_bytes(), 7u + 7 + 10 + 70000 + 4 + 10 + 70000 + 3 + 1);
  EXPECT_TRUE(rec.messages(ImageBuildEvent::Type::Warning).empty());
  std::string copy = keep(*a);
  // Files read from disk keep the current user's uid and gid.
  const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
  std::string listing = cvt_test::tarfile_listing(copy);
  auto line = [&](const std::string& name, const char* mode, std::size_t size) {
    return name + "\tfile\t" + mode + "\t" + std::to_string(size) + "\t" + uid + "\t" + gid;
  };
  // .git is archived like any other directory.
  for (const auto& expected : {line(".git/config", "0o644", 7), line("Dockerfile", "0o644", 7),
                               line("data-link/blob", "0o644", 70000), line("data/blob", "0o644", 70000),
                               line(long_dir + "/file", "0o644", 4), line("run-link", "0o750", 10),
                               line("src/run.sh", "0o750", 10)})
    EXPECT_NE(listing.find(expected + "\t"), std::string::npos) << expected << "\n" << listing;
  // In-memory files come last, sorted, owned by 0 with time 0 and 0777-masked modes.
  EXPECT_NE(listing.find("a.txt\tfile\t0o600\t1\t0\t0\t0\tb'A'\nz/generated\tfile\t0o755\t3\t0\t0\t0\tb'gen'\n"),
            std::string::npos)
      << listing;
  std::string names = cvt_test::gnu_tar_names(copy);
  EXPECT_EQ(names.find("fifo"), std::string::npos);
  EXPECT_EQ(names.find("dangling"), std::string::npos);
  EXPECT_EQ(names.find("empty-dir"), std::string::npos);
  // GNU tar lists the 120-character directory name in full.
  EXPECT_NE(names.find(long_dir + "/file\n"), std::string::npos);
}

TEST_F(ContextArchiveTest, LinksOutOfTheContextAndCyclesAreSkippedWithWarnings) {
  outside_.write("id_rsa", "PRIVATE KEY");
  outside_.write("dir/secret", "s");
  ctx_.write("ok", "ok");
  ctx_.symlink(outside_ / "id_rsa", "key");
  ctx_.symlink(outside_ / "dir", "outdir");
  ctx_.symlink("..", "sub/up");  // resolves to the context root: a cycle
  ctx_.symlink(".", "self");
  Recorder rec;
  auto a = write_context_archive({ctx_.path(), {}}, rec.emit());
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(a->file_count(), 1u);
  // Warnings come in path order, one per skipped link, and only ok is archived.
  EXPECT_EQ(rec.messages(ImageBuildEvent::Type::Warning),
            (std::vector<std::string>{
                "Skipping symbolic link 'key' in " + ctx_.path() + ": its target lies outside that directory",
                "Skipping symbolic link 'outdir' in " + ctx_.path() + ": its target lies outside that directory",
                "Skipping 'self' in " + ctx_.path() + ": it leads back to a directory that contains it",
                "Skipping 'sub/up' in " + ctx_.path() + ": it leads back to a directory that contains it",
            }));
  EXPECT_EQ(cvt_test::gnu_tar_names(keep(*a)), "ok\n");

  // A context reached through a link is resolved first, so its own links
  // to siblings inside it still count as inside.
  outside_.symlink(ctx_.path(), "ctx-link");
  rec.events.clear();
  auto b = write_context_archive({outside_ / "ctx-link", {}}, rec.emit());
  ASSERT_TRUE(b.ok());
  // Through the linked path, the same single file is archived.
  EXPECT_EQ(b->file_count(), 1u);
}

TEST_F(ContextArchiveTest, RefusalsLeaveNoTemporaryFile) {
  ctx_.write("taken", "x");
  struct Case {
    std::vector<InMemoryContextFile> mem;
    const char* error;
  };
  // Paths with '.' or '..' segments or a leading slash, empty paths and invalid UTF-8 are refused;
  // "a//b" and "a/b/" are both read as a/b and so collide.
  const Case cases[] = {
      {{{"./Dockerfile", "", 0644}}, "Build context path must be relative and cannot contain '.' or '..': ./Dockerfile"},
      {{{"/etc/x", "", 0644}}, "Build context path must be relative and cannot contain '.' or '..': /etc/x"},
      {{{"a/../b", "", 0644}}, "Build context path must be relative and cannot contain '.' or '..': a/../b"},
      {{{"", "", 0644}}, "Build context path cannot be empty"},
      {{{"a/\xff", "", 0644}}, "Build context path is not valid UTF-8: a/\xEF\xBF\xBD"},
      {{{"taken", "", 0644}}, nullptr},
      {{{"a//b", "", 0644}, {"a/b/", "", 0644}}, "In-memory build context contains duplicate path 'a/b'"},
  };
  for (const auto& c : cases) {
    auto a = write_context_archive({ctx_.path(), c.mem}, {});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().variant(), SdkError::Variant::Usage);
    std::string expected = c.error ? c.error
                                   : "In-memory build context file 'taken' conflicts with a file in " + ctx_.path();
    EXPECT_EQ(a.error().display(), expected);
    // No refusal leaves a file in the temporary directory.
    EXPECT_TRUE(temp_files().empty());
  }
  auto missing = write_context_archive({ctx_ / "nope", {}}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Local build context not found: " + (ctx_ / "nope"));
  // A regular file given as the context fails as Failed, not as Usage.
  auto file = write_context_archive({ctx_ / "taken", {}}, {});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().variant(), SdkError::Variant::Failed);
}

TEST_F(ContextArchiveTest, TemporaryFileIsPrivateAndGoesWithTheArchive) {
  ctx_.write("f", "x");
  {
    auto a = write_context_archive({ctx_.path(), {}}, {});
    ASSERT_TRUE(a.ok());
    auto files = temp_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    // The name is the prefix and .tar.gz with six characters in place of XXXXXX.
    ASSERT_EQ(name.size(), std::string("corvinthal-build-context-XXXXXX.tar.gz").size());
    EXPECT_EQ(name.rfind("corvinthal-build-context-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 7), ".tar.gz");
    EXPECT_EQ(a->path(), tmp_.path() + "/" + name);
    struct stat st;
    ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
    // Only the owner may read or write the file, and its size matches compressed_bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), a->compressed_bytes());
  }
  // Leaving the scope destroys the archive, and its file goes with it.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ContextArchiveTest, TemporaryDirectoryMissing) {
  const std::string missing = tmp_ / "gone";
  setenv("TMPDIR", missing.c_str(), 1);
  auto a = write_context_archive({ctx_.path(), {}}, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().variant(), SdkError::Variant::Io);
  // The OS error text and number are carried into the Io error.
  EXPECT_EQ(a.error().display(), "IO error: cannot create a temporary file in " + missing +
                                     ": No such file or directory (os error 2)");
}

TEST(ContextFiles, ShrunkFileIsReportedNotPadded) {
  TempDir dir;
  dir.write("f", "12345");
  // Accepts and discards every write, so only the count that copy_file_data returns matters.
  struct NullSink : ByteSink {
    Result<void, IoError> write(std::string_view) override { return {}; }
  } sink;
  tar::Writer w(sink);
  // The header promises 8 bytes, but the file holds 5.
  ASSERT_TRUE(w.begin_entry({"f", tar::EntryType::Regular, 0644, 0, 0, 0, 8}).ok());
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  auto n = copy_file_data(fd, 8, w, {});
  ::close(fd);
  ASSERT_TRUE(n.ok());
  // copy_file_data returns 5, the bytes actually read, instead of padding up to the promised 8.
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(file_changed_error("/c/f", 8, 5).display(),
            "Build context file changed while archiving: /c/f (expected 8 B, read 5 B)");
}

}  // namespace
}  // namespace corvinthal::images
