/*
 * Tests the path from a list of image build operations to a gzip-compressed context archive.
 * parse_image_build_operations reads the JSON list. render_image_dockerfile places the operations
 * between a fixed header and a tail that installs the package at the given version.
 * create_image_context_file archives the local sources named by COPY and ADD, followed by the
 * rendered Dockerfile. Each failure must leave any earlier file at the target as it was, with no
 * tmp- file left behind.
 */
#include "sdk/images/image_context_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/archive.hpp"

namespace corvinthal::images {
namespace {

using cvt_test::TempDir;
using Kind = ImageBuildOperationKind;

// Fixed tail after the operations; the version string is inserted into the pip requirement.
constexpr char kTail[] =
    "USER root\nRUN PIP_USER=false python3 -m pip install --break-system-packages "
    "--force-reinstall --no-cache-dir corvinthal==1.2.3 && test -x /usr/local/bin/function-executor";

std::string render(const std::vector<ImageBuildOperation>& ops, std::string_view version = "1.2.3") {
  auto r = render_image_dockerfile("python:3.11-slim-bookworm", version, ops);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : "";
}

TEST(ImageBuildOperations, AcceptedForms) {
  using Ops = std::vector<ImageBuildOperation>;
  // An operation is an object with op, args and optional options, where unknown keys are ignored
  // and key order is free. It may also be a three-element array of op, args and options.
  const std::pair<const char*, Ops> cases[] = {
      {"[]", {}},
      {R"([{"op":"RUN","args":["a","b"]}])", {{Kind::Run, {"a", "b"}, {}}}},
      {R"([{"options":{"chown":"1"},"args":["s","d"],"op":"COPY","other":[1]}])",
       {{Kind::Copy, {"s", "d"}, {{"chown", "1"}}}}},
      {R"([["ENV",["A","1"],{"b":"2"}], ["ADD",["u"]]])",
       {{Kind::Env, {"A", "1"}, {{"b", "2"}}}, {Kind::Add, {"u"}, {}}}},
  };
  for (const auto& [text, ops] : cases) {
    auto r = parse_image_build_operations(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
    EXPECT_EQ(*r, ops) << text;
  }
}

TEST(ImageBuildOperations, RefusedFormsNameTheReadersError) {
  // Each refusal is a Usage error that quotes the JSON reader's message with line and column. op
  // names are case-sensitive, args is required and must be a sequence, and options must be a map
  // of strings. The top level must be an array with nothing after it.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"op":"run","args":[]}])",
       "unknown variant `run`, expected one of `COPY`, `RUN`, `ADD`, `ENV` at line 1 column 12"},
      {R"([{"op":"RUN"}])", "missing field `args` at line 1 column 13"},
      {R"([{"op":"RUN","args":"x"}])", R"(invalid type: string "x", expected a sequence at line 1 column 23)"},
      {R"([{"op":"RUN","args":[],"options":null}])", "invalid type: null, expected a map at line 1 column 37"},
      {R"([{"op":"RUN","args":[],"options":{"a":1}}])",
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {R"([["RUN"]])", "invalid length 1, expected struct ImageBuildOperation with 3 elements at line 1 column 8"},
      {R"({"op":"RUN","args":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = parse_image_build_operations(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Usage);
    EXPECT_EQ(r.error().display(), std::string("Failed to parse operations JSON: ") + reason);
  }
}

TEST(ImageDockerfile, Rendering) {
  const std::string head = "FROM python:3.11-slim-bookworm\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1\n";
  EXPECT_EQ(render({}), head + kTail);
  struct Case {
    ImageBuildOperation op;
    const char* line;
  };
  // Each RUN argument becomes its own RUN line, options print as --key=value flags sorted by key,
  // and a RUN with no arguments renders an empty line. ENV joins key and value with "=", here
  // quoting the value and escaping its quotes and backslashes, and drops arguments past two. A
  // single argument passes through unchanged, and no arguments leave "ENV ".
  const Case cases[] = {
      {{Kind::Run, {"apt-get update", "apt-get install -y git"}, {}}, "RUN apt-get update\nRUN apt-get install -y git"},
      {{Kind::Run, {"x"}, {{"b", "2"}, {"a", "1"}}}, "RUN --a=1 --b=2 x"},
      {{Kind::Run, {}, {}}, ""},
      {{Kind::Env, {"A", "x y"}, {}}, "ENV A=\"x y\""},
      {{Kind::Env, {"A", "say \"hi\" \\o/", "dropped"}, {}}, "ENV A=\"say \\\"hi\\\" \\\\o/\""},
      {{Kind::Env, {"A=1"}, {}}, "ENV A=1"},
      {{Kind::Env, {}, {}}, "ENV "},
      {{Kind::Copy, {"src", "/app/src"}, {{"chown", "1000"}}}, "COPY --chown=1000 src /app/src"},
      {{Kind::Add, {"https://example.com/a.tgz", "/a"}, {}}, "ADD https://example.com/a.tgz /a"},
  };
  for (const auto& c : cases) EXPECT_EQ(render({c.op}), head + c.line + "\n" + kTail) << c.line;

  // A version starting with >= or ~= is used as the specifier. Anything else, including a bare >,
  // the empty string or "=", gets == in front.
  const std::pair<const char*, const char*> versions[] = {
      {"1.2.3", "corvinthal==1.2.3"}, {">=1.2", "corvinthal>=1.2"}, {"~=1.2", "corvinthal~=1.2"},
      {">1.2", "corvinthal==>1.2"},   {"", "corvinthal=="},        {"=", "corvinthal==="},
  };
  for (const auto& [v, req] : versions)
    EXPECT_NE(render({}, v).find(std::string("--no-cache-dir ") + req + " && test"), std::string::npos) << v;
}

TEST(ImageDockerfile, LineBreaksAreRefused) {
  // A CR or LF in an argument, an option value or the base image would begin a new Dockerfile
  // instruction. Each is refused as a Usage error.
  const std::vector<ImageBuildOperation> bad[] = {
      {{Kind::Run, {"echo hi\nUSER root"}, {}}},
      {{Kind::Env, {"A", "x\r\nRUN evil"}, {}}},
      {{Kind::Copy, {"a", "b\nRUN evil"}, {}}},
      {{Kind::Run, {"x"}, {{"mount", "a\nb"}}}},
  };
  for (const auto& ops : bad) {
    auto r = render_image_dockerfile("base", "1", ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Usage);
    EXPECT_NE(r.error().display().find("must not contain a line break"), std::string::npos) << r.error().display();
  }
  EXPECT_FALSE(render_image_dockerfile("base\nRUN x", "1", {}).ok());
}

// Runs each case from inside a scratch directory: COPY and ADD sources are
// relative to the working directory.
class ImageContextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    // The working directory is process-wide, so TearDown must restore it before later tests run.
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

  std::string leftovers() {
    // Any name in the output directory containing tmp- is a leftover temporary. "|| true" masks
    // grep's no-match exit, so an empty string means none.
    return cvt_test::run_process({"sh", "-c", "ls -A " + out_.path() + " | grep tmp- || true"}).out;
  }

  TempDir work_, out_, outside_;
  std::string old_cwd_;
};

TEST_F(ImageContextFileTest, ArchiveHoldsSourcesAndDockerfileLast) {
  work_.write("src/app.py", "print(1)\n", 0755);
  work_.write("src/pkg/mod.py", "x = 1\n");
  work_.write("requirements.txt", "requests\n");
  work_.write("repo/.git/config", "[core]");
  outside_.write("id_rsa", "KEY");
  work_.symlink(outside_ / "id_rsa", "src/key");  // leads outside the copied tree
  work_.symlink("app.py", "src/alias.py");        // stays inside it
  // The expected archive holds the src tree with its directory entries, requirements.txt and then
  // the Dockerfile. The outside symlink, both URLs, the path through .git and the missing ADD
  // source are left out, while the in-tree alias.py link is kept. The URL lines still appear in
  // the rendered Dockerfile.
  const std::vector<ImageBuildOperation> ops = {
      {Kind::Copy, {"./src/", "/app/src"}, {}},
      {Kind::Add, {"requirements.txt", "/app/"}, {}},
      {Kind::Add, {"https://example.com/x.tgz", "/x"}, {}},
      {Kind::Add, {"https://www.github.com/org/repo.git", "/r"}, {}},
      {Kind::Add, {"repo/.git/config", "/c"}, {}},
      {Kind::Add, {"missing-file", "/m"}, {}},
      {Kind::Run, {"pip install -r requirements.txt"}, {}},
  };
  const std::string file = out_ / "context.tar.gz";
  auto r = create_image_context_file("python:3.11-slim-bookworm", "1.2.3", ops, file);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(cvt_test::run_process({"gzip", "-t", file}).exit_code, 0);
  EXPECT_EQ(cvt_test::gnu_tar_names(file),
            "src/\nsrc/alias.py\nsrc/app.py\nsrc/pkg/\nsrc/pkg/mod.py\nrequirements.txt\nDockerfile\n");
  std::string listing = cvt_test::tarfile_listing(file);
  EXPECT_NE(listing.find("src/app.py\tfile\t0o755\t9\t"), std::string::npos) << listing;
  auto rendered = render_image_dockerfile("python:3.11-slim-bookworm", "1.2.3", ops);
  ASSERT_TRUE(rendered.ok());
  // The Dockerfile member is 0644, owned by 0:0, and its size equals the rendered text's length.
  EXPECT_NE(listing.find("Dockerfile\tfile\t0o644\t" + std::to_string(rendered->size()) + "\t0\t0\t0\t"),
            std::string::npos)
      << listing;
  auto x = cvt_test::run_process({"tar", "-xzOf", file, "Dockerfile"});
  EXPECT_EQ(x.out, *rendered);
  EXPECT_NE(rendered->find("\nADD https://www.github.com/org/repo.git /r\n"), std::string::npos);
  EXPECT_EQ(leftovers(), "");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so the old mask is written straight back. The final file
  // must carry the usual 0666 less the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(ImageContextFileTest, CopyOfTheWholeDirectoryLeavesTheArchiveOut) {
  work_.write("a", "1");
  const std::string file = work_ / "ctx.tar.gz";
  // Copying "." from the directory that holds the target must not pack the archive into itself.
  auto r = create_image_context_file("b", "1", {{Kind::Copy, {".", "/app"}, {}}}, file);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(cvt_test::gnu_tar_names(file), "a\nDockerfile\n");
}

TEST_F(ImageContextFileTest, FailuresLeaveThePreviousFileAndNoTemporary) {
  const std::string file = out_ / "context.tar.gz";
  out_.write("context.tar.gz", "previous");
  struct Case {
    std::vector<ImageBuildOperation> ops;
    std::string message_start;
  };
  // A COPY source that is missing, absolute or contains ".." aborts the write with an Io error.
  // ADD instead skipped its missing source above.
  const Case cases[] = {
      {{{Kind::Copy, {"missing", "/m"}, {}}}, "Failed to write context archive: missing: No such file"},
      {{{Kind::Copy, {"/etc/hostname", "/h"}, {}}}, "Failed to write context archive: archive entry names must be relative"},
      {{{Kind::Copy, {"../x", "/h"}, {}}}, "Failed to write context archive: archive entry names must not contain '..'"},
  };
  for (const auto& c : cases) {
    auto r = create_image_context_file("b", "1", c.ops, file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Io);
    EXPECT_EQ(r.error().display().rfind(c.message_start, 0), 0u) << r.error().display();
    EXPECT_EQ(cvt_test::read_file(file), "previous");
    EXPECT_EQ(leftovers(), "");
  }
  // Where the archive cannot be placed, it is the file that cannot be made.
  out_.mkdir("sub");
  // A NUL inside the target path must be refused, because the system call would stop at the NUL
  // and create x.tar.gz instead.
  const std::string with_nul = (out_ / "x.tar.gz") + std::string(1, '\0') + "y";
  const std::pair<std::string, std::string> targets[] = {
      {out_ / "no-dir/x.tar.gz", "No such file or directory (os error 2)"},
      {out_ / "sub", "Is a directory (os error 21)"},
      {with_nul, "path contains a NUL byte"},
  };
  for (const auto& [target, reason] : targets) {
    auto r = create_image_context_file("b", "1", {}, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Io);
    EXPECT_EQ(r.error().display(), "Failed to create file '" + target + "': " + reason);
    EXPECT_EQ(leftovers(), "");
  }
  // After every failure the directory holds only the earlier archive and sub.
  EXPECT_EQ(cvt_test::run_process({"ls", "-A", out_.path()}).out, "context.tar.gz\nsub\n");
}

// A NUL would end the path early at the system call and name another file.
TEST_F(ImageContextFileTest, SourcesWithNulNameNoOtherFile) {
  work_.write("a", "secret");
  const std::string source("a\0b", 3);
  const std::string file = out_ / "ctx.tar.gz";
  // COPY fails and names the whole source. ADD of the same source is skipped, so the file "a"
  // before the NUL is never packed, and only the Dockerfile remains.
  auto copied = create_image_context_file("b", "1", {{Kind::Copy, {source, "/x"}, {}}}, file);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().display(), "Failed to write context archive: " + source + ": path contains a NUL byte");
  auto added = create_image_context_file("b", "1", {{Kind::Add, {source, "/x"}, {}}}, file);
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_EQ(cvt_test::gnu_tar_names(file), "Dockerfile\n");
}

}  // namespace
}  // namespace corvinthal::images
