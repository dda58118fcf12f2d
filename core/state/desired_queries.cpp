// Queries and edits over the desired state's pipeline list.

#include <algorithm>
#include <cstring>

#include "core/foundation/root.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::state::desired {

namespace {

using policy::BackupDestination;

// How many of the routing policy's default backups count.
constexpr std::size_t kBackupsConsidered = 5;

bool is_served_language_model(const PipelineEntry& e) {
  return e.installed && e.pipeline.kind() == PipelineKind::LanguageModel && e.pipeline.has_serving();
}

// (pipeline id, name) of each backup device destination among the first five backups.
std::vector<std::pair<const std::string*, const std::string*>> backup_device_destinations(
    const DesiredState& state) {
  // The pairs point at strings inside state.routing_policy and copy nothing, so they must be used
  // up before the policy changes or state goes away.
  std::vector<std::pair<const std::string*, const std::string*>> out;
  if (!state.routing_policy) return out;
  const auto& backups = state.routing_policy->default_backups;
  const std::size_t n = std::min(backups.size(), kBackupsConsidered);
  // The cap counts positions, not matches: a device at index 5 is not looked at, even when none of
  // the first five backups is a device.
  for (std::size_t i = 0; i < n; ++i) {
    const auto* device = std::get_if<BackupDestination::Device>(&backups[i].value);
    if (!device || !device->pipeline_id || device->model.empty()) continue;
    out.emplace_back(&*device->pipeline_id, &device->model);
  }
  return out;
}

// Byte order: over the shorter length, then the shorter one first.
bool id_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null data pointer, which memcmp must not be given even for length 0.
  // "ab" and "abc" are equal over 2 bytes, and then the size puts "ab" first.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

}  // namespace

// Works backwards one component at a time, then cuts the last extension: "org/tiny.q4.gguf/" gives
// "tiny.q4", "org/./" gives "org", and ".hidden" stays whole because its dot is at position 0.
std::string model_name_stem(std::string_view model_name) {
  // The last normal component: trailing separators and "." components are ignored; ".." has no
  // normal component after it.
  std::string_view rest = model_name;
  std::string_view last;
  bool found = false;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) break;
    const std::size_t slash = rest.rfind('/');
    const std::string_view comp = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
    if (comp == ".") continue;
    if (comp == "..") break;
    last = comp;
    found = true;
    break;
  }
  // Names such as "//" or "a/.." have no usable last component and come back unchanged, so the
  // result is empty just for an empty name.
  if (!found) return std::string(model_name);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

