/*
 * Points PATH at folders with or without GPU tools and checks which engine builds the store would
 * try, in order. A table of cases covers a pinned build and the probe, along with the one log line
 * each case writes. The last part shows that a context keeps its first answer while the free
 * function looks at PATH again.
 */
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/context.hpp"
#include "core/store/variants.hpp"

using namespace vurn_core::store;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_test::ScopedEnv;
using vurn_test::TempDir;

TEST(BuildCandidates, FromThePinOrTheGpuTools) {
  TempDir tools;
  // The tools are empty files, so no case can depend on anything they would print.
  vurn_test::put(tools / "with/nvidia-smi", "");
  vurn_test::put(tools / "rocm/rocm-smi", "");
  std::filesystem::create_directories(tools / "without");
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string path;
    V want;
    const char* message;
    std::string field;  // build or accel
  };
  const std::string kPinned = "engine build pinned by TESSARYN_ENGINE_BUILD";
  const char* kProbe = "gpu probe (engine builds preferred in this order, cpu fallback)";
  // A pin wins over PATH: "cpu" with nvidia-smi present gives just "", and "cuda-12.4" without
  // tools still comes before the "" fallback. The leading colon in the rocm-smi case makes an
  // empty first PATH entry, which must not stop the search.
  const Case cases[] = {
      {"pin vulkan", "vulkan", (tools / "with").string(), {"-vulkan", ""}, kPinned.c_str(), "vulkan"},
      {"pin cpu", "cpu", (tools / "with").string(), {""}, kPinned.c_str(), "cpu"},
      {"pin cuda-12.4",
       "cuda-12.4",
       (tools / "without").string(),
       {"-cuda-12.4", ""},
       kPinned.c_str(),
       "cuda-12.4"},
      {"no pin", std::nullopt, (tools / "with").string(), {"-vulkan", ""}, kProbe, "[\"vulkan\"]"},
      {"rocm-smi", std::nullopt, ":" + (tools / "rocm").string(), {"-vulkan", ""}, kProbe, "[\"vulkan\"]"},
      {"no GPU tools", std::nullopt, (tools / "without").string(), {""}, kProbe, "[]"},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    StoreContext store(vurn_core::runtime::Clock::system(), StoreOptions{.engine_build = c.pin});
    // Opened before the first call, so it sees the line whichever of the two calls below writes
    // it.
    Capture capture;
    EXPECT_EQ(store.engine_build_candidates(), c.want) << c.name;
    EXPECT_EQ(store.engine_build_variants(), c.want) << c.name << ": the store walks the same list";
    auto lines = capture.at(Level::Info, c.message);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": logged once";
    EXPECT_EQ(lines[0].target, "vurn_core::store");
    EXPECT_EQ(lines[0].fields.at(0).second, c.field) << c.name;
  }
  // Kept for the life of the store's context.
  ScopedEnv path("PATH", (tools / "with").string());
  StoreContext store(vurn_core::runtime::Clock::system());
  EXPECT_EQ(store.engine_build_candidates(), (V{"-vulkan", ""}));
  ScopedEnv later("PATH", (tools / "without").string());
  EXPECT_EQ(store.engine_build_candidates(), (V{"-vulkan", ""}));
  EXPECT_EQ(find_engine_build_candidates(std::nullopt), (V{""})) << "worked out again, it follows the GPU tools";
}
