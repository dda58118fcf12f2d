// The desired state's JSON form and its storage in desired.json.

#include "vurn_core/state/desired.hpp"

#include "vurn_core/json/json.hpp"
#include "vurn_core/json_file.hpp"
#include "vurn_core/log.hpp"
#include "vurn_core/platform/atomic.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/state/files.hpp"

namespace vurn_core::state::desired {

namespace {

constexpr const char* kTarget = "vurn_core::state::desired";

using json::Value;
using json_read::into_field;
using json_read::invalid_type;
using json_read::Mode;
using json_read::read_bool;
using json_read::read_kind;
using json_read::read_list;
using json_read::read_optional;
using json_read::read_string;
using json_read::read_string_list;
using json_read::read_u16;
using json_read::read_u32;
using json_read::read_u64;
using json_read::ReadResult;
using json_read::Record;

// The position in this list links three things: the index read_kind returns, the case numbers in
// read_pipeline and the values of PipelineKind that kind_text uses. Reordering it, or adding a
// kind in the middle, means changing all three together.
constexpr std::string_view kKinds[] = {"language_model", "audio_transcriber", "image_classifier",
                                       "audio_classifier"};

// These adapters give optional fields the same two-argument shape, value and mode, that into_field
// expects of a reader.
auto read_opt_string = [](const Value& v, Mode m) { return read_optional(v, m, read_string); };
auto read_opt_u16 = [](const Value& v, Mode m) { return read_optional(v, m, read_u16); };
auto read_opt_u32 = [](const Value& v, Mode m) { return read_optional(v, m, read_u32); };
auto read_opt_u64 = [](const Value& v, Mode m) { return read_optional(v, m, read_u64); };

// The index passed to the callback is the member's position in `names`, so 0 is "n_ctx" and 1 is
// "n_gpu_layers". Neither is required: an empty object gives a default engine.
ReadResult<LlmEngine> read_llm_engine(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"n_ctx", "n_gpu_layers"};
  LlmEngine e;
  Record r(v, "struct LlmEngine", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) {
    return into_field(i == 0 ? e.n_ctx : e.n_gpu_layers, f, mode, read_opt_u32);
  });
  if (!w) return fail(std::move(w).error());
  return e;
}

ReadResult<SttEngine> read_stt_engine(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"language", "n_threads", "beam_size"};
  SttEngine e;
  Record r(v, "struct SttEngine", names, mode);
  // The return type is spelled out because the callback has several return statements, which must
  // agree on one type. The other callbacks with more than one return do the same.
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) return into_field(e.language, f, mode, read_opt_string);
    return into_field(i == 1 ? e.n_threads : e.beam_size, f, mode, read_opt_u32);
  });
  if (!w) return fail(std::move(w).error());
  return e;
}

// The three serving records share their members; `with_port` says whether `port` is one of them.
template <class T>
ReadResult<T> read_serving_record(const Value& v, Mode mode, std::string_view expected) {
  // Both lists start with the same two names, so indexes 0 and 1 mean the same member whether or
  // not the record has a port.
  static constexpr std::string_view with_port[] = {"alias", "origins", "port"};
  static constexpr std::string_view without_port[] = {"alias", "origins"};
  // Decided from the type itself: a record that declares a `port` member accepts "port" in JSON,
  // and no caller has to say so.
  constexpr bool has_port = requires(T t) { t.port; };
  T s;
  Record r(v, expected, has_port ? std::span<const std::string_view>(with_port)
                                 : std::span<const std::string_view>(without_port),
           mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) return into_field(s.alias, f, mode, read_string);
    if (i == 1) return into_field(s.origins, f, mode, read_string_list);
    // Has to be `if constexpr`, since `s.port` would not compile for a record without that member.
    if constexpr (has_port) return into_field(s.port, f, mode, read_opt_u16);
    return {};
  });
  if (!w) return fail(std::move(w).error());
  // Index 0 is "alias", the only member a serving record must have. Missing origins leave the list
  // as the record's default.
  if (auto q = r.require({0}); !q) return fail(std::move(q).error());
  return s;
}

ReadResult<StoppedServing> read_stopped_serving(const Value& v, Mode mode) {
  return read_serving_record<StoppedServing>(v, mode, "struct StoppedServing");
}

