#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/gguf_writer.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/model_folder.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/foundation/log.hpp"

namespace fs = std::filesystem;
namespace gguf = vurn_core::engines::gguf;
namespace gpu = vurn_core::engines::gpu;
namespace sizing = vurn_core::engines::llm::sizing;
namespace folder = vurn_core::engines::llm::model_folder;
namespace files = vurn_core::lifecycle::model_files;
using gguf::ModelShape;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_test::TempDir;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint32_t kNone = gguf::kNoSlidingWindow;

ModelShape trained(std::uint32_t ctx, std::uint64_t full) { return ModelShape{1, ctx, full, 0, 0, 32, kNone}; }

sizing::ModelEntry entry(std::optional<ModelShape> shape, std::optional<std::uint32_t> requested = {},
                         bool q8 = false, std::optional<std::uint64_t> size = 1000) {
  return sizing::ModelEntry{"/models/m.gguf", requested, q8, shape, size};
}

}  // namespace

TEST(Sizing, CacheBytes) {
  struct Case {
    const char* name;
    ModelShape shape;
    std::uint32_t context;
    bool q8;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"full layers scale with the context", trained(0, 131072), 32768, false, 4 * GiB},
      {"q8_0 is 17/32", trained(0, 131072), 65536, true, 8 * GiB / 32 * 17},
      {"window 1024 holds 4608 tokens", {0, 0, 0, 1, 0, 1, 1024}, 32768, false, 4608},
      {"window of 2^30 is no limit", {0, 0, 0, 1, 0, 1, 1u << 30}, 32768, false, 32768},
      {"recurrent state is added after q8", {0, 0, 32, 0, 7, 1, kNone}, 2, true, 64 / 32 * 17 + 7},
      {"saturates", {0, 0, gguf::kSaturated, 1, 5, 1, kNone}, 2, false, gguf::kSaturated},
  };
  for (const auto& c : cases) EXPECT_EQ(sizing::cache_bytes(c.shape, c.context, c.q8), c.want) << c.name;
}

TEST(Sizing, ContextChoices) {
  struct Case {
    const char* name;
    sizing::ModelEntry model;
    std::uint64_t budget;
    std::optional<std::uint32_t> context;
    std::optional<std::uint64_t> estimate;
  };
  const Case cases[] = {
      {"halved once to fit 4 GiB", entry(trained(131072, 131072)), 4 * GiB, 32768, 4 * GiB},
      {"q8_0 still halves once", entry(trained(131072, 131072), {}, true), 4 * GiB, 32768, 4 * GiB / 32 * 17},
      {"trained for 2048", entry(trained(2048, 1)), 0, 2048, 2048},
      {"5000 never fits", entry(trained(5000, 1)), 0, 4096, 4096},
      {"40960 fits at 5120", entry(trained(40960, 1)), 5120, 5120, 5120},
      {"40960 never fits", entry(trained(40960, 1)), 0, 4096, 4096},
      {"no trained length starts at 65536", entry(ModelShape{0, 0, 1, 0, 0, 1, kNone}), GiB, 65536, 65536},
      {"a request is kept", entry(trained(4096, 1), 100000u), 0, 100000, 100000},
      {"a request without a shape", entry(std::nullopt, 3000u), 0, 3000, std::nullopt},
      {"neither", entry(std::nullopt), GiB, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plans = sizing::size_model_contexts({c.model}, c.budget, std::nullopt, false);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].context, c.context) << c.name;
    EXPECT_EQ(plans[0].estimate, c.estimate) << c.name;
    EXPECT_EQ(plans[0].budget, c.budget) << c.name;
  }
}

TEST(Sizing, BudgetsAndWarnings) {
  // The GPU budget applies only to models of a known, non-zero size.
  auto plans = sizing::size_model_contexts({entry(std::nullopt), entry(std::nullopt, {}, false, std::nullopt),
                                            entry(std::nullopt, {}, false, 0u)},
                                           8 * GiB, 2 * GiB, true);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].budget, 2 * GiB);
  EXPECT_EQ(plans[1].budget, 8 * GiB);
  EXPECT_EQ(plans[1].file_size, gguf::kSaturated);
  EXPECT_EQ(plans[2].budget, 8 * GiB);

  Capture capture;
  auto big = entry(trained(32768, 1 << 20), 100000u);
  auto warned = sizing::size_model_contexts({big, entry(std::nullopt, 100000u)}, GiB, std::nullopt, true);
  EXPECT_EQ(warned[0].context, 100000u);
  auto warns = capture.at(Level::Warn, "context size is larger than the model was trained for");
  ASSERT_EQ(warns.size(), 1u) << "the model without a shape logs nothing";
  EXPECT_EQ(warns[0].target, "vurn_core::engines::llm::sizing");
  EXPECT_EQ(*warns[0].field("model"), "m.gguf");
  EXPECT_EQ(*warns[0].field("n_ctx"), "100000");
  EXPECT_EQ(*warns[0].field("trained"), "32768");
  EXPECT_EQ(capture.count(Level::Info, "context size may not fit in memory next to the other served models"), 1u);
  capture.clear();
  (void)sizing::size_model_contexts({big}, GiB, std::nullopt, false);
  EXPECT_TRUE(capture.records().empty()) << "warnings off";
}

