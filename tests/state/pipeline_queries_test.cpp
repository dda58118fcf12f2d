// Queries and edits over the pipeline list.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/scoped_env.hpp"
#include "core/state/desired.hpp"

namespace {

using namespace vurn_core::state::desired;
namespace policy = vurn_core::policy;
using B = policy::BackupDestination;

// Origins are kept only together with an alias: without one, serving stays empty and the origins
// argument is dropped. The entry starts with its running flag false, so a test that needs a
// running pipeline sets the flag afterwards.
PipelineEntry lm(const std::string& id, std::optional<std::string> alias, bool installed = true,
                 const std::string& model = "m.gguf", std::vector<std::string> origins = {}) {
  Pipeline::LanguageModel p{id, model, {}, std::nullopt};
  if (alias) p.serving = Serving{*alias, std::move(origins)};
  return PipelineEntry{Pipeline{std::move(p)}, installed, false};
}

// The serving name is the pipeline id itself. A port or origins passed with serving=false are
// dropped, and an empty port leaves the choice to the ServingPorts default, as the Ports test
// shows.
PipelineEntry stt(const std::string& id, bool serving, bool installed = true, std::optional<std::uint16_t> port = {},
                  std::vector<std::string> origins = {}) {
  Pipeline::AudioTranscriber p{id, "whisper.bin", {}, std::nullopt};
  if (serving) p.serving = SttServing{id, std::move(origins), port};
  return PipelineEntry{Pipeline{std::move(p)}, installed, false};
}

PipelineEntry classifier(const std::string& id, bool installed = true) {
  return PipelineEntry{Pipeline{Pipeline::ImageClassifier{id, "vision"}}, installed, false};
}

B device_backup(std::optional<std::string> id, std::string model) {
  return B{B::Device{std::move(id), std::move(model), std::nullopt}};
}

// Replaces the whole routing policy rather than adding to it, so a second call would discard the
// first list. The backups keep their order, which decides between duplicates and which ones fall
// past the fifth place.
void set_backups(DesiredState& s, std::vector<B> backups) {
  policy::RoutingPolicyDocument p;
  p.policy_id = "p";
  p.revision = "1";
  p.default_backups = std::move(backups);
  s.routing_policy = std::move(p);
}

// Flattens the result to pairs of pipeline id and name in the order backup_serving_names gives
// them, so the expected lists below also check order and duplicates.
std::vector<std::pair<std::string, std::string>> names(const DesiredState& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : backup_serving_names(s)) out.emplace_back(b.entry->pipeline_id(), b.name);
  return out;
}