bool is_plain_model_name(std::string_view model_name) noexcept {
  if (model_name.empty() || model_name == "." || model_name == "..") return false;
  // The length 3 is given because the set ends in a NUL character, at which a plain C string would
  // stop.
  return model_name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> model_file_path(const std::filesystem::path& root,
                                                     std::string_view model_name) {
  // The check must come before the join: operator/ drops models_dir(root) when the right side is
  // absolute, and ".." would lead to the parent folder.
  if (!is_plain_model_name(model_name)) return std::nullopt;
  return models_dir(root) / std::filesystem::path(std::string(model_name));
}

std::string serving_alias(const Pipeline& pipeline) {
  if (const std::string* alias = pipeline.serving_alias_field()) return *alias;
  return model_name_stem(pipeline.model_name());
}

std::string served_model_name(const DesiredState& state, const Pipeline& pipeline) {
  const PipelineKind kind = pipeline.kind();
  if ((kind == PipelineKind::LanguageModel || kind == PipelineKind::AudioTranscriber) &&
      !pipeline.has_serving()) {
    // stop_serving_pipeline moves the alias into state.stopped, so a stopped pipeline keeps the
    // name it was last served under instead of falling back to its file's stem.
    if (auto it = state.stopped.find(pipeline.pipeline_id()); it != state.stopped.end()) {
      return it->second.alias;
    }
  }
  return serving_alias(pipeline);
}

// No value means that the pipeline has no serving record or is of another kind than these two. A
// transcriber's own port goes before the shared one. Whether the entry is installed is not checked
// here, so callers must do that.
std::optional<std::uint16_t> pipeline_port(const Pipeline& pipeline, const ServingPorts& ports) {
  if (const auto* lm = std::get_if<Pipeline::LanguageModel>(&pipeline.value)) {
    if (!lm->serving) return std::nullopt;
    return ports.serve;
  }
  if (const auto* stt = std::get_if<Pipeline::AudioTranscriber>(&pipeline.value)) {
    if (!stt->serving) return std::nullopt;
    if (stt->serving->port) return *stt->serving->port;
    return ports.transcriber;
  }
  return std::nullopt;
}

PipelineEntry* desired_pipeline_by_id(DesiredState& state, std::string_view id) {
  for (auto& e : state.pipelines) {
    if (e.pipeline_id() == id) return &e;
  }
  return nullptr;
}

const PipelineEntry* desired_pipeline_by_id(const DesiredState& state, std::string_view id) {
  for (const auto& e : state.pipelines) {
    if (e.pipeline_id() == id) return &e;
  }
  return nullptr;
}

bool has_served_language_model(const DesiredState& state) {
  return std::any_of(state.pipelines.begin(), state.pipelines.end(), is_served_language_model);
}

const PipelineEntry* served_transcriber(const std::vector<PipelineEntry>& entries) {
  const PipelineEntry* best = nullptr;
  for (const auto& e : entries) {
    if (!e.installed || e.pipeline.kind() != PipelineKind::AudioTranscriber || !e.pipeline.has_serving()) {
      continue;
    }
    // The smallest id wins whatever the list order: of "stt-b" and "stt-a" the choice is "stt-a".
    // The comparison is strict, so between equal ids the earlier entry stays.
    if (!best || id_less(e.pipeline_id(), best->pipeline_id())) best = &e;
  }
  return best;
}

bool pipeline_is_served(const DesiredState& state, const PipelineEntry& entry) {
  if (!entry.installed) return false;
  switch (entry.pipeline.kind()) {
    case PipelineKind::ImageClassifier:
    case PipelineKind::AudioClassifier:
      return true;
    case PipelineKind::LanguageModel:
      return entry.pipeline.has_serving();
    case PipelineKind::AudioTranscriber: {
      if (!entry.pipeline.has_serving()) return false;
      // Several transcribers can have serving records, but one at a time counts as served: the one
      // that served_transcriber picks.
      const PipelineEntry* served = served_transcriber(state.pipelines);
      return served && served->pipeline_id() == entry.pipeline_id();
    }
  }
  return false;
}

bool any_pipeline_serving(const DesiredState& state) {
  return has_served_language_model(state) || !backup_serving_names(state).empty();
}

// Backups are taken in policy order, so the earlier destination wins a conflict. The entry
// pointers lead into state.pipelines and go stale when that vector grows or loses elements.
std::vector<BackupName> backup_serving_names(const DesiredState& state) {
  std::vector<BackupName> out;
  if (state.pipelines.empty()) return out;
  for (const auto& [id, name] : backup_device_destinations(state)) {
    const PipelineEntry* entry = desired_pipeline_by_id(state, *id);
    if (!entry) continue;
    if (!entry->installed || entry->pipeline.kind() != PipelineKind::LanguageModel ||
        entry->pipeline.has_serving()) {
      continue;
    }
    // Names and pipelines are both unique in the result: if the policy lists pipeline p1 as "a"
    // and then as "b", "a" is kept, and a second pipeline asking for "a" is dropped too.
    const bool taken = std::any_of(out.begin(), out.end(), [&](const BackupName& b) {
      return b.name == *name || b.entry->pipeline_id() == entry->pipeline_id();
    });
    if (taken) continue;
    // A name that a served language model already answers to stays with that model, or one name
    // would stand for two pipelines.
    const bool served_elsewhere =
        std::any_of(state.pipelines.begin(), state.pipelines.end(), [&](const PipelineEntry& e) {
          return is_served_language_model(e) && serving_alias(e.pipeline) == *name;
        });
    if (served_elsewhere) continue;
    out.push_back(BackupName{entry, *name});
  }
  return out;
}

std::unordered_set<std::string> backup_pipeline_ids(const DesiredState& state) {
  std::unordered_set<std::string> ids;
  for (const auto& pair : backup_serving_names(state)) ids.insert(pair.entry->pipeline_id());
  return ids;
}

std::unordered_map<std::string, std::string> served_alias_index(const DesiredState& state) {
  std::unordered_map<std::string, std::string> map;
  for (const auto& [id, name] : backup_device_destinations(state)) {
    const PipelineEntry* entry = desired_pipeline_by_id(state, *id);
    if (entry && pipeline_is_served(state, *entry)) map[*id] = serving_alias(entry->pipeline);
  }
  // The two loops write different keys, because a backup is a language model without serving,
  // which pipeline_is_served rejects. Served pipelines get their own alias, backups the name from
  // the policy.
  for (const auto& b : backup_serving_names(state)) map[b.entry->pipeline_id()] = b.name;
  return map;
}

std::vector<std::string> names_without_serving_pipeline(const DesiredState& state) {
  std::vector<std::string> out;
  for (const auto& [id, name] : backup_device_destinations(state)) {
    const PipelineEntry* entry = desired_pipeline_by_id(state, *id);
    // The result holds the ids of pipelines that are absent or not installed; an installed one
    // that is not serving is left out.
    if (entry && entry->installed) continue;
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

std::unordered_set<std::string> collect_serving_aliases(const DesiredState& state,
                                                        std::uint32_t limit) {
  std::unordered_set<std::string> aliases;
  for (const auto& e : state.pipelines) {
    if (is_served_language_model(e)) aliases.insert(serving_alias(e.pipeline));
  }
  // Past the limit the whole set is dropped, not cut short: with limit 2, two aliases are returned
  // and three give an empty set.
  if (aliases.size() > limit) aliases.clear();
  return aliases;
}

std::unordered_set<std::string> allowed_browser_origins(const DesiredState& state) {
  std::unordered_set<std::string> origins;
  for (const auto& e : state.pipelines) {
    if (!e.installed) continue;
    if (const auto* list = e.pipeline.serving_origins()) origins.insert(list->begin(), list->end());
  }
  origins.emplace(kWorkspaceWebAddress);
  return origins;
}

PipelineIndex pipeline_index_map(const DesiredState& state) {
  PipelineIndex index;
  for (const auto& e : state.pipelines) {
    // try_emplace keeps the first id for an alias, so the earlier served pipeline wins, and
    // backups added afterwards can't take over a name already present.
    if (pipeline_is_served(state, e)) index.try_emplace(serving_alias(e.pipeline), e.pipeline_id());
  }
  for (const auto& b : backup_serving_names(state)) index.try_emplace(b.name, b.entry->pipeline_id());
  return index;
}

void upsert_pipeline(DesiredState& state, PipelineEntry entry) {
  // Must run before the moves below, which take the id out of entry. A later start then does not
  // bring back settings from before the edit.
  state.stopped.erase(std::string(entry.pipeline_id()));
  if (PipelineEntry* existing = desired_pipeline_by_id(state, entry.pipeline_id())) {
    *existing = std::move(entry);
  } else {
    state.pipelines.push_back(std::move(entry));
  }
}

std::optional<PipelineEntry> remove_pipeline(DesiredState& state, std::string_view id) {
  state.stopped.erase(std::string(id));
  auto it = std::find_if(state.pipelines.begin(), state.pipelines.end(),
                         [&](const PipelineEntry& e) { return e.pipeline_id() == id; });
  if (it == state.pipelines.end()) return std::nullopt;
  PipelineEntry removed = std::move(*it);
  state.pipelines.erase(it);
  return removed;
}

void stop_serving_pipeline(DesiredState& state, std::string_view id) {
  PipelineEntry* entry = desired_pipeline_by_id(state, id);
  if (!entry) return;
  if (auto* lm = std::get_if<Pipeline::LanguageModel>(&entry->pipeline.value)) {
    if (!lm->serving) return;
    // The alias and origins are moved out before reset destroys them. The last member is the port,
    // and a language model has none of its own.
    state.stopped.insert_or_assign(std::string(id),
                                   StoppedServing{std::move(lm->serving->alias),
                                                  std::move(lm->serving->origins), std::nullopt});
    lm->serving.reset();
  } else if (auto* stt = std::get_if<Pipeline::AudioTranscriber>(&entry->pipeline.value)) {
    if (!stt->serving) return;
    state.stopped.insert_or_assign(std::string(id),
                                   StoppedServing{std::move(stt->serving->alias),
                                                  std::move(stt->serving->origins), stt->serving->port});
    stt->serving.reset();
  }
}

void start_serving_pipeline(DesiredState& state, std::string_view id, std::string alias) {
  std::optional<StoppedServing> taken;
  // The record is consumed before the pipeline is looked up, so it is gone after this call whether
  // or not it was used.
  if (auto it = state.stopped.find(std::string(id)); it != state.stopped.end()) {
    taken = std::move(it->second);
    state.stopped.erase(it);
  }
  PipelineEntry* entry = desired_pipeline_by_id(state, id);
  if (!entry) return;
  if (auto* lm = std::get_if<Pipeline::LanguageModel>(&entry->pipeline.value)) {
    if (lm->serving) {
      lm->serving->alias = std::move(alias);
    } else {
      lm->serving = Serving{std::move(alias), taken ? std::move(taken->origins) : std::vector<std::string>{}};
    }
  } else if (auto* stt = std::get_if<Pipeline::AudioTranscriber>(&entry->pipeline.value)) {
    if (stt->serving) {
      stt->serving->alias = std::move(alias);
    } else if (taken) {
      // Brings back what stop_serving_pipeline saved: a transcriber stopped with port 9000 gets
      // port 9000 again under the new alias. Without a record the port stays unset and
      // pipeline_port gives ports.transcriber.
      stt->serving = SttServing{std::move(alias), std::move(taken->origins), taken->port};
    } else {
      stt->serving = SttServing{std::move(alias), {}, std::nullopt};
    }
  }
}

}  // namespace vurn_core::state::desired
