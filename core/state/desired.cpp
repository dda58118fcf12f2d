// The desired state's JSON form and its storage in desired.json.

#include "core/state/desired.hpp"

#include "core/json/fields.hpp"
#include "core/json/json.hpp"
#include "core/json/file.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::desired {

namespace {

constexpr const char* kTarget = "vurn_core::state::desired";

using json::Lengths;
using json::RecordReader;
using json::Value;

// The order is shared by PipelineKind, the alternatives of Pipeline's variant and the switch in
// read_pipeline. kind_text indexes this array with the enumerator's value, so a new kind needs the
// same position in each of them.
constexpr std::string_view kKinds[] = {"language_model", "audio_transcriber", "image_classifier",
                                       "audio_classifier"};

// The engines' settings: every member null when unset.
constexpr auto kLlmEngineFields = [](auto& f, auto& e) {
  // json::read_fields and json::write_fields both run this list, so a member added here is read
  // and written under one name.
  f.nullable("n_ctx", e.n_ctx);
  f.nullable("n_gpu_layers", e.n_gpu_layers);
};
constexpr auto kSttEngineFields = [](auto& f, auto& e) {
  f.nullable("language", e.language);
  f.nullable("n_threads", e.n_threads);
  f.nullable("beam_size", e.beam_size);
};

Result<LlmEngine, ReadError> read_llm_engine(const Value& v) {
  return json::read_fields<LlmEngine>(v, "struct LlmEngine", kLlmEngineFields, Lengths::Count);
}

Result<SttEngine, ReadError> read_stt_engine(const Value& v) {
  return json::read_fields<SttEngine>(v, "struct SttEngine", kSttEngineFields, Lengths::Count);
}

// The three serving records share their members; `port` is one of them when T has it.
template <class T>
Result<T, ReadError> read_serving_record(const Value& v, std::string_view expected) {
  RecordReader r(v, expected, Lengths::Count);
  T s;
  s.alias = r.required<std::string>("alias");
  s.origins = r.defaulted<std::vector<std::string>>("origins");
  // Serving has no port member, so for it this line is dropped at compile time; SttServing and
  // StoppedServing keep it.
  if constexpr (requires { s.port; }) s.port = r.optional<std::uint16_t>("port");
  // The reads above hand back plain values even for a bad or missing member, so whether `s` can be
  // used is known only here.
  return r.result(std::move(s));
}

Result<Serving, ReadError> read_serving(const Value& v) { return read_serving_record<Serving>(v, "struct Serving"); }
Result<SttServing, ReadError> read_stt_serving(const Value& v) {
  return read_serving_record<SttServing>(v, "struct SttServing");
}
Result<StoppedServing, ReadError> read_stopped_serving(const Value& v) {
  return read_serving_record<StoppedServing>(v, "struct StoppedServing");
}

// A served pipeline's fields after `kind`.
template <class P, class ReadEngine, class ReadServing>
Result<Pipeline, ReadError> read_served(const Value& v, std::string_view expected, ReadEngine engine,
                                        ReadServing serving) {
  RecordReader r(v, expected, Lengths::Count);
  // read_pipeline has already read the kind to choose this function, so the reader only has to
  // pass over it.
  r.skip("kind");
  P p;
  p.pipeline_id = r.required<std::string>("pipeline_id");
  p.model_name = r.required<std::string>("model_name");
  // A missing engine gives one with every setting unset, whereas a missing serving stays empty and
  // means the pipeline is not served.
  p.engine = r.defaulted("engine", decltype(p.engine){}, engine);
  p.serving = r.optional("serving", serving);
  // Errors gathered by the reads above come out here, before `p` is moved into a Pipeline.
  if (auto e = r.finish()) return fail(std::move(*e));
  return Pipeline{std::move(p)};
}

// A classifier's fields after `kind`.
template <class P>
Result<Pipeline, ReadError> read_classifier(const Value& v, std::string_view expected) {
  RecordReader r(v, expected, Lengths::Count);
  r.skip("kind");
  P p;
  p.pipeline_id = r.required<std::string>("pipeline_id");
  p.model_name = r.required<std::string>("model_name");
  if (auto e = r.finish()) return fail(std::move(*e));
  return Pipeline{std::move(p)};
}

Result<Pipeline, ReadError> read_pipeline(const Value& v) {
  // Gives the position of the kind in kKinds, or an error for a word that isn't there, so the
  // default case below can only be "audio_classifier".
  auto kind = json::read_tag(v, "internally tagged enum Pipeline", kKinds, "kind", json::Form::ObjectOrArray);
  if (!kind) return fail(std::move(kind).error());
  switch (*kind) {
    case 0:
      return read_served<Pipeline::LanguageModel>(v, "struct variant Pipeline::LanguageModel", read_llm_engine,
                                                  read_serving);
    case 1:
      return read_served<Pipeline::AudioTranscriber>(v, "struct variant Pipeline::AudioTranscriber",
                                                     read_stt_engine, read_stt_serving);
    case 2: return read_classifier<Pipeline::ImageClassifier>(v, "struct variant Pipeline::ImageClassifier");
    default: return read_classifier<Pipeline::AudioClassifier>(v, "struct variant Pipeline::AudioClassifier");
  }
}

Result<PipelineEntry, ReadError> read_entry(const Value& v) {
  auto p = read_pipeline(v);
  if (!p) return fail(std::move(p).error());
  // The flags are not stored, but operator== compares them: an entry with `running` set differs
  // from its own copy after a save and a load.
  return PipelineEntry{std::move(p).value(), false, false};
}

// No member is required here, so the document {} reads as the empty state. That counts as a good
// read, and load_desired_state does not turn to the previous copy for it.
Result<DesiredState, ReadError> read_state(const Value& v) {
  RecordReader r(v, "struct DesiredState", Lengths::Count);
  DesiredState s;
  s.pipelines = r.defaulted<std::vector<PipelineEntry>>("pipelines", {}, json::list_of(read_entry));
  s.routing = r.defaulted("routing", s.routing);
  s.routing_policy = r.optional<policy::RoutingPolicyDocument>("routing_policy");
  s.telemetry_interval_secs = r.optional<std::uint64_t>("telemetry_interval_secs");
  s.peer_serving_enabled = r.defaulted<bool>("peer_serving_enabled");
  s.analytics_enabled = r.defaulted<bool>("analytics_enabled");
  s.analytics_generation = r.optional<std::uint64_t>("analytics_generation");
  // The map's keys are pipeline ids as free text; nothing here checks that an id is also in
  // `pipelines`.
  s.stopped = r.defaulted("stopped", s.stopped, [](const Value& x) {
    return json::read_map<std::map<std::string, StoppedServing>>(x, read_stopped_serving);
  });
  s.routing_refused = r.optional<policy::RoutingRefusal>("routing_refused");
  return r.result(std::move(s));
}

// --- writing ------------------------------------------------------------------------------------

// `alias` and `origins`, the members every serving record starts with.
json::Writer& serving_members(json::Writer& w, const std::string& alias, const std::vector<std::string>& origins) {
  // Neither opens nor closes the object, so that a caller can add `port` before it calls
  // end_object.
  return w.member("alias", alias).member("origins", origins);
}

}  // namespace

