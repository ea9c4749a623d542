/*
 * Covers building the tar archive sent as a build context and deciding where the Dockerfile sits
 * inside it. locate_dockerfile_in_context maps a Dockerfile path either to a member name or to the
 * reserved .corvinthal/Dockerfile plus the text to inject. write_context_tar then writes the
 * context directory's files, the injected Dockerfile and any in-memory files, and returns the
 * archive size and SHA-256. The tests read the archive back with tar tools and at raw header
 * offsets.
 */
#include "sdk/images/context_tar.hpp"

#include <gtest/gtest.h>

#include "support/archive.hpp"

namespace corvinthal::images {
namespace {

using cvt_test::TempDir;

// Fills only context_dir and dockerfile_text and leaves every other field default. The text
// defaults to a one-line FROM.
ParsedDockerfile parsed_with(const std::string& context, const std::string& text = "FROM x\n") {
  ParsedDockerfile p;
  p.context_dir = context;
  p.dockerfile_text = text;
  return p;
}

TEST(LocateDockerfile, InsideOrInjected) {
  TempDir ctx, outside;
  ctx.write("Dockerfile", "FROM a");
  ctx.write("docker/Dockerfile", "FROM b");
  outside.write("Dockerfile", "FROM c");
  ctx.symlink(outside / "Dockerfile", "linked.Dockerfile");
  const DockerfileLocation injected{".corvinthal/Dockerfile", std::string("FROM x\n")};
  auto p = parsed_with(ctx.path());
  // A Dockerfile that resolves to a file inside the context, even through "..", is named by its
  // relative path with no text to inject.
  EXPECT_EQ(locate_dockerfile_in_context(p, ctx / "Dockerfile"), (DockerfileLocation{"Dockerfile", std::nullopt}));
  EXPECT_EQ(locate_dockerfile_in_context(p, ctx / "docker/../docker/Dockerfile"),
            (DockerfileLocation{"docker/Dockerfile", std::nullopt}));
  // Every other case falls back to injection: a file outside the context, no path, a symlink whose
  // target lies outside, the context directory itself, a missing file, or a context directory that
  // does not exist.
  EXPECT_EQ(locate_dockerfile_in_context(p, outside / "Dockerfile"), injected);
  EXPECT_EQ(locate_dockerfile_in_context(p, std::nullopt), injected);
  EXPECT_EQ(locate_dockerfile_in_context(p, ctx / "linked.Dockerfile"), injected);
  EXPECT_EQ(locate_dockerfile_in_context(p, ctx.path()), injected);
  EXPECT_EQ(locate_dockerfile_in_context(p, ctx / "missing"), injected);
  EXPECT_EQ(locate_dockerfile_in_context(parsed_with(ctx / "nope"), ctx / "Dockerfile"), injected);
}

TEST(ContextTar, EmptyContextDigest) {
  TempDir ctx, out;
  // An empty context yields only the two zero blocks that end a tar stream, 1024 bytes in all, so
  // its size and digest are fixed.
  auto d = write_context_tar(ctx.path(), std::nullopt, {}, out / "c.tar");
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->size, 1024u);
  EXPECT_EQ(d->sha256, "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef");
  EXPECT_EQ(cvt_test::read_file(out / "c.tar"), std::string(1024, '\0'));
}

TEST(ContextTar, EntriesInOrderWithInjectedDockerfile) {
  TempDir ctx, out;
  ctx.write(".dockerignore-not", "x");
  ctx.write("app/main.py", "print(1)\n", 0755);
  ctx.write(".corvinthal/other", "kept");
  // The mode 0100600 carries file-type bits, yet the listing below shows 0o600, so only permission
  // bits reach the header.
  std::vector<InMemoryContextFile> mem = {{"z", "zz", 0644}, {"gen/b", "b", 0100600}};
  const std::string archive = out / "c.tar";
  // Context files come first in path order, then the injected Dockerfile and the in-memory files
  // in path order. A file merely named like .dockerignore is ordinary content.
  auto d = write_context_tar(ctx.path(), std::string("FROM x\n"), mem, archive);
  ASSERT_TRUE(d.ok()) << d.error().display();
  auto sum = cvt_test::run_process({"sha256sum", archive});
  // The returned digest must match an independent sha256sum of the written file, and the returned
  // size must match the file's length.
  EXPECT_EQ(sum.out.substr(0, 64), d->sha256);
  EXPECT_EQ(d->size, cvt_test::read_file(archive).size());
  EXPECT_EQ(cvt_test::gnu_tar_names(archive),
            ".corvinthal/other\n.dockerignore-not\napp/main.py\n.corvinthal/Dockerfile\ngen/b\nz\n");
  std::string listing = cvt_test::tarfile_listing(archive);
  EXPECT_NE(listing.find(".corvinthal/Dockerfile\tfile\t0o644\t7\t0\t0\t0\tb'FROM x\\n'\n"
                         "gen/b\tfile\t0o600\t1\t0\t0\t0\tb'b'\nz\tfile\t0o644\t2\t0\t0\t0\tb'zz'\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("app/main.py\tfile\t0o755\t9\t"), std::string::npos);

  // The injected entry's header fields in octal.
  std::string bytes = cvt_test::read_file(archive);
  // In a ustar header the name fills bytes 0-99, then mode sits at 100, uid at 108, gid at 116,
  // mtime at 136 and typeflag at 156. The injected entry must carry mode 0644, owner 0:0, mtime 0
  // and typeflag '0' for a regular file.
  std::size_t at = bytes.find(std::string(".corvinthal/Dockerfile\0", 23));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.substr(at + 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(bytes.substr(at + 108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(bytes.substr(at + 136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(bytes[at + 156], '0');
}

TEST(ContextTar, ReservedPathAndConflicts) {
  TempDir ctx, out;
  ctx.write(".corvinthal/Dockerfile", "FROM mine");
  ctx.write("taken", "t");
  // With injection on, a context file at the reserved path is a Usage error; it is not silently
  // replaced.
  auto d = write_context_tar(ctx.path(), std::string("FROM x"), {}, out / "a.tar");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().variant(), SdkError::Variant::Usage);
  EXPECT_EQ(d.error().display(),
            "the build context already contains .corvinthal/Dockerfile/, which is reserved for the "
            "injected Dockerfile");
  // Without injection the file is an ordinary member.
  d = write_context_tar(ctx.path(), std::nullopt, {}, out / "b.tar");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(cvt_test::gnu_tar_names(out / "b.tar"), ".corvinthal/Dockerfile\ntaken\n");

  struct Case {
    std::vector<InMemoryContextFile> mem;
    const char* error;
  };
  // In-memory paths are compared after normalizing, so a//b clashes with a/b. A name already
  // present in the context also clashes. A path that climbs out with ".." is refused with its own
  // message.
  const Case cases[] = {
      {{{"a/b", "", 0644}, {"a//b", "", 0644}}, "in-memory build context file 'a/b' conflicts with another context file"},
      {{{"taken", "", 0644}}, "in-memory build context file 'taken' conflicts with another context file"},
      {{{"../x", "", 0644}}, "Build context path must be relative and cannot contain '.' or '..': ../x"},
  };
  for (const auto& c : cases) {
    auto r = write_context_tar(ctx.path(), std::nullopt, c.mem, out / "c.tar");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The injected Dockerfile's path counts as taken too.
  TempDir empty;
  // This holds even when the context is empty and the clash is with the injected file alone.
  auto r = write_context_tar(empty.path(), std::string("F"), {{".corvinthal/Dockerfile", "", 0644}}, out / "d.tar");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "in-memory build context file '.corvinthal/Dockerfile' conflicts with another context file");
}

TEST(ContextTar, MissingContextAndLinksOutside) {
  TempDir out, ctx, outside;
  // A context directory that does not exist is treated as empty. The archive then holds only the
  // injected Dockerfile and the in-memory file.
  auto d = write_context_tar(out / "no-such-dir", std::string("FROM x"), {{"m", "1", 0644}}, out / "a.tar");
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(cvt_test::gnu_tar_names(out / "a.tar"), ".corvinthal/Dockerfile\nm\n");

  outside.write("secret", "s");
  ctx.symlink(outside / "secret", "secret");
  std::vector<std::string> warnings;
  Emit emit = [&](const ImageBuildEvent& e) { warnings.push_back(e.message); };
  // A symlink whose target lies outside the context is left out, with one warning sent through
  // emit. Only the two end blocks remain.
  d = write_context_tar(ctx.path(), std::nullopt, {}, out / "b.tar", emit);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->size, 1024u);
  EXPECT_EQ(warnings, std::vector<std::string>{"Skipping symbolic link 'secret' in " + ctx.path() +
                                               ": its target lies outside that directory"});
  // Failing to create the output file is an Io error, distinct from the Usage errors above.
  auto bad = write_context_tar(ctx.path(), std::nullopt, {}, out / "missing-dir/c.tar");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), SdkError::Variant::Io);
}

}  // namespace
}  // namespace corvinthal::images