// The tag is read first because it decides which members are allowed and which type is built.
// "kind" is then given to Record as well, as it sits in the same object as the other members but
// is not in their name lists.
ReadResult<Pipeline> read_pipeline(const Value& v, Mode mode) {
  auto kind = read_kind(v, "internally tagged enum Pipeline", kKinds, mode);
  if (!kind) return fail(std::move(kind).error());
  static constexpr std::string_view served[] = {"pipeline_id", "model_name", "engine", "serving"};
  static constexpr std::string_view plain[] = {"pipeline_id", "model_name"};
  switch (*kind) {
    // Cases follow kKinds: 0 is "language_model", 1 is "audio_transcriber", and the default covers
    // both classifiers.
    case 0: {
      Pipeline::LanguageModel p;
      Record r(v, "struct variant Pipeline::LanguageModel", served, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        switch (i) {
          case 0: return into_field(p.pipeline_id, f, mode, read_string);
          case 1: return into_field(p.model_name, f, mode, read_string);
          case 2: return into_field(p.engine, f, mode, read_llm_engine);
          default:
            // Two layers: the outer one deals with an optional value, the inner one reads the
            // record when there is one.
            return into_field(p.serving, f, mode, [](const Value& x, Mode m) {
              return read_optional(x, m, [](const Value& y, Mode n) {
                return read_serving_record<Serving>(y, n, "struct Serving");
              });
            });
        }
      });
      if (!w) return fail(std::move(w).error());
      // "pipeline_id" and "model_name" must be present. "engine" and "serving" may be left out and
      // then keep their defaults.
      if (auto q = r.require({0, 1}); !q) return fail(std::move(q).error());
      return Pipeline{std::move(p)};
    }
    case 1: {
      Pipeline::AudioTranscriber p;
      Record r(v, "struct variant Pipeline::AudioTranscriber", served, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        switch (i) {
          case 0: return into_field(p.pipeline_id, f, mode, read_string);
          case 1: return into_field(p.model_name, f, mode, read_string);
          case 2: return into_field(p.engine, f, mode, read_stt_engine);
          default:
            return into_field(p.serving, f, mode, [](const Value& x, Mode m) {
              return read_optional(x, m, [](const Value& y, Mode n) {
                // SttServing has a port, so "port" is accepted here, which the language model's
                // serving record does not take.
                return read_serving_record<SttServing>(y, n, "struct SttServing");
              });
            });
        }
      });
      if (!w) return fail(std::move(w).error());
      if (auto q = r.require({0, 1}); !q) return fail(std::move(q).error());
      return Pipeline{std::move(p)};
    }
    default: {
      // The two classifiers have the same two members, so both are read into plain strings and the
      // type is chosen at the end. They have no engine or serving record.
      std::string id, model;
      Record r(v, *kind == 2 ? "struct variant Pipeline::ImageClassifier" : "struct variant Pipeline::AudioClassifier",
               plain, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) {
        return into_field(i == 0 ? id : model, f, mode, read_string);
      });
      if (!w) return fail(std::move(w).error());
      if (auto q = r.require({0, 1}); !q) return fail(std::move(q).error());
      if (*kind == 2) return Pipeline{Pipeline::ImageClassifier{std::move(id), std::move(model)}};
      return Pipeline{Pipeline::AudioClassifier{std::move(id), std::move(model)}};
    }
  }
}

// An entry in the file is just the pipeline. The two flags beside it start as false on every load,
// and to_json does not write them, so they last only as long as the process's copy of the state.
ReadResult<PipelineEntry> read_entry(const Value& v, Mode mode) {
  auto p = read_pipeline(v, mode);
  if (!p) return fail(std::move(p).error());
  return PipelineEntry{std::move(p).value(), false, false};
}

// `stopped`: an object whose later key replaces an earlier one.
ReadResult<std::map<std::string, StoppedServing>> read_stopped(const Value& v, Mode mode) {
  if (!v.is_object()) return fail(invalid_type(v, "a map", mode));
  std::map<std::string, StoppedServing> out;
  for (const auto& m : v.members()) {
    // Each value is read before it is stored, so a malformed one fails the whole map even if a
    // later member with the same key would have replaced it.
    auto s = read_stopped_serving(m.value, mode);
    if (!s) return fail(std::move(s).error());
    out.insert_or_assign(std::string(m.key()), std::move(s).value());
  }
  return out;
}

// Nothing is required here, so an empty object reads as a default DesiredState and a file written
// before a member existed still loads. A new member needs its name in `names` and a case at the
// same position; the last name is handled by the default case, which has to move along with it.
ReadResult<DesiredState> read_state(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"pipelines",        "routing",           "routing_policy",
                                               "telemetry_interval_secs", "peer_serving_enabled",
                                               "analytics_enabled", "analytics_generation", "stopped",
                                               "routing_refused"};
  DesiredState s;
  Record r(v, "struct DesiredState", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0:
        return into_field(s.pipelines, f, mode, [](const Value& x, Mode m) { return read_list(x, m, read_entry); });
      case 1: return into_field(s.routing, f, mode, routing::policy::deserialize_route);
      case 2: return into_field(s.routing_policy, f, mode, routing::policy::deserialize_routing_policy_field);
      case 3: return into_field(s.telemetry_interval_secs, f, mode, read_opt_u64);
      case 4: return into_field(s.peer_serving_enabled, f, mode, read_bool);
      case 5: return into_field(s.analytics_enabled, f, mode, read_bool);
      case 6: return into_field(s.analytics_generation, f, mode, read_opt_u64);
      case 7: return into_field(s.stopped, f, mode, read_stopped);
      default: return into_field(s.routing_refused, f, mode, routing::policy::deserialize_routing_refusal);
    }
  });
  if (!w) return fail(std::move(w).error());
  return s;
}