TEST(PipelineQueries, ModelNameStem) {
  // The stem comes from the last real path component: trailing slashes and a final "." are
  // skipped, so "a//b.c//" gives "b". Only the last extension goes ("whisper.tar.gz" to
  // "whisper.tar"), and a leading dot starts no extension. Where no component remains, as with
  // "/", "" or a path ending in "..", the input comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"models/qwen2.5-7b-instruct-q4_k_m.gguf", "qwen2.5-7b-instruct-q4_k_m"},
      {"org/model.Q4_K_M.gguf", "model.Q4_K_M"},
      {"whisper.tar.gz", "whisper.tar"},
      {".hidden", ".hidden"},
      {"name.", "name"},
      {"dir/", "dir"},
      {"a//b.c//", "b"},
      {"a/b/.", "b"},
      {"a/..", "a/.."},
      {"..", ".."},
      {"", ""},
      {"/", "/"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(model_name_stem(in), out) << in;
}

TEST(PipelineQueries, PlainModelNames) {
  using namespace std::string_literals;
  // The names are std::string and the two with a NUL use the s suffix, because a plain literal
  // would end at the NUL: "model\0.gguf" would shrink to "model", a plain name, and the case would
  // test nothing. Backslashes are refused like slashes, while "..." and spaces pass.
  const std::pair<std::string, bool> cases[] = {
      {"model.gguf", true},
      {"qwen2.5-7b-instruct-q4_k_m.gguf", true},
      {"...", true},
      {".hidden", true},
      {"name with spaces", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape.gguf", false},
      {"dir/model.gguf", false},
      {"/etc/passwd", false},
      {"model.gguf/", false},
      {"..\\win.gguf", false},
      {"a\\b", false},
      {"model\0.gguf"s, false},
      {"\0"s, false},
  };
  for (const auto& [name, plain] : cases) {
    EXPECT_EQ(is_plain_model_name(name), plain) << name;
    // model_file_path must apply the same rule as is_plain_model_name: it yields a path exactly
    // for the plain names, so a refused name can't lead outside the models folder.
    const auto path = model_file_path("/data", name);
    EXPECT_EQ(path.has_value(), plain) << name;
    if (path) EXPECT_EQ(*path, std::filesystem::path("/data/models") / name) << name;
  }
}

TEST(PipelineQueries, AliasesAndServedNames) {
  DesiredState s;
  EXPECT_EQ(serving_alias(lm("a", "chat", true, "anything/else.gguf").pipeline), "chat");
  EXPECT_EQ(serving_alias(lm("a", std::nullopt, true, "org/model.Q4_K_M.gguf").pipeline), "model.Q4_K_M");
  EXPECT_EQ(serving_alias(classifier("c").pipeline), "vision");

  s.pipelines.push_back(lm("p", std::nullopt, true, "dir/stem.gguf"));
  s.stopped["p"] = StoppedServing{"old", {}, std::nullopt};
  // While a pipeline has no serving, the alias it was stopped with is preferred to the file stem.
  // serving_alias doesn't look at the stopped map, so it still answers "stem" for the same
  // pipeline.
  EXPECT_EQ(served_model_name(s, s.pipelines[0].pipeline), "old");
  EXPECT_EQ(serving_alias(s.pipelines[0].pipeline), "stem");
  s.pipelines[0] = lm("p", "new");
  // The stopped entry for "p" is still there, yet the live alias wins over it.
  EXPECT_EQ(served_model_name(s, s.pipelines[0].pipeline), "new");
}

TEST(PipelineQueries, Ports) {
  {
    // The first number is the default for language models, the second for transcribers. A
    // transcriber's own port (9000) overrides its default, and a pipeline without serving, or a
    // classifier, has no port at all.
    const ServingPorts ports{8100, 8003};
    EXPECT_EQ(pipeline_port(lm("a", "x").pipeline, ports), 8100);
    EXPECT_EQ(pipeline_port(stt("t", true).pipeline, ports), 8003);
    EXPECT_EQ(pipeline_port(stt("t", true, true, 9000).pipeline, ports), 9000);
    EXPECT_EQ(pipeline_port(lm("a", std::nullopt).pipeline, ports), std::nullopt);
    EXPECT_EQ(pipeline_port(stt("t", false).pipeline, ports), std::nullopt);
    EXPECT_EQ(pipeline_port(classifier("c").pipeline, ports), std::nullopt);
  }
  // Other defaults give other answers, which shows that the ports come from the argument and
  // aren't fixed in pipeline_port.
  const ServingPorts ports{9100, 9003};
  EXPECT_EQ(pipeline_port(lm("a", "x").pipeline, ports), 9100);
  EXPECT_EQ(pipeline_port(stt("t", true).pipeline, ports), 9003);
}

TEST(PipelineQueries, ServedTranscriberIsTheSmallestId) {
  // Ids compare by character code, not alphabetically: "B" (66) comes before "a" (97), and a
  // prefix such as "a" comes before "ab". The list order is varied so that taking the first entry
  // would fail.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"b", "a"}, "a"},
      {{"ab", "a"}, "a"},
      {{"a", "ab"}, "a"},
      {{"B", "a"}, "B"},
  };
  for (const auto& [ids, winner] : cases) {
    DesiredState s;
    for (const auto& id : ids) s.pipelines.push_back(stt(id, true));
    const PipelineEntry* served = served_transcriber(s.pipelines);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->pipeline_id(), winner);
    // Each of these transcribers is installed and has serving, yet just the winner counts as
    // served. For transcribers, pipeline_is_served therefore depends on the whole list and not on
    // the entry alone.
    for (const auto& e : s.pipelines) EXPECT_EQ(pipeline_is_served(s, e), e.pipeline_id() == winner);
  }
  // equal ids: the earlier entry; entries not installed or without serving never count
  DesiredState s;
  // "a" and "0" both sort before "x" but drop out, the first for lacking serving and the second
  // for not being installed. The two "x" entries differ only in their port.
  s.pipelines = {stt("a", false), stt("0", true, false), stt("x", true, true, 1), stt("x", true, true, 2)};
  ASSERT_NE(served_transcriber(s.pipelines), nullptr);
  // Compares addresses, since equal ids couldn't tell the two apart. The result points into the
  // list passed in, so it must not be used after that list changes.
  EXPECT_EQ(served_transcriber(s.pipelines), &s.pipelines[2]);
  EXPECT_EQ(served_transcriber({}), nullptr);
}

