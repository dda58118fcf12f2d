#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engines/llm/config.hpp"
#include "core/foundation/log.hpp"
#include "core/json/json.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/scoped_env.hpp"

namespace cfg = vurn_core::engines::llm::config;
namespace d = vurn_core::state::desired;
namespace vlog = vurn_core::log;
namespace json = vurn_core::json;
using vurn_core::state::model_settings::ModelSettings;
using vurn_test::language_model;
using vurn_test::put;
using vurn_test::TempDir;
using vurn_test::transcriber;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(vurn_test::built::test_source_dir()) + "/fixtures/engines/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

cfg::SwapInputs inputs_for(const std::vector<d::Pipeline>& pipelines, const std::filesystem::path& root) {
  cfg::SwapInputs in;
  for (const auto& p : pipelines) in.pipelines.push_back(&p);
  in.root = root;
  in.resident_capacity = 3;
  std::uint16_t port = 8200;
  for (const auto& p : pipelines) in.model_ports[d::serving_alias(p)] = port++;
  return in;
}

}  // namespace

TEST(SwapConfig, GoldenTextForSeveralPipelines) {
  TempDir dir;
  const auto root = dir.path();
  put(root / "models" / "alpha.mmproj.gguf", "projector");       // a regular projector file: --mmproj
  std::filesystem::create_directories(root / "models" / "beta.mmproj.gguf");  // a folder: no --mmproj
  put(root / "models" / "mlx" / "config.json", "{}");             // a model folder: left out

  // Out of order on purpose: the entries come out by alias, the preload list by pipeline id.
  std::vector<d::Pipeline> pipelines = {
      language_model("p3", "beta.gguf", "beta", 12),
      transcriber("p0", "whisper.bin", "speech"),
      language_model("p2", "alpha.gguf", "alpha"),
      language_model("p9", "mlx", "mlx-model"),
      language_model("p1", "gamma", "gamma/chat", 40),
  };
  cfg::SwapInputs in;
  for (const auto& p : pipelines) in.pipelines.push_back(&p);
  in.root = root;
  in.resident_capacity = 3;
  in.model_ports = {{"beta", 8200}, {"alpha", 8201}, {"gamma/chat", 8202}, {"mlx-model", 8203}};
  in.contexts_by_pipeline = {{"p2", 32768}, {"p1", 4096}};
  in.settings_by_pipeline["p2"] = ModelSettings{std::nullopt, true, true};
  in.settings_by_pipeline["p1"] = ModelSettings{std::nullopt, false, true};
  in.settings_by_pipeline["p3"] = ModelSettings{8192, false, false};
  bool noted = false;
  in.gpu_layers_noted = &noted;

  vlog::Capture cap;
  auto text = cfg::build_swap_config(in);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, replace_all(fixture("swap_config.json"), "ROOT", root.string()));
  EXPECT_EQ(cap.count(vlog::Level::Warn, "an MLX model serves only on Apple silicon Macs; left out"), 1u);

  // The same inputs give the same bytes; the GPU layer note is given once by the engine.
  auto again = cfg::build_swap_config(in);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  EXPECT_EQ(cap.count(vlog::Level::Info,
                      "Brennix's GPU layer count is not used; llama.cpp fits the layers around the context"),
            1u);
}

TEST(SwapConfig, RefusalsStopTheWholeBuild) {
  TempDir dir;
  struct Case {
    std::string alias;
    std::string model;
    std::string error;
  };
  const Case cases[] = {
      {"tab\there", "m.gguf", "the serving alias tab\there has characters Vurn can't pass to the engine"},
      {"say \"hi\"", "m.gguf", "the serving alias say \"hi\" has characters Vurn can't pass to the engine"},
      {"back\\slash", "m.gguf", "the serving alias back\\slash has characters Vurn can't pass to the engine"},
      {"nel\xC2\x85", "m.gguf", "the serving alias nel\xC2\x85 has characters Vurn can't pass to the engine"},
      {"del\x7F", "m.gguf", "the serving alias del\x7F has characters Vurn can't pass to the engine"},
      // The proxy expands environment references in its configuration: the key must not leak.
      {"${env.TESSARYN_ENGINE_KEY}", "m.gguf",
       "the serving alias ${env.TESSARYN_ENGINE_KEY} has characters Vurn can't pass to the engine"},
      {"ok", "${env.HOME}.gguf", "the model file ${env.HOME}.gguf has characters Vurn can't pass to the engine"},
      {"ok", "../../etc/passwd", "the model file ../../etc/passwd has characters Vurn can't pass to the engine"},
      {"ok", "sub/m.gguf", "the model file sub/m.gguf has characters Vurn can't pass to the engine"},
      {"ok", "..", "the model file .. has characters Vurn can't pass to the engine"},
      {"ok", std::string("nul\0.gguf", 9), "the model file " + std::string("nul\0.gguf", 9) + " has characters Vurn can't pass to the engine"},
  };
  for (const auto& c : cases) {
    std::vector<d::Pipeline> ps = {language_model("a", c.model, c.alias)};
    auto r = cfg::build_swap_config(inputs_for(ps, dir.path()));
    ASSERT_FALSE(r) << c.alias;
    EXPECT_EQ(r.error().text(), c.error);
  }

  std::vector<d::Pipeline> ps = {language_model("a", "m.gguf", "same"), language_model("b", "n.gguf", "same")};
  auto in = inputs_for(ps, dir.path());
  auto dup = cfg::build_swap_config(in);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate serving alias 'same'");

  in.model_ports.clear();
  auto no_port = cfg::build_swap_config(in);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "no port chosen for model same");

  // Letters beyond Latin are fine.
  std::vector<d::Pipeline> greek = {language_model("a", "μοντέλο.gguf", "μοντέλο")};
  EXPECT_TRUE(cfg::build_swap_config(inputs_for(greek, dir.path())));
}