// --- writing ------------------------------------------------------------------------------------

Value opt(const std::optional<std::uint32_t>& n) { return n ? Value(*n) : Value(nullptr); }
Value opt(const std::optional<std::uint16_t>& n) { return n ? Value(*n) : Value(nullptr); }
// An unset value is written as null rather than left out, so the member still shows in the file.
// The readers above take it back as unset.
Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value strings(const std::vector<std::string>& list) {
  Value a = Value::array();
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(Value(s));
  return a;
}

// Writes only what all serving records share. The callers add the port themselves because they
// differ on an unset one: a transcriber writes null, a stopped record leaves it out.
Value serving_json(const std::string& alias, const std::vector<std::string>& origins) {
  Value o = Value::object();
  o.push_member("alias", Value(alias));
  o.push_member("origins", strings(origins));
  return o;
}

}  // namespace

std::string_view kind_text(PipelineKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

// Works for every kind because each alternative has a member of this name; a new kind without it
// would not compile. The reference points into the pipeline and is valid only while that pipeline
// is neither changed nor destroyed.
const std::string& Pipeline::pipeline_id() const noexcept {
  return std::visit([](const auto& p) -> const std::string& { return p.pipeline_id; }, value);
}

const std::string& Pipeline::model_name() const noexcept {
  return std::visit([](const auto& p) -> const std::string& { return p.model_name; }, value);
}

// Relies on the alias pointer being null exactly when there is no serving record; an empty alias
// still counts as serving.
bool Pipeline::has_serving() const noexcept { return serving_alias_field() != nullptr; }

// Null has two causes: the kind cannot serve, or it can but no serving record is set. A non-null
// pointer refers into this pipeline, so it must not be kept across a change to it.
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

// Fails in two stages. Bytes that are not JSON return the parser's own error. JSON of the wrong
// shape gives an error from the readers, which know only the parsed values, so it is matched
// against the original bytes before it is returned.
Result<DesiredState, ReadError> parse_desired_state(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  auto state = read_state(*parsed, Mode::Text);
  if (!state) {
    ReadError e = std::move(state).error();
    e.locate(bytes);
    return fail(std::move(e));
  }
  return std::move(state).value();
}

// For a value that did not come straight from text. The mode goes down through all nested readers;
// the parsing rules in this function's chain are otherwise the same as for the text variant.
Result<Pipeline, ReadError> deserialize_pipeline(const json::Value& value) {
  return read_pipeline(value, Mode::Value);
}

Result<Pipeline, ReadError> deserialize_pipeline_text(const json::Value& value) {
  return read_pipeline(value, Mode::Text);
}

// Members are written in a fixed order with the tag first. The two kinds that can serve always get
// "engine" and "serving", with null for no serving record, while classifiers end after
// "model_name". read_pipeline accepts each of these forms.
json::Value to_json(const Pipeline& pipeline) {
  Value o = Value::object();
  o.push_member("kind", Value(kind_text(pipeline.kind())));
  o.push_member("pipeline_id", Value(pipeline.pipeline_id()));
  o.push_member("model_name", Value(pipeline.model_name()));
  if (const auto* lm = std::get_if<Pipeline::LanguageModel>(&pipeline.value)) {
    Value engine = Value::object();
    engine.push_member("n_ctx", opt(lm->engine.n_ctx));
    engine.push_member("n_gpu_layers", opt(lm->engine.n_gpu_layers));
    o.push_member("engine", std::move(engine));
    o.push_member("serving", lm->serving ? serving_json(lm->serving->alias, lm->serving->origins) : Value(nullptr));
  } else if (const auto* st = std::get_if<Pipeline::AudioTranscriber>(&pipeline.value)) {
    Value engine = Value::object();
    engine.push_member("language", opt(st->engine.language));
    engine.push_member("n_threads", opt(st->engine.n_threads));
    engine.push_member("beam_size", opt(st->engine.beam_size));
    o.push_member("engine", std::move(engine));
    if (st->serving) {
      Value s = serving_json(st->serving->alias, st->serving->origins);
      s.push_member("port", opt(st->serving->port));
      o.push_member("serving", std::move(s));
    } else {
      o.push_member("serving", Value(nullptr));
    }
  }
  return o;
}

json::Value to_json(const StoppedServing& stopped) {
  Value o = serving_json(stopped.alias, stopped.origins);
  if (stopped.port) o.push_member("port", Value(*stopped.port));
  return o;
}

// Two groups of members: most are always written, with null for an unset policy or interval. The
// analytics generation, the stopped map and the routing refusal appear only when they hold
// something, so a default state produces six members, from "pipelines" to "analytics_enabled".
json::Value to_json(const DesiredState& state) {
  Value o = Value::object();
  Value pipelines = Value::array();
  pipelines.reserve(state.pipelines.size());
  for (const auto& e : state.pipelines) pipelines.push_back(to_json(e.pipeline));
  o.push_member("pipelines", std::move(pipelines));
  o.push_member("routing", routing::policy::to_json(state.routing));
  o.push_member("routing_policy",
                state.routing_policy ? routing::policy::to_json(*state.routing_policy) : Value(nullptr));
  o.push_member("telemetry_interval_secs",
                state.telemetry_interval_secs ? Value(*state.telemetry_interval_secs) : Value(nullptr));
  o.push_member("peer_serving_enabled", Value(state.peer_serving_enabled));
  o.push_member("analytics_enabled", Value(state.analytics_enabled));
  if (state.analytics_generation) o.push_member("analytics_generation", Value(*state.analytics_generation));
  if (!state.stopped.empty()) {
    Value stopped = Value::object();
    for (const auto& [id, s] : state.stopped) stopped.push_member(id, to_json(s));
    o.push_member("stopped", std::move(stopped));
  }
  if (state.routing_refused) o.push_member("routing_refused", routing::policy::to_json(*state.routing_refused));
  return o;
}

std::string render_desired_state(const DesiredState& state) { return json::write_pretty(to_json(state)); }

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

// A missing file is a normal first start and gives the empty state. Any other read error is
// returned, since the file may be fine and must not be moved. Only content that was read but does
// not parse leads to the recovery below, which always succeeds with some state.
Result<DesiredState, CoreError> load_desired_state(const std::filesystem::path& root) {
  const auto current = desired_state_path(root);
  auto bytes = files::read_all(current);
  if (!bytes) {
    if (files::is_missing(bytes.error())) return DesiredState{};
    return fail(CoreError::io(bytes.error()));
  }
  auto parsed = parse_desired_state(*bytes);
  if (parsed) return std::move(parsed).value();
  const std::string error = parsed.error().text();

  std::error_code ec;
  // Moves the unreadable file out of the way so it can still be examined; an earlier damaged file
  // of that name is replaced. If the move fails, the load goes on, but the file is still in place
  // and the restore below is skipped.
  std::filesystem::rename(current, desired_state_damaged_path(root), ec);
  const bool kept_aside = !ec;

  // Stays empty unless the previous copy can be read and parsed. `phrase` changes together with
  // it, so the warning names the state that is really returned.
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
        platform::WriteConditions absent;
        // An empty optional as the expected content asks that no file be there at the moment of
        // writing.
        absent.expected = std::optional<std::string>{};
        auto w = platform::write_file_atomic_with_mode(current, *previous, false, true, absent);
        // A changed file means another process saved its own state first. That one is to be kept,
        // so this case is not logged. In either case this call still returns the previous state it
        // has in memory.
        if (!w && !platform::is_changed(w.error())) {
          LOG_WARN(kTarget, "desired state not restored from its previous copy",
                   {"error", platform::to_core_error(w.error())});
        }
      }
    }
  }
  LOG_WARN(kTarget, fmt::format("desired state unreadable; starting from {}", phrase), {"error", error},
           {"kept_aside", kept_aside});
  return chosen;
}

// Keeps one older generation: after saving A, B and C in turn, desired.json holds C and the
// previous copy holds B. The copy has to be made first, because the final write replaces the bytes
// it is made from.
Result<void, CoreError> save_desired_state(const DesiredState& state, const std::filesystem::path& root) {
  const auto current = desired_state_path(root);
  if (auto bytes = files::read_all(current)) {
    // Only a file that parses may become the previous copy. Otherwise a damaged desired.json would
    // overwrite the one good state that load_desired_state can fall back on. The result of the
    // copy is ignored, so a failure there does not stop the new state from being saved.
    if (parse_desired_state(*bytes)) {
      (void)platform::write_file_atomic(desired_state_previous_path(root), *bytes, false);
    }
  }
  return write_json_file(current, to_json(state), false);
}

}  // namespace vurn_core::state::desired