TEST(ModelFolder, ConfigShapes) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<ModelShape> want;
  };
  const Case cases[] = {
      {"text_config, dtype from the top level",
       R"({"dtype":"float32","text_config":{"num_hidden_layers":2,"num_attention_heads":4,"head_dim":8,
           "num_key_value_heads":2,"max_position_embeddings":8192}})",
       ModelShape{1, 8192, 2 * (2 * 2 * 8 * 4), 0, 0, 2, kNone}},
      {"head size from the width",
       R"({"num_hidden_layers":1,"num_attention_heads":32,"hidden_size":4096})",
       ModelShape{0, 0, 2 * 32 * 128 * 2, 0, 0, 1, kNone}},
      {"window pattern 6 over 12 layers",
       R"({"num_hidden_layers":12,"num_attention_heads":1,"head_dim":1,"sliding_window":4096,
           "sliding_window_pattern":6})",
       ModelShape{0, 0, 2 * 4, 10 * 4, 0, 12, 4096}},
      {"layer types with a window",
       R"({"num_hidden_layers":4,"num_attention_heads":1,"head_dim":1,"sliding_window":512,"global_head_dim":3,
           "layer_types":["sliding_attention",7,"full_attention","linear_attention"]})",
       // 7 is dropped, so layer 3 is past the end of the list: full
       ModelShape{0, 0, 2 * 12, 4, 0, 4, 512}},
      {"layer types without a window",
       R"({"num_hidden_layers":2,"num_attention_heads":1,"head_dim":1,"layer_types":["sliding_attention","other"]})",
       ModelShape{0, 0, 4, 0, 0, 2, kNone}},
      {"shared layers", R"({"num_hidden_layers":4,"num_attention_heads":1,"head_dim":1,"num_kv_shared_layers":3})",
       ModelShape{0, 0, 4, 0, 0, 4, kNone}},
      {"4097 layers", R"({"num_hidden_layers":4097,"num_attention_heads":1,"head_dim":1})", std::nullopt},
      {"no head size", R"({"num_hidden_layers":1,"num_attention_heads":1})", std::nullopt},
      {"a float is no number", R"({"num_hidden_layers":1.0,"num_attention_heads":1,"head_dim":1})", std::nullopt},
      {"text_config not an object", R"({"text_config":[],"num_hidden_layers":1})", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    vurn_test::put(dir / "config.json", c.config);
    EXPECT_EQ(folder::read_model_config_json(dir.path()), c.want) << c.name;
  }
  TempDir empty;
  EXPECT_EQ(folder::read_model_config_json(empty.path()), std::nullopt);
}