TEST(SwapConfig, ResidentSetsAndPreloads) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t models;
    std::uint32_t capacity;
    std::set<std::string> kept_out;
    std::vector<std::string> keep_loaded;  // pipeline ids
    std::optional<std::string> resident;   // none: no "matrix"
    std::optional<std::vector<std::string>> preload;
  };
  const Case cases[] = {
      {"two models, room for two", 2, 2, {}, {}, "m0 & m1", std::nullopt},
      {"two models, room for one", 2, 1, {}, {"p0", "p1"}, std::nullopt, std::vector<std::string>{"a0"}},
      {"one kept out leaves one", 2, 2, {"a1"}, {"p1"}, std::nullopt, std::nullopt},
      {"room for two of three", 3, 2, {}, {}, std::nullopt, std::nullopt},
      {"preload up to the capacity", 3, 3, {}, {"p2", "p0", "p1"}, "m0 & m1 & m2",
       std::vector<std::string>{"a0", "a1", "a2"}},
      {"no model at all", 0, 3, {}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<d::Pipeline> ps;
    for (std::size_t i = 0; i < c.models; ++i)
      ps.push_back(language_model("p" + std::to_string(i), "m" + std::to_string(i) + ".gguf", "a" + std::to_string(i)));
    auto in = inputs_for(ps, dir.path());
    in.resident_capacity = c.capacity;
    in.kept_out = c.kept_out;
    for (const auto& id : c.keep_loaded) in.settings_by_pipeline[id] = ModelSettings{std::nullopt, false, true};
    auto text = cfg::build_swap_config(in);
    ASSERT_TRUE(text) << c.name;
    auto doc = json::parse(*text);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_TRUE(doc->find("models")->is_object()) << c.name;
    EXPECT_TRUE(doc->find("performance")) << c.name;
    const json::Value* resident = doc->pointer("/matrix/sets/resident");
    EXPECT_EQ(resident ? std::optional<std::string>(resident->as_string()) : std::nullopt, c.resident) << c.name;
    const json::Value* preload = doc->pointer("/hooks/on_startup/preload");
    std::optional<std::vector<std::string>> got;
    if (preload) {
      got.emplace();
      for (const auto& a : preload->elements()) got->emplace_back(a.as_string());
    }
    EXPECT_EQ(got, c.preload) << c.name;
  }
}

TEST(SwapConfig, ElevenResidentNamesInByteOrderOfTheirKeys) {
  TempDir dir;
  std::vector<d::Pipeline> ps;
  for (int i = 0; i < 11; ++i) {
    char alias[8];
    std::snprintf(alias, sizeof alias, "k%02d", i);
    ps.push_back(language_model("p" + std::to_string(i), std::string(alias) + ".gguf", alias));
  }
  auto in = inputs_for(ps, dir.path());
  in.resident_capacity = 11;
  auto text = cfg::build_swap_config(in);
  ASSERT_TRUE(text);
  auto doc = json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& m : doc->pointer("/matrix/vars")->members()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"m0", "m1", "m10", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  EXPECT_EQ(doc->pointer("/matrix/vars/m10")->as_string(), "k10");
  EXPECT_EQ(doc->pointer("/matrix/sets/resident")->as_string(),
            "m0 & m1 & m2 & m3 & m4 & m5 & m6 & m7 & m8 & m9 & m10");
}

TEST(SwapConfig, ReadingTheModelsBack) {
  TempDir dir;
  const auto path = cfg::swap_config_path(dir.path());
  EXPECT_EQ(path, dir.path() / "engines" / "llm" / "swap_config.json");
  EXPECT_FALSE(cfg::read_swap_config_models(dir.path()));  // no file
  put(path, R"({"models": []})");
  EXPECT_FALSE(cfg::read_swap_config_models(dir.path()));
  put(path, "not json");
  EXPECT_FALSE(cfg::read_swap_config_models(dir.path()));
  put(path, R"({"models": {"a": {"proxy": "http://127.0.0.1:8201/"}}})");
  auto models = cfg::read_swap_config_models(dir.path());
  ASSERT_TRUE(models);

  struct Case {
    const char* member;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {R"({"proxy": "http://127.0.0.1:8201"})", 8201}, {R"({"proxy": "http://127.0.0.1:8201//"})", 8201},
      {R"({"proxy": "http://127.0.0.1:+8202"})", 8202}, {R"({"proxy": "http://127.0.0.1:"})", std::nullopt},
      {R"({"proxy": "http://127.0.0.1:70000"})", std::nullopt}, {R"({"proxy": 8201})", std::nullopt},
      {R"({})", std::nullopt}, {R"({"proxy": "http://127.0.0.1:82x1"})", std::nullopt},
      {R"({"proxy": "8201"})", 8201}, {R"({"proxy": "8201/"})", 8201},
      {R"({"proxy": "+"})", std::nullopt}, {R"({"proxy": "http://127.0.0.1:-1"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::proxy_port(*json::parse(c.member)), c.port) << c.member;
  EXPECT_EQ(cfg::proxy_port(*models->find("a")), 8201);
  // A bare port is read back through the file as well.
  put(path, R"({"models": {"a": {"proxy": "8203"}, "b": {"proxy": "none"}}})");
  models = cfg::read_swap_config_models(dir.path());
  ASSERT_TRUE(models);
  EXPECT_EQ(cfg::proxy_port(*models->find("a")), 8203);
}