std::string_view kind_text(PipelineKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

const std::string& Pipeline::pipeline_id() const noexcept {
  // The return type has to be spelled out: a plain lambda would return a copy of the string, and
  // the reference handed on would outlive it. It points into this pipeline and lasts only as long
  // as the held value does.
  return std::visit([](const auto& p) -> const std::string& { return p.pipeline_id; }, value);
}

const std::string& Pipeline::model_name() const noexcept {
  return std::visit([](const auto& p) -> const std::string& { return p.model_name; }, value);
}

// Tests that the record is there, not what it holds, so a serving record with an empty alias still
// counts.
bool Pipeline::has_serving() const noexcept { return serving_alias_field() != nullptr; }

// Null covers two cases, a classifier and a pipeline that isn't served. Otherwise the pointer
// leads into the serving record and must not be kept once that record is reset or replaced.
const std::string* Pipeline::serving_alias_field() const noexcept {
  if (const auto* lm = std::get_if<LanguageModel>(&value)) return lm->serving ? &lm->serving->alias : nullptr;
  if (const auto* st = std::get_if<AudioTranscriber>(&value)) return st->serving ? &st->serving->alias : nullptr;
  return nullptr;
}

const std::vector<std::string>* Pipeline::serving_origins() const noexcept {
  if (const auto* lm = std::get_if<LanguageModel>(&value)) return lm->serving ? &lm->serving->origins : nullptr;
  if (const auto* st = std::get_if<AudioTranscriber>(&value)) return st->serving ? &st->serving->origins : nullptr;
  return nullptr;
}

Result<DesiredState, ReadError> parse_desired_state(std::string_view bytes) {
  return json::read_document(bytes, read_state);
}

Result<Pipeline, ReadError> deserialize_pipeline(const json::Value& value) {
  return json::read_in(json::Mode::Value, value, read_pipeline);
}

// Writes the form read_pipeline reads. Classifiers end after `model_name`; the other two kinds
// carry `engine` and `serving` as well, with null standing for a pipeline that isn't served.
void to_json(json::Writer& w, const Pipeline& pipeline) {
  w.begin_object();
  w.member("kind", kind_text(pipeline.kind())).member("pipeline_id", pipeline.pipeline_id());
  w.member("model_name", pipeline.model_name());
  if (const auto* lm = std::get_if<Pipeline::LanguageModel>(&pipeline.value)) {
    json::write_fields(w.key("engine"), lm->engine, kLlmEngineFields);
    w.key("serving");
    if (lm->serving) {
      serving_members(w.begin_object(), lm->serving->alias, lm->serving->origins).end_object();
    } else {
      w.null();
    }
  } else if (const auto* st = std::get_if<Pipeline::AudioTranscriber>(&pipeline.value)) {
    json::write_fields(w.key("engine"), st->engine, kSttEngineFields);
    w.key("serving");
    if (st->serving) {
      serving_members(w.begin_object(), st->serving->alias, st->serving->origins);
      w.member("port", st->serving->port).end_object();
    } else {
      w.null();
    }
  }
  w.end_object();
}

void to_json(json::Writer& w, const StoppedServing& stopped) {
  serving_members(w.begin_object(), stopped.alias, stopped.origins).optional_member("port", stopped.port);
  w.end_object();
}

// Writes the form read_state reads. An unset `routing_policy` or `telemetry_interval_secs` is
// written as null, while `analytics_generation`, `stopped` and `routing_refused` are left out when
// there is nothing to say. The entries' runtime flags are dropped, since only the pipeline of each
// entry is written.
void to_json(json::Writer& w, const DesiredState& state) {
  w.begin_object().key("pipelines").begin_array();
  for (const auto& e : state.pipelines) w.value(e.pipeline);
  w.end_array();
  w.member("routing", state.routing).member("routing_policy", state.routing_policy);
  w.member("telemetry_interval_secs", state.telemetry_interval_secs);
  w.member("peer_serving_enabled", state.peer_serving_enabled).member("analytics_enabled", state.analytics_enabled);
  w.optional_member("analytics_generation", state.analytics_generation);
  // Leaving out an empty map loses nothing, because read_state gives an empty map when the member
  // is missing.
  if (!state.stopped.empty()) {
    w.key("stopped").begin_object();
    for (const auto& [id, s] : state.stopped) w.member(id, s);
    w.end_object();
  }
  w.optional_member("routing_refused", state.routing_refused);
  w.end_object();
}

std::string render_desired_state(const DesiredState& state) { return json::write_pretty(state); }

// --- storage ------------------------------------------------------------------------------------

std::filesystem::path desired_state_path(const std::filesystem::path& root) {
  return state_dir(root) / "desired.json";
}
std::filesystem::path desired_state_previous_path(const std::filesystem::path& root) {
  return state_dir(root) / "desired.json.previous";
}
std::filesystem::path desired_state_damaged_path(const std::filesystem::path& root) {
  return state_dir(root) / "desired.json.damaged";
}

Result<DesiredState, CoreError> load_desired_state(const std::filesystem::path& root) {
  const auto current = desired_state_path(root);
  auto bytes = files::read_all(current);
  if (!bytes) {
    // Only damage leads to the previous copy. When desired.json is absent the state is empty, even
    // if desired.json.previous is there and readable.
    if (files::is_missing(bytes.error())) return DesiredState{};
    return fail(std::move(bytes).error());
  }
  auto parsed = parse_desired_state(*bytes);
  if (parsed) return std::move(parsed).value();
  const std::string error = parsed.error().text();

  std::error_code ec;
  // Moves the bad file out of the way for the write below and replaces an earlier damaged copy. If
  // it fails, the bad file stays where it is, nothing is written back, and the next load goes
  // through the same steps again.
  std::filesystem::rename(current, desired_state_damaged_path(root), ec);
  const bool kept_aside = !ec;

  // These two change together, so the warning at the end names the state that is really returned.
  // They stay as they are when the previous copy is missing, can't be read or doesn't parse.
  DesiredState chosen;
  const char* phrase = "no models set up";
  const auto previous_path = desired_state_previous_path(root);
  auto previous = files::read_all(previous_path);
  if (previous) {
    if (auto state = parse_desired_state(*previous)) {
      chosen = std::move(state).value();
      phrase = "the state saved before it";
      // Put the readable copy back in the damaged file's place. Without it, the next process to
      // load would find no desired.json and start from the empty state, and the save after that
      // would copy the empty state over desired.json.previous: every pipeline would be lost.
      // Only while no other process has written a new desired.json in the meantime.
      if (kept_aside) {
        WriteConditions absent;
        // Expecting no contents makes the write depend on desired.json being absent, which holds
        // after the rename unless another process has saved since.
        absent.expected = std::optional<std::string_view>{};
        // The previous copy's own bytes are written, not a new rendering of the parsed state.
        auto w = write_file_atomic_with_mode(current, *previous, false, true, absent);
        // A changed file means another process's save got there first, which is a normal outcome
        // and not worth a warning.
        if (!w && !is_changed(w.error())) {
          LOG_WARN(kTarget, "desired state not restored from its previous copy",
                   {"error", to_core_error(w.error())});
        }
      }
    }
  }
  // The caller gets a success in this case too, so this warning is the only sign that the stored
  // document was not used.
  LOG_WARN(kTarget, fmt::format("desired state unreadable; starting from {}", phrase), {"error", error},
           {"kept_aside", kept_aside});
  return chosen;
}

Result<void, CoreError> save_desired_state(const DesiredState& state, const std::filesystem::path& root) {
  const auto current = desired_state_path(root);
  // The copy has to be made before the write below replaces the file. After saving A, B and C in
  // turn, desired.json holds C and desired.json.previous holds B.
  if (auto bytes = files::read_all(current)) {
    // A document that doesn't parse is not copied, so a damaged desired.json never pushes out the
    // last good previous copy, which load_desired_state depends on.
    if (parse_desired_state(*bytes)) {
      (void)write_file_atomic(desired_state_previous_path(root), *bytes, false);
    }
  }
  // Only this write decides the result.
  return json::write_json_file(current, state, false);
}

}  // namespace vurn_core::state::desired
