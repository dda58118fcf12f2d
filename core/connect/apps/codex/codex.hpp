#pragma once

// Codex: its `config.toml` pointed at the agent's provider, a model catalog that lists the
// served models (proven readable by Codex itself before Codex is told about it), and Codex's
// integration.
//
// The catalog note `codex-catalog.sha256` in the connect folder holds the digest of the catalog
// as the agent wrote it; while a catalog write is under way `codex-catalog.sha256.next` holds the
// digest of the new one, so that at every instant a catalog of ours has its digest in one of the
// two and a disconnect removes it. The catalog is written and removed under the journal, inside
// the change of config.toml when there is one, so that a stop leaves both as they were or both
// as they became. Codex's model queries run with a Codex home of the agent's own (the change's
// home folder `codex-home` in the connect folder, which goes with the change's undo too, or a
// temporary folder for a preview), which Codex fills with its working
// files and which goes afterwards: nothing of them lands in the person's ~/.codex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/app_text.hpp"
#include "core/connect/apps.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect::apps::codex {

// ---- Codex's files ---------------------------------------------------------------------------

inline constexpr const char* kCodexCatalogName = "tessaryn-models.json";
inline constexpr const char* kCodexNoteName = "codex-catalog.sha256";
inline constexpr const char* kCodexNextNoteName = "codex-catalog.sha256.next";
// The folder a connect made for config.toml and its catalog, while an untick keeps the catalog
// there without the record that knew it.
inline constexpr const char* kCodexFolderNoteName = "codex-catalog.folder";
inline constexpr const char* kCodexCatalogUnreadWarning =
    "Codex didn't read Vurn's model catalog; it lists models by their serving names";

// CODEX_HOME, else ".codex" in the home folder; "no home folder" without either.
Result<std::filesystem::path, CoreError> codex_home(const UserDirs& dirs);
std::filesystem::path codex_catalog_path(const std::filesystem::path& config_path);

// The Codex programs to ask: "codex" as found on PATH and in the user's folders, then the copy
// inside the ChatGPT desktop app when it is another file.
std::vector<std::filesystem::path> find_codex_cli(const UserDirs& dirs);

struct CodexEdits {
  std::vector<KeyEdit> edits;
  std::string model;
  std::vector<std::string> notes;
};
// The ten settings for `model`, with `model_catalog_json` when a catalog was written.
std::vector<KeyEdit> codex_config_edits(std::string_view base_url, std::span<const OfferedModel> served,
                                        std::string_view model,
                                        const std::optional<std::filesystem::path>& catalog);
// The model checked and its notes, then the settings.
Result<CodexEdits, CoreError> codex_connect_edits(std::string_view base_url, std::span<const OfferedModel> served,
                                                  const std::optional<std::string>& requested,
                                                  const std::optional<std::filesystem::path>& catalog);
// The settings for the models offered now, from the document written at connect (W) and the file's
// current one (N): none when W is not ours or nothing is offered.
std::optional<std::vector<KeyEdit>> codex_edits_for_models(const json::Value& written, const json::Value& current,
                                                           std::span<const OfferedModel> served,
                                                           const std::optional<std::filesystem::path>& catalog,
                                                           const std::optional<std::string>& requested);

// Codex's built-in model list as `codex debug models --bundled` prints it: its "models" array and
// the entry to copy for the served models (the highest "priority" of the entries listed, with
// instructions, no experimental tools and no specialty; the later of equals). None when the output
// is no JSON object with an array "models" or no entry qualifies.
struct CodexTemplate {
  json::Value models;  // the whole array
  std::size_t chosen = 0;
};
std::optional<CodexTemplate> choose_codex_template(std::string_view output);
// One catalog entry per model, copied from the template.
std::vector<json::Value> write_codex_model_catalog_doc(const json::Value& template_entry,
                                                       std::span<const OfferedModel* const> models);
// The catalog: the served models in preference order, then Codex's own entries hidden.
json::Value codex_catalog_document(const CodexTemplate& built_in, std::span<const OfferedModel> served);

