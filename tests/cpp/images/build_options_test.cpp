#include "sdk/images/build_options.hpp"

#include <gtest/gtest.h>

namespace corvinthal::images {
namespace {

TEST(SandboxImageError, DisplayTexts) {
  EXPECT_EQ(SandboxImageError::invalid_input("bad").display(), "bad");
  EXPECT_EQ(SandboxImageError::configuration("conf").display(), "conf");
  EXPECT_EQ(SandboxImageError::failed("boom").display(), "boom");
  EXPECT_EQ(SandboxImageError::http(HttpError::make("timed out")).display(), "HTTP request failed: timed out");
  EXPECT_EQ(SandboxImageError::io(IoError{"disk full", {}, 28}).display(), "IO error: disk full");
  EXPECT_EQ(SandboxImageError::io_errno(2, "cannot open /x").display(),
            "IO error: cannot open /x: No such file or directory (os error 2)");
  EXPECT_EQ(SandboxImageError::json(JsonError{"expected value", 1, 5, {}}).display(),
            "expected value at line 1 column 5");
  EXPECT_EQ(SandboxImageError::json(JsonError{"no position", 0, 0, {}}).display(), "no position");
  EXPECT_EQ(SandboxImageError::sdk(SdkError::client("nope")).display(), "Client error: nope");

  // A diagnosed failure inside a builder sandbox: the failure, the advice on
  // its own line, then the two ids.
  auto nested = SandboxImageError::context(
      "sb-1", "build-2",
      SandboxImageError::with_hint("Try a larger disk.", SandboxImageError::failed("builder exited with 137")));
  EXPECT_EQ(nested.display(),
            "builder exited with 137\nTry a larger disk. (builder sandbox: sb-1, build: build-2)");
  SandboxImageError copy = nested;
  EXPECT_EQ(copy.source()->kind(), SandboxImageError::Kind::WithHint);
  EXPECT_EQ(copy.display(), nested.display());
}

TEST(SandboxImageBuildOptions, ScopeIdentifiers) {
  SandboxImageBuildOptions o;
  o.api_url = "https://api.example.com";
  o.token = "t";
  o.organization_id = "org";
  EXPECT_EQ(o.namespace_, "default");
  auto s = o.client_config();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->organization_id.has_value());  // left out without the switch

  o.use_scope_headers = true;
  auto missing = o.client_config();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), SandboxImageError::Kind::Configuration);
  EXPECT_EQ(missing.error().display(),
            "Organization ID and project ID are required for sandbox image builds with PAT authentication");

  o.project_id = "proj";
  s = o.client_config();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->organization_id, "org");
  EXPECT_EQ(s->project_id, "proj");
  EXPECT_EQ(s->api_url, "https://api.example.com");
}

TEST(ImageBuildEvent, EmitWithAndWithoutCallback) {
  emit_event(Emit{}, ImageBuildEvent::status("dropped"));
  std::vector<ImageBuildEvent> seen;
  Emit emit = [&](const ImageBuildEvent& e) { seen.push_back(e); };
  emit_event(emit, ImageBuildEvent::build_log("stderr", "line"));
  emit_event(emit, ImageBuildEvent::warning("w"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type_text(), "build_log");
  EXPECT_EQ(seen[0].stream, "stderr");
  EXPECT_EQ(seen[1].type_text(), "warning");
  EXPECT_EQ(ImageBuildEvent::status("s").type_text(), "status");
}

}  // namespace
}  // namespace corvinthal::images