TEST(ModelFiles, SizesAndWholeness) {
  TempDir dir;
  vurn_test::put(dir / "m.gguf", std::string(4000, 'a'));
  vurn_test::put(dir / "m.mmproj.gguf", std::string(600, 'b'));
  vurn_test::put(dir / "solo.gguf", std::string(4000, 'a'));
  vurn_test::put(dir / "mlx/config.json", "{}");
  vurn_test::put(dir / "mlx/a.safetensors", std::string(10, 'w'));
  vurn_test::put(dir / "mlx/b.safetensors", std::string(20, 'w'));
  vurn_test::put(dir / "mlx/tokenizer.json", std::string(99, 't'));
  vurn_test::put(dir / "mlx/draft/c.safetensors", std::string(5, 'w'));
  fs::create_directories(dir / "plain");

  EXPECT_EQ(files::model_file_size(dir / "m.gguf"), 4600u);
  EXPECT_EQ(files::model_file_size(dir / "solo.gguf"), 4000u);
  EXPECT_EQ(files::model_file_size(dir / "mlx"), 30u) << "a draft without config.json does not count";
  vurn_test::put(dir / "mlx/draft/config.json", "{}");
  EXPECT_EQ(files::model_file_size(dir / "mlx"), 35u);
  EXPECT_EQ(files::model_file_size(dir / "plain"), std::nullopt);
  EXPECT_FALSE(files::model_on_disk(dir / "plain"));
  EXPECT_TRUE(files::model_on_disk(dir / "mlx"));

  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::size_t size;
    bool whole;
    std::optional<std::string> marker_after;  // none: left as it was
  };
  const Case cases[] = {
      {"marker with a line end", "1234\n", 1234, true, std::nullopt},
      {"marker with a plus", "+1234", 1234, true, std::nullopt},
      {"negative marker", "-1234", 1234, true, "1234"},
      {"not a number", "12a", 1234, true, "1234"},
      {"empty marker", "", 1234, true, "1234"},
      {"no marker", std::nullopt, 1234, true, "1234"},
      {"another size", "999", 1234, false, std::nullopt},
      {"empty file", "0", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir d;
    const auto model = d / "x.gguf";
    vurn_test::put(model, std::string(c.size, 'x'));
    if (c.marker) vurn_test::put(d / "x.gguf.size", *c.marker);
    EXPECT_EQ(files::model_on_disk(model), c.whole) << c.name;
    EXPECT_EQ(vurn_test::slurp(d / "x.gguf.size"), c.marker_after.value_or(c.marker.value_or(""))) << c.name;
  }
}

TEST(ModelFiles, ContextChoiceOptions) {
  using V = std::vector<std::uint32_t>;
  struct Case {
    std::uint32_t largest;
    V want;
  };
  const Case cases[] = {
      {10000, {4096, 8192, 10000}},
      {16384, {4096, 8192, 16384}},
      {2048, {2048}},
      {4096, {4096}},
      {65536, {4096, 8192, 16384, 32768, 65536}},
      {4294967295u, {4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152, 4194304, 8388608,
                     16777216, 33554432, 67108864, 134217728, 268435456, 536870912, 1073741824, 2147483648u,
                     4294967295u}},
  };
  for (const auto& c : cases) EXPECT_EQ(files::context_options(c.largest), c.want) << c.largest;

  TempDir dir;
  vurn_test::GgufWriter w;
  w.str("general.architecture", "m").u32("m.context_length", 16384).u32("m.block_count", 1)
      .u32("m.attention.head_count", 1).u32("m.attention.key_length", 32);
  w.write(dir / "m.gguf");
  auto choices = files::plan_context_choices(dir / "m.gguf", true, 8192);
  ASSERT_TRUE(choices);
  ASSERT_EQ(choices->options.size(), 3u);
  EXPECT_EQ(choices->options[1], (files::ContextChoice{8192ull * 128, 8192ull * 128 / 32 * 17, 8192}));
  EXPECT_EQ(choices->custom, std::nullopt);
  EXPECT_EQ(choices->context_length, 16384u);
  EXPECT_EQ(choices->size, fs::file_size(dir / "m.gguf"));
  auto custom = files::plan_context_choices(dir / "m.gguf", true, 12000);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->custom, (files::ContextChoice{12000ull * 128, 12000ull * 128 / 32 * 17, 12000}));
  EXPECT_EQ(files::plan_context_choices(dir / "missing.gguf", false, 0), std::nullopt);
}

TEST(ModelFiles, BudgetsShareTheMemory) {
  vurn_core::runtime::ManualClock clock;
  gpu::GpuProbe probe(clock);
  probe.store_probed_gpus({{"CUDA0", "g", 16 * GiB, 9 * GiB}});  // 8 GiB usable: the budget too
  TempDir dir;
  auto unknown = files::measure_models_fit(probe, {{dir / "a.gguf", {}, false}, {dir / "b.gguf", {}, false}}, false);
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].budget, 4 * GiB) << "sizes unknown: the budget shared out";
  vurn_test::GgufWriter().write(dir / "a.gguf", GiB);
  vurn_test::GgufWriter().write(dir / "b.gguf", 3 * GiB);
  auto sized = files::measure_models_fit(probe, {{dir / "a.gguf", {}, false}, {dir / "b.gguf", {}, false}}, false);
  EXPECT_EQ(sized[0].budget, 2 * GiB) << "(8 - 4) / 2 for memory and for the GPU";
  vurn_test::GgufWriter().write(dir / "c.gguf", 9 * GiB);
  auto over = files::measure_models_fit(probe, {{dir / "c.gguf", {}, false}}, false);
  EXPECT_EQ(over[0].budget, 0u) << "sizes above the budget leave 0, not a wrapped number";
}