TEST(PipelineQueries, PipelineIsServed) {
  DesiredState s;
  s.pipelines = {lm("a", "x"), lm("b", std::nullopt), lm("c", "y", false), classifier("d"), classifier("e", false)};
  // "b" fails for want of an alias and "c" because it isn't installed, although it has one. A
  // classifier has no serving to set, so being installed is enough for "d" and missing for "e".
  const bool expected[] = {true, false, false, true, false};
  for (std::size_t i = 0; i < s.pipelines.size(); ++i) {
    EXPECT_EQ(pipeline_is_served(s, s.pipelines[i]), expected[i]) << s.pipelines[i].pipeline_id();
  }
  EXPECT_TRUE(has_served_language_model(s));
  EXPECT_TRUE(any_pipeline_serving(s));
}

TEST(PipelineQueries, BackupServingNames) {
  // Each expected list holds pairs of pipeline id and backup name. A backup gives a name only to
  // an installed language model without its own serving, and the name must not be empty or already
  // taken.
  struct Case {
    const char* name;
    std::vector<PipelineEntry> pipelines;
    std::vector<B> backups;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"unserved installed model", {lm("p", std::nullopt)}, {device_backup("p", "big")}, {{"p", "big"}}},
      {"not installed", {lm("p", std::nullopt, false)}, {device_backup("p", "big")}, {}},
      {"has its own serving", {lm("p", "own")}, {device_backup("p", "big")}, {}},
      {"not a language model", {stt("p", false)}, {device_backup("p", "big")}, {}},
      {"no pipeline id or empty model",
       {lm("p", std::nullopt)},
       {device_backup(std::nullopt, "big"), device_backup("p", "")},
       {}},
      {"same pipeline twice: the first name",
       {lm("p", std::nullopt)},
       {device_backup("p", "one"), device_backup("p", "two")},
       {{"p", "one"}}},
      {"same name twice: the first pipeline",
       {lm("p", std::nullopt), lm("q", std::nullopt)},
       {device_backup("p", "n"), device_backup("q", "n")},
       {{"p", "n"}}},
      {"name taken by a served model",
       {lm("p", std::nullopt), lm("s", "chat")},
       {device_backup("p", "chat")},
       {}},
      {"only the first five backups count",
       {lm("p", std::nullopt)},
       {B{B::Key{"k", "p", "m", std::nullopt}}, B{B::Key{"k", "p", "m", std::nullopt}},
        B{B::Key{"k", "p", "m", std::nullopt}}, B{B::Peer{"d", "m", std::nullopt, std::nullopt}},
        B{B::Key{"k", "p", "m", std::nullopt}}, device_backup("p", "sixth")},
       {}},
  };
  // In the last case the device backup stands sixth, after five others that name no local
  // pipeline. Places are counted before backups are filtered, so it gets no name even though no
  // earlier backup used one.
  for (const auto& c : cases) {
    DesiredState s;
    s.pipelines = c.pipelines;
    set_backups(s, c.backups);
    EXPECT_EQ(names(s), c.expected) << c.name;
    // Either source is enough: in "has its own serving" the expected list is empty, but the alias
    // "own" still makes any_pipeline_serving true.
    EXPECT_EQ(any_pipeline_serving(s), has_served_language_model(s) || !c.expected.empty()) << c.name;
  }
  // Without a routing policy there are no backups to look at, so an installed model with no alias
  // serves nothing.
  DesiredState none;
  none.pipelines = {lm("p", std::nullopt)};
  EXPECT_TRUE(names(none).empty());
  EXPECT_FALSE(any_pipeline_serving(none));
}