// A catalog written: its path, and whether the bytes changed (then the note waits in `.next`
// until settle_codex_note).
struct CodexCatalog {
  std::filesystem::path path;
  bool changed = false;
};
// Builds, proves and commits the catalog under the connect lock (the caller holds it). None when no
// Codex program gives a template, proving fails or the commit fails (the warning is logged), and
// when something else stands at the catalog's name: a link or another kind of file, or a file
// whose digest no note of ours holds (the person's, or another data folder's), which is left as
// it is; and when a Codex program found is one another account could have put there, which is not
// run. For those `left_out` gets a sentence for the person.
std::optional<CodexCatalog> write_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                const std::filesystem::path& config_path,
                                                std::span<const OfferedModel> served,
                                                const std::filesystem::path& connect_dir, runtime::Clock& clock,
                                                std::string* left_out = nullptr);
// The catalog's text as a connect would write it, for a preview: when a Codex program here gives
// its template and every one reads it (run in a temporary home); none otherwise, and then, when a
// program found may not run, `left_out` says which and why.
std::optional<std::string> preview_codex_catalog(const UserDirs& dirs, std::span<const OfferedModel> served,
                                                 runtime::Clock& clock, std::string* left_out = nullptr);
// After the change that wrote the catalog: `.next` becomes the note when it matches the catalog,
// and goes either way. Also settles what a stopped write left.
void settle_codex_note(const std::filesystem::path& connect_dir, const std::filesystem::path& catalog);
// The catalog of ours removed on disconnect, under the job's hold of the connect lock (or one it
// takes when the job carries none): only when the note holds its digest, for a catalog no note
// vouches for is not known to be ours; a message for the user when one of ours was kept. With `note_later` the
// note stays for the caller to remove once its change is finished.
std::optional<std::string> remove_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                const std::filesystem::path& connect_dir, bool note_later = false);
// Removes temporary catalogs of writers that are gone.
void remove_stale_codex_temporaries(const std::filesystem::path& codex_home);

// Codex's integration.
class CodexIntegration final : public Integration {
 public:
  // `api_base` is the local API's base address, without "/v1".
  CodexIntegration(UserDirs dirs, ProcessInspector& inspector, runtime::Clock& clock, ApiBase api_base,
                   OtherAgents other_agents = {})
      : Integration(apps::codex::descriptor(), clock),
        dirs_(std::move(dirs)),
        inspector_(inspector),
        api_base_(std::move(api_base)),
        other_agents_(std::move(other_agents)) {}

  bool is_installed() const override;
  Result<ChangeReport, CoreError> connect_integration(const JobContext& job,
                                                      const std::filesystem::path& connect_dir,
                                                      const std::vector<OfferedModel>& served,
                                                      const ConnectOptions& options) const override;
  Result<ChangeReport, CoreError> disconnect_integration(const JobContext& job,
                                                         const std::filesystem::path& connect_dir,
                                                         const Projects& projects, bool force) const override;
  std::string config_location(const std::optional<std::string>& project) const override;
  bool is_running() const override;
  std::vector<std::uint32_t> running_pids() const override;
  std::pair<std::string, std::string> desktop_app() const override { return {"com.openai.codex", "ChatGPT"}; }
  std::optional<std::string> running_desktop_client() const override;
  Result<Preview, CoreError> preview_config(const PreviewTarget& target,
                                            const ConnectOptions& options) const override;
  std::optional<std::string> configured_model(const json::Value& document) const override;
  std::optional<std::string> agent_address(const ConfigDoc& document) const override;
  std::string_view agent_entry_word() const override;
  Result<std::optional<std::vector<KeyEdit>>, CoreError> rewrite_for_models(
      const JobContext& job, const std::filesystem::path& connect_dir, const json::Value& written,
      const json::Value& current, const std::vector<OfferedModel>& served, std::optional<std::uint32_t> context,
      const std::optional<std::string>& model) const override;
  std::vector<std::filesystem::path> files_rewritten_with(const std::filesystem::path& config) const override {
    return {codex_catalog_path(config)};
  }
  void rewrite_done(const std::filesystem::path& connect_dir, const std::filesystem::path& config) const override {
    settle_codex_note(connect_dir, codex_catalog_path(config));
  }
  std::optional<std::string> user_chosen_model(const json::Value& written,
                                               const json::Value& current) const override;
  std::optional<std::string> remove_untick_leftovers(const std::filesystem::path& connect_dir) const override;
  Result<void, CoreError> untick_app(const JobContext& job, const std::filesystem::path& connect_dir,
                                     const Record& record) const override;

 private:
  std::vector<ProcMatch> scan() const;

  UserDirs dirs_;
  ProcessInspector& inspector_;
  ApiBase api_base_;
  OtherAgents other_agents_;
};

}  // namespace vurn_core::connect::apps::codex
