/*
 * Tests parse_dockerfile, which takes a Dockerfile path, an optional context directory, the text
 * and an optional name. It returns the final base image and whether that base is an earlier stage.
 * It also returns other images the build pulls, warnings for digest-pinned or build-arg
 * references, flagged instructions, the context directory and a registered name. The helpers wrap
 * a parse that must succeed, or must fail with a Failed error, and report the outcome through
 * gtest.
 */
#include "sdk/images/dockerfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvinthal::images {
namespace {

ParsedDockerfile parse_ok(const std::string& text, const std::string& path = "/src/app/Dockerfile") {
  auto r = parse_dockerfile(path, std::nullopt, text, std::nullopt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  // The failure is already recorded, so returning an empty result lets the test carry on.
  return r.ok() ? std::move(r).value() : ParsedDockerfile{};
}

std::string parse_error(const std::string& text) {
  auto r = parse_dockerfile("/src/Dockerfile", std::nullopt, text, std::nullopt);
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return {};
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Failed);
  return r.error().display();
}

TEST(Dockerfile, SingleFromAnyCase) {
  // FROM matches in any case, and surrounding spaces, tabs and a trailing CR are trimmed from the
  // image. dockerfile_text keeps the input verbatim.
  for (const char* text : {"FROM ubuntu:22.04\n", "from ubuntu:22.04", "  From\tubuntu:22.04  \r\n"}) {
    auto p = parse_ok(text);
    EXPECT_EQ(p.base_image, "ubuntu:22.04");
    EXPECT_FALSE(p.base_is_stage);
    EXPECT_TRUE(p.referenced_images.empty());
    EXPECT_TRUE(p.reference_warnings.empty());
    EXPECT_TRUE(p.ineffective_instructions.empty());
    EXPECT_EQ(p.dockerfile_text, text);
    EXPECT_EQ(p.context_dir, "/src/app");
    EXPECT_EQ(p.registered_name, "app");
  }
}

TEST(Dockerfile, FromSyntaxErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors tied to a FROM line carry its line number, while flag errors and the missing-FROM error
  // carry none. Each case expects exactly one message.
  const Case cases[] = {
      {"# only\n\n   # comments\n", "Dockerfile must contain a FROM instruction"},
      {"FROM --platform node:20", "missing value for Dockerfile flag '--platform'"},
      {"FROM --platform=linux/amd64", "invalid Dockerfile flag syntax: --platform=linux/amd64"},
      {"RUN x\nFROM a b", "line 2: unsupported FROM syntax 'a b'"},
      {"FROM 'ubuntu", "line 1: invalid FROM syntax ''ubuntu'"},
      {"FROM \"ubuntu AS x", "line 1: invalid FROM syntax '\"ubuntu AS x'"},
      {"FROM", "line 1: FROM must include a base image"},
      {"FROM --platform=x  # nothing", "line 1: FROM must include a base image"},
      {"FROM a AS", "line 1: FROM ... AS must include a stage name"},
      // The first failure in file order wins over a missing FROM.
      {"FROM a AS\nFROM b c", "line 1: FROM ... AS must include a stage name"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Dockerfile, FromOptionsAndStages) {
  auto p = parse_ok("FROM --platform=linux/amd64 node:20 AS build\n");
  EXPECT_EQ(p.base_image, "node:20");
  EXPECT_FALSE(p.base_is_stage);

  // A flag may take its value as the next word, and quotes around the image are removed. "as"
  // matches in any case, and words after the stage name are ignored. The second FROM names that
  // stage, so node:20 moves into referenced_images.
  p = parse_ok("FROM --platform linux/amd64 --x=1 'node:20' as build extra words\nFROM build");
  EXPECT_EQ(p.base_image, "build");
  EXPECT_TRUE(p.base_is_stage);
  EXPECT_EQ(p.referenced_images, std::vector<std::string>{"node:20"});
}

TEST(Dockerfile, StagesReferencesAndWarnings) {
  auto p = parse_ok(
      "FROM base-image AS build\n"
      "FROM alpine\n"
      "COPY --from=build /a /b\n");
  EXPECT_EQ(p.base_image, "alpine");
  EXPECT_EQ(p.referenced_images, std::vector<std::string>{"base-image"});
  EXPECT_TRUE(p.reference_warnings.empty());

  p = parse_ok(
      "FROM x\n"
      "COPY --from=0 /a /b\n"
      "COPY --from img:1 /a /b\n"
      "COPY --from= /a /b\n"
      "COPY --FROM=upper /a /b\n"
      "RUN --mount=type=cache,target=/c,from=builder true\n"
      "COPY --from=reg/img@sha256:abc /a /b\n"
      "FROM ${BASE}\n"
      "COPY --from=scratch / /\n");
  EXPECT_EQ(p.base_image, "${BASE}");
  EXPECT_EQ(p.referenced_images, (std::vector<std::string>{"0", "img:1", "builder", "x"}));
  EXPECT_EQ(p.reference_warnings,
            (std::vector<ImageReferenceWarning>{
                {"reg/img@sha256:abc", 7, ImageReferenceIssue::DigestPin},
                {"${BASE}", 8, ImageReferenceIssue::BuildArgExpansion},
            }));

  // The final base is removed from the list, wherever it came from.
  p = parse_ok("FROM x\nFROM y\nFROM x\n");
  EXPECT_EQ(p.referenced_images, std::vector<std::string>{"y"});
  // Scratch, expansions and stage names are never filed as earlier bases.
  p = parse_ok("FROM SCRATCH AS s\nFROM $A\nFROM s\nFROM z");
  EXPECT_TRUE(p.referenced_images.empty());
}

TEST(Dockerfile, LogicalLinesAndIneffective) {
  // A backslash continues a logical line, and each instruction takes the number of its first
  // physical line. A comment line inside a continuation is skipped but still counted. EXPOSE,
  // LABEL (written lowercase) and HEALTHCHECK are flagged in uppercase whether before or after
  // FROM; RUN, ENV and ARG are not.
  auto p = parse_ok(
      "RUN a \\\n"
      "\n"
      "RUN b\n"
      "EXPOSE 80\n"
      "label a=b \\\n"
      "# comment \\\n"
      "  c=d\n"
      "ENV A=1\n"
      "ARG B\n"
      "\\\n"
      "FROM x\n"
      "HEALTHCHECK NONE\n");
  EXPECT_EQ(p.ineffective_instructions, (std::vector<IneffectiveInstruction>{
                                            {4, "EXPOSE"}, {5, "LABEL"}, {12, "HEALTHCHECK"}}));
  // The continued "\" line numbers the FROM, which is checked through a
  // failing parse below.
  EXPECT_EQ(parse_error("\\\nFROM a b"), "line 1: unsupported FROM syntax 'a b'");
  EXPECT_EQ(parse_error("RUN a \\\n# c \\\nFROM x y"), "Dockerfile must contain a FROM instruction");
  EXPECT_EQ(parse_error("RUN a \\\n\nFROM x y"), "line 3: unsupported FROM syntax 'x y'");
}

TEST(Dockerfile, PathsAndNames) {
  struct Case {
    const char* path;
    const char* name;
    const char* context;
  };
  // Dockerfile, Dockerfile.dev and DOCKERFILE take the parent directory's name, and
  // worker.dockerfile drops its extension. .dockerfile stays whole, and web.tar.gz loses only its
  // last extension. At the root, or under a directory named by a space, the name falls back to
  // sandbox-image.
  const Case cases[] = {
      {"/src/app/Dockerfile", "app", "/src/app"},
      {"/src/app/worker.dockerfile", "worker", "/src/app"},
      {"/src/app/Dockerfile.dev", "app", "/src/app"},
      {"/src/app/DOCKERFILE", "app", "/src/app"},
      {"/Dockerfile", "sandbox-image", "/"},
      {"/src/app/.dockerfile", ".dockerfile", "/src/app"},
      {"/src/app/web.tar.gz", "web.tar", "/src/app"},
      {"/src/ /Dockerfile", "sandbox-image", "/src/ "},
  };
  for (const auto& c : cases) {
    auto p = parse_ok("FROM x", c.path);
    EXPECT_EQ(p.registered_name, c.name) << c.path;
    EXPECT_EQ(p.context_dir, c.context) << c.path;
  }
  // An explicit context directory and name replace the derived ones.
  auto r = parse_dockerfile("/a/Dockerfile", std::string("/ctx"), "FROM x", std::string("given"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->registered_name, "given");
  EXPECT_EQ(r->context_dir, "/ctx");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative Dockerfile path, and likewise a relative explicit context, is resolved against the
  // working directory.
  r = parse_dockerfile("docker/Dockerfile", std::nullopt, "FROM x", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->context_dir, std::string(cwd) + "/docker");
  EXPECT_EQ(r->registered_name, "docker");
  r = parse_dockerfile("/a/Dockerfile", std::string("ctx"), "FROM x", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->context_dir, std::string(cwd) + "/ctx");
}

}  // namespace
}  // namespace corvinthal::images