TEST(PipelineQueries, BackupIndexesAndMissingPipelines) {
  DesiredState s;
  s.pipelines = {lm("served", "chat"), lm("spare", std::nullopt), lm("absent", std::nullopt, false)};
  // The six backups cover the outcomes side by side: one pipeline already served, one that takes
  // the name, one not installed, one unknown, a repeat of "absent", and "late" in the sixth place,
  // where it no longer counts.
  set_backups(s, {device_backup("served", "ignored"), device_backup("spare", "big"), device_backup("absent", "x"),
                  device_backup("nowhere", "y"), device_backup("absent", "z"), device_backup("late", "w")});
  const auto index = served_alias_index(s);
  // "served" keeps its own alias "chat" and the backup name "ignored" has no effect, while "spare"
  // appears under the name its backup gives it.
  EXPECT_EQ(index, (std::unordered_map<std::string, std::string>{{"served", "chat"}, {"spare", "big"}}));
  // The result holds pipeline ids, not model names. "absent" is listed once despite its two
  // backups, and "late" is left out because it lies past the fifth place.
  EXPECT_EQ(names_without_serving_pipeline(s), (std::vector<std::string>{"absent", "nowhere"}));
  EXPECT_EQ(backup_pipeline_ids(s), (std::unordered_set<std::string>{"spare"}));
  // This map runs the other way, from served name to pipeline id, so a name may belong to one
  // pipeline at most.
  EXPECT_EQ(pipeline_index_map(s), (PipelineIndex{{"chat", "served"}, {"big", "spare"}}));
}

TEST(PipelineQueries, ServingAliasesAndOrigins) {
  DesiredState s;
  EXPECT_EQ(allowed_browser_origins(s), (std::unordered_set<std::string>{std::string(kWorkspaceWebAddress)}));
  // The set comparisons use the same constant on both sides and would not notice an edit to it;
  // the fixed length catches one that changes its size.
  EXPECT_EQ(kWorkspaceWebAddress.size(), 32u);
  s.pipelines = {lm("a", "same", true, "m", {"https://a"}), lm("b", "same"), lm("c", "other", false, "m", {"https://c"}),
                 stt("t", true, true, std::nullopt, {"https://t"})};
  // "a" and "b" share an alias, so the set holds it once, and "c" isn't installed. The transcriber
  // adds its origin below but no alias here.
  EXPECT_EQ(collect_serving_aliases(s, 5), (std::unordered_set<std::string>{"same"}));
  // The second argument caps the number of aliases, and zero gives an empty set.
  EXPECT_TRUE(collect_serving_aliases(s, 0).empty());
  EXPECT_EQ(collect_serving_aliases(s, 1).size(), 1u);
  EXPECT_EQ(allowed_browser_origins(s),
            (std::unordered_set<std::string>{std::string(kWorkspaceWebAddress), "https://a", "https://t"}));
}

