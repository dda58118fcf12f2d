// The page tests in Chromium serve each page with the policy header from pages-manifest.json; the
// shell sends its own. Both must be the same text, page by page, and list the same script hashes,
// so that what passes in Chromium is what the shell enforces.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/ui/assets.hpp"
#include "core/json/parse.hpp"
#include "tests/support/built.hpp"

namespace tessaryn::ui {
namespace {

namespace json = vurn_core::json;

TEST(PagePolicy, TheBuildsManifestHoldsTheShellsHeader) {
  const std::string manifest_file = vurn_test::built::pages_manifest();
  if (manifest_file.empty()) GTEST_SKIP() << "the pages are not built here (no Node.js), so there is no manifest";
  std::ifstream in(manifest_file, std::ios::binary);
  ASSERT_TRUE(in) << manifest_file;
  std::stringstream text;
  text << in.rdbuf();
  auto manifest = json::parse(text.str());
  ASSERT_TRUE(manifest && manifest->is_object());

  const auto provider = AssetProvider::built_in();
  const json::Value* pages = manifest->find("pages");
  const json::Value* header = manifest->find("pagePolicy");
  ASSERT_TRUE(pages && pages->is_array() && header && header->is_string());
  ASSERT_EQ(pages->size(), 3u);
  for (const auto& page : pages->elements()) {
    const json::Value* path = page.find("path");
    ASSERT_TRUE(path && path->is_string());
    const std::string p(path->as_string());
    EXPECT_EQ(page_policy(provider, p), header->as_string()) << p;
    // The page the manifest names is the one the shell serves.
    EXPECT_TRUE(provider.get(p)) << p;
  }

  const json::Value* hashes = manifest->find("scriptHashes");
  ASSERT_TRUE(hashes && hashes->is_array());
  std::vector<std::string> listed;
  for (const auto& h : hashes->elements()) listed.emplace_back(h.as_string());
  EXPECT_EQ(provider.page_hashes("/app.html"), listed);
}

}  // namespace
}  // namespace tessaryn::ui
