/*
 * Checks how SandboxImageBuildOptions turns its fields into a client configuration and how
 * emit_event delivers events. Organization and project IDs reach the configuration only once
 * use_scope_headers is set; from then on both are required, and a missing one fails as a usage
 * error. An empty Emit callback simply drops the event.
 */
#include "sdk/images/build_options.hpp"

#include <gtest/gtest.h>

namespace corvinthal::images {
namespace {

TEST(SandboxImageBuildOptions, ScopeIdentifiers) {
  SandboxImageBuildOptions o;
  o.api_url = "https://api.example.com";
  // g++ 12 false positive (GCC bug 105329): -Wrestrict in char_traits::copy for a short literal into a string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  o.token = "t";
#pragma GCC diagnostic pop
  o.organization_id = "org";
  // namespace_ falls back to "default" when left unset.
  EXPECT_EQ(o.namespace_, "default");
  auto s = o.client_config();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->organization_id.has_value());  // left out without the switch

  o.use_scope_headers = true;
  auto missing = o.client_config();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().variant(), SdkError::Variant::Usage);
  EXPECT_EQ(missing.error().display(),
            "Organization ID and project ID are required for sandbox image builds with PAT authentication");

  // Supplying the project completes the scope, and both IDs now pass through alongside the API
  // URL.
  o.project_id = "proj";
  s = o.client_config();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->organization_id, "org");
  EXPECT_EQ(s->project_id, "proj");
  EXPECT_EQ(s->api_url, "https://api.example.com");
}

TEST(ImageBuildEvent, EmitWithAndWithoutCallback) {
  // A default-constructed Emit is accepted, and the status event is discarded.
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