TEST(PipelineEdits, UpsertAndRemove) {
  DesiredState s;
  s.pipelines = {lm("a", "x"), lm("b", "y")};
  s.stopped["a"] = StoppedServing{"old", {}, std::nullopt};
  s.stopped["zz"] = StoppedServing{"gone", {}, std::nullopt};
  PipelineEntry replacement = lm("a", "z");
  // The builder leaves running false, so setting it here shows that upsert stores the entry as
  // given and that remove_pipeline later hands back that same entry.
  replacement.running = true;
  upsert_pipeline(s, replacement);
  ASSERT_EQ(s.pipelines.size(), 2u);
  EXPECT_EQ(s.pipelines[0], replacement);
  // An upsert also forgets the stopped serving of that id; otherwise the old alias could come back
  // on a later start.
  EXPECT_FALSE(s.stopped.count("a"));
  upsert_pipeline(s, lm("c", std::nullopt));
  EXPECT_EQ(s.pipelines.back().pipeline_id(), "c");

  // No pipeline has the id "zz", so nothing is returned, but its leftover stopped entry is cleared
  // all the same.
  EXPECT_FALSE(remove_pipeline(s, "zz"));
  EXPECT_FALSE(s.stopped.count("zz"));
  auto removed = remove_pipeline(s, "a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->running);
  ASSERT_EQ(s.pipelines.size(), 2u);
  EXPECT_EQ(s.pipelines[0].pipeline_id(), "b");
  EXPECT_EQ(s.pipelines[1].pipeline_id(), "c");
}

TEST(PipelineEdits, StopAndStartServing) {
  DesiredState s;
  s.pipelines = {lm("l", "chat", true, "m", {"o1", "o2"}), stt("t", true, true, 9000, {"o3"}), classifier("c")};
  // A full copy, so the comparison after the restart covers the pipelines, their origins and port,
  // and the stopped map, which must be empty again.
  const DesiredState before = s;
  stop_serving_pipeline(s, "l");
  stop_serving_pipeline(s, "t");
  stop_serving_pipeline(s, "c");
  stop_serving_pipeline(s, "missing");
  EXPECT_FALSE(s.pipelines[0].pipeline.has_serving());
  EXPECT_FALSE(s.pipelines[1].pipeline.has_serving());
  EXPECT_EQ(s.stopped.at("l"), (StoppedServing{"chat", {"o1", "o2"}, std::nullopt}));
  EXPECT_EQ(s.stopped.at("t"), (StoppedServing{"t", {"o3"}, 9000}));
  // The classifier has no serving to remember and "missing" has no pipeline, so neither leaves a
  // stopped entry.
  EXPECT_EQ(s.stopped.size(), 2u);

  // Starting takes the origins and port back from the stopped entry and then erases it; the caller
  // supplies only the name.
  start_serving_pipeline(s, "l", "chat");
  start_serving_pipeline(s, "t", "t");
  EXPECT_EQ(s, before);

  // an alias change keeps origins and port and drops a stale stopped entry
  s.stopped["t"] = StoppedServing{"stale", {"x"}, 1};
  start_serving_pipeline(s, "t", "renamed");
  // A reference into the pipeline list, valid only while the list isn't changed. The values
  // checked through it come from the live serving (o3, 9000), not from the stale stopped entry (x,
  // 1).
  const auto& served = std::get<Pipeline::AudioTranscriber>(s.pipelines[1].pipeline.value).serving;
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, (SttServing{"renamed", {"o3"}, 9000}));
  EXPECT_TRUE(s.stopped.empty());

  // nothing stopped: empty origins and no port
  DesiredState fresh;
  fresh.pipelines = {lm("l", std::nullopt)};
  start_serving_pipeline(fresh, "l", "new");
  EXPECT_EQ(std::get<Pipeline::LanguageModel>(fresh.pipelines[0].pipeline.value).serving, (Serving{"new", {}}));

  // a classifier or a missing id only loses its stopped entry
  s.stopped["c"] = StoppedServing{"x", {}, std::nullopt};
  s.stopped["gone"] = StoppedServing{"x", {}, std::nullopt};
  // Copied before the two starts to show that they clear the stopped map and leave the pipelines
  // as they were.
  const auto pipelines = s.pipelines;
  start_serving_pipeline(s, "c", "a");
  start_serving_pipeline(s, "gone", "a");
  EXPECT_TRUE(s.stopped.empty());
  EXPECT_EQ(s.pipelines, pipelines);
}

}  // namespace
