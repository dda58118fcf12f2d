// Codex's model catalog: built from Codex's own built-in list, proven readable by every Codex
// program found, written under the journal with its digest noted, and removed only when the note
// vouches for it: a file at its name that no note of ours holds the digest of is the person's (or
// another data folder's) and is never written over or removed.

#include "core/connect/apps/codex/codex.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/connect/config_write.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/files.hpp"
#include "core/connect/foreign_program.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/user_file.hpp"
#include "core/json/parse.hpp"
#include "core/runtime/process.hpp"
#include "core/toml/document.hpp"

namespace vurn_core::connect::apps::codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect::codex";
constexpr const char* kProduct = "Tessaryn Vurn";
constexpr auto kCodexLimit = std::chrono::seconds(20);
constexpr const char* kNotOwnCatalog = "a link or another kind of file stands at the catalog's name";

// Runs Codex with a home of the agent's own: it makes its working files there (tmp/arg0-linux), and
// its model queries need nothing of the person's home.
std::optional<runtime::process::ProcessOutput> run_program(const JobContext& job, const fs::path& program,
                                                           std::vector<std::string> args, const fs::path& home,
                                                           runtime::Clock& clock) {
  runtime::process::Command command(program.string(), std::move(args));
  command.env.emplace_back("CODEX_HOME", home.string());
  const ChildLimit limit = job_child_limit(job, clock);
  return runtime::process::run_with_timeout(command, kCodexLimit, *limit.clock, limit.deadline);
}

bool ran_cleanly(const std::optional<runtime::process::ProcessOutput>& out) {
  return out && out->exited && out->code == 0;
}

// The template's priority: a signed 64-bit integer, anything else 0.
std::int64_t priority_of(const json::Value& entry) {
  const json::Value* p = entry.find("priority");
  if (!p || !p->is_i64()) return 0;
  return p->as_i64();
}

bool qualifies_as_template(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const json::Value* visibility = entry.find("visibility");
  if (!visibility || !visibility->is_string() || visibility->as_string() != "list") return false;
  const json::Value* instructions = entry.find("base_instructions");
  if (!instructions || !instructions->is_string() || instructions->as_string().empty()) return false;
  const json::Value* tools = entry.find("experimental_supported_tools");
  if (!tools || !tools->is_array() || !tools->empty()) return false;
  const json::Value* specialty = entry.find("model_specialty");
  return !specialty || specialty->is_null();
}

// The pid of a temporary catalog's writer (of earlier versions, which wrote the catalog beside its
// place under that name), from ".tessaryn-models.json.<pid>-<n>.new".
std::optional<std::uint32_t> temp_writer_pid(std::string_view name) {
  const std::string prefix = std::string(".") + kCodexCatalogName + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".new")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint32_t pid = 0;
  const auto digits = name.substr(0, dash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return pid;
}

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The Codex home the queries run with, made empty for them and removed with all Codex left in it.
// A change's is a folder of the connect folder (under the connect lock; one a stop left behind goes
// at the next change); a preview's a fresh folder among the temporary files.
class QueryHome {
 public:
  static QueryHome in_connect_folder(const fs::path& connect_dir) {
    QueryHome home;
    home.path_ = change_home_folder(connect_dir, "codex");
    std::error_code ec;
    fs::remove_all(home.path_, ec);
    home.made_ = fs::create_directories(home.path_, ec);
    return home;
  }
  static QueryHome temporary() {
    QueryHome home;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tessaryn-codex.XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      home.path_ = pattern;
      home.made_ = true;
    }
    return home;
  }
  QueryHome(QueryHome&& o) noexcept : path_(std::move(o.path_)), made_(std::exchange(o.made_, false)) {}
  QueryHome(const QueryHome&) = delete;
  QueryHome& operator=(const QueryHome&) = delete;
  QueryHome& operator=(QueryHome&&) = delete;
  ~QueryHome() {
    std::error_code ec;
    if (made_) fs::remove_all(path_, ec);
  }
  explicit operator bool() const { return made_; }
  const fs::path& path() const { return path_; }

 private:
  QueryHome() = default;
  fs::path path_;
  bool made_ = false;
};

}  // namespace

// ---- Catalog ---------------------------------------------------------------------------------

std::optional<CodexTemplate> choose_codex_template(std::string_view output) {
  auto doc = json::parse(output);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* models = doc->find("models");
  if (!models || !models->is_array()) return std::nullopt;
  std::optional<std::size_t> best;
  std::int64_t best_priority = 0;
  const auto entries = models->elements();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!qualifies_as_template(entries[i])) continue;
    const std::int64_t p = priority_of(entries[i]);
    if (!best || p >= best_priority) {
      best = i;
      best_priority = p;
    }
  }
  if (!best) return std::nullopt;
  return CodexTemplate{*models, *best};
}

std::vector<json::Value> write_codex_model_catalog_doc(const json::Value& template_entry,
                                                       std::span<const OfferedModel* const> models) {
  std::vector<json::Value> out;
  out.reserve(models.size());
  std::uint64_t number = 0;
  for (const OfferedModel* m : models) {
    ++number;
    json::Value entry = template_entry;
    if (!entry.is_object()) {
      out.push_back(std::move(entry));
      continue;
    }
    const std::uint64_t window = m->context ? *m->context : 32768;
    entry["slug"] = json::Value(m->name);
    entry["display_name"] = json::Value(route_label(*m));
    entry["description"] = json::Value(served_on_device(*m) ? std::string("On this device, through ") + kProduct
                                                            : std::string("Routed by policy"));
    entry["priority"] = json::Value(number);
    entry["context_window"] = json::Value(window);
    entry["max_context_window"] = json::Value(window);
    entry["input_modalities"] = json::Value::array({json::Value("text")});
    entry["supported_reasoning_levels"] = json::Value::array();
    const auto replace = [&](std::string_view key, json::Value value) {
      if (json::Value* v = entry.find(key)) *v = std::move(value);
    };
    replace("default_reasoning_level", json::Value());
    replace("supports_reasoning_effort_updates", json::Value(false));
    replace("apply_patch_tool_type", json::Value());
    replace("supports_search_tool", json::Value(false));
    replace("model_messages", json::Value());
    replace("upgrade", json::Value());
    replace("availability_nux", json::Value());
    replace("service_tiers", json::Value::array());
    replace("additional_speed_tiers", json::Value::array());
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value codex_catalog_document(const CodexTemplate& built_in, std::span<const OfferedModel> served) {
  const auto ranked = rank_offered_models(served);
  json::Value list = json::Value::array();
  for (auto& e : write_codex_model_catalog_doc(built_in.models[built_in.chosen], ranked))
    list.push_back(std::move(e));
  for (const json::Value& e : built_in.models.elements()) {
    const json::Value* slug = e.is_object() ? e.find("slug") : nullptr;
    if (!slug || !slug->is_string() || find_offered(served, slug->as_string())) continue;
    json::Value hidden = e;
    hidden["visibility"] = json::Value("hide");
    list.push_back(std::move(hidden));
  }
  return json::Value::object({{"models", std::move(list)}});
}

void remove_stale_codex_temporaries(const fs::path& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = temp_writer_pid(name);
    if (!pid || *pid == static_cast<std::uint32_t>(::getpid()) || !process_gone(*pid)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

void settle_codex_note(const fs::path& connect_dir, const fs::path& catalog) {
  const fs::path next = connect_dir / kCodexNextNoteName;
  auto pending = read_user_file(next);
  if (!pending) return;
  auto bytes = read_user_file(catalog);
  if (bytes && sha256_hex(*bytes) == trimmed(*pending)) {
    if (auto w = write_connect_file(connect_dir / kCodexNoteName, trimmed(*pending)); !w)
      LOG_DEBUG(kTarget, "the catalog's note not written; a disconnect removes it anyway",
                {"error", w.error().text()});
  }
  (void)remove_file_if_exists(next);
}

namespace {

// A Codex program found that another account could have put where it is: none is run, and the
// catalog is left out, since the one that would have proved it is not the person's. The log and
// the sentence for the person name the program and why; none when every program may run.
std::optional<std::string> program_not_to_run(const std::vector<fs::path>& programs, const UserDirs& dirs) {
  for (const auto& program : programs) {
    auto why = why_another_account_could_have_put(program, ::geteuid());
    if (!why) continue;
    LOG_WARN(kTarget, "a Codex program that another account could have put there was not run",
             {"file", program.string()}, {"error", *why});
    return app_text(
        "Codex lists the models by their serving names: {} wasn't run, because {}, so another "
        "account could have put it there. Make it yours, or keep Codex in a folder only you and "
        "root can write, then connect again.",
        {display_path(program, dirs.home), *why});
  }
  return std::nullopt;
}

// The catalog's text from the first Codex program whose built-in list gives a template, with the
// programs found; none when no program gives one (or when one found may not run: `left_out` then
// says which and why).
struct BuiltCatalog {
  std::vector<fs::path> programs;
  std::string text;
};
std::optional<BuiltCatalog> build_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                std::span<const OfferedModel> served, const QueryHome& home,
                                                runtime::Clock& clock, std::string* left_out) {
  if (!home) return std::nullopt;
  BuiltCatalog built{find_codex_cli(dirs), {}};
  if (auto skipped = program_not_to_run(built.programs, dirs)) {
    if (left_out) *left_out = std::move(*skipped);
    return std::nullopt;
  }
  std::optional<CodexTemplate> built_in;
  for (const auto& program : built.programs) {
    auto out = run_program(job, program, {"debug", "models", "--bundled"}, home.path(), clock);
    if (!ran_cleanly(out)) continue;
    built_in = choose_codex_template(out->stdout);
    if (built_in) break;
  }
  if (!built_in) return std::nullopt;
  built.text = pretty_json_text(codex_catalog_document(*built_in, served));
  return built;
}

// Whether every Codex program reads the catalog: a copy in the query home is given to each.
bool codex_reads_catalog(const JobContext& job, const BuiltCatalog& built, const QueryHome& home,
                         runtime::Clock& clock) {
  const fs::path copy = home.path() / kCodexCatalogName;
  if (auto w = write_file_directly(copy, built.text); !w) {
    LOG_DEBUG(kTarget, "the catalog's copy for Codex not written", {"error", w.error().text()});
    return false;
  }
  const std::string setting = "model_catalog_json=" + toml::value_text(json::Value(copy.string()));
  for (const auto& program : built.programs)
    if (!ran_cleanly(run_program(job, program, {"debug", "models", "-c", setting}, home.path(), clock)))
      return false;
  return true;
}

// Whether the note holds the digest of `bytes`: the catalog that stands there is the one we wrote.
bool noted_as_ours(const fs::path& connect_dir, std::string_view bytes) {
  const auto note = read_user_file(connect_dir / kCodexNoteName);
  return note && sha256_hex(bytes) == trimmed(*note);
}

}  // namespace

std::optional<std::string> preview_codex_catalog(const UserDirs& dirs, std::span<const OfferedModel> served,
                                                 runtime::Clock& clock, std::string* left_out) {
  const GivingBackMemory giving_back;  // see write_codex_catalog
  // A preview is no job: Codex runs within its own limit.
  const QueryHome query_home = QueryHome::temporary();
  auto built = build_codex_catalog(JobContext{}, dirs, served, query_home, clock, left_out);
  if (!built || !codex_reads_catalog(JobContext{}, *built, query_home, clock)) return std::nullopt;
  return std::move(built->text);
}

std::optional<CodexCatalog> write_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                const fs::path& config_path, std::span<const OfferedModel> served,
                                                const fs::path& connect_dir, runtime::Clock& clock,
                                                std::string* left_out) {
  // Codex's built-in list is about a megabyte of JSON (read on a thread of the process runner's),
  // parsed, written out again and read back: what that takes goes back once the catalog is
  // written, whichever change wrote it (a served-models rewrite, or an app ticked again).
  const GivingBackMemory giving_back;
  const fs::path catalog = codex_catalog_path(config_path);
  const fs::path home = config_path.parent_path();
  settle_codex_note(connect_dir, catalog);
  remove_stale_codex_temporaries(home);
  const auto leave_out = [&](std::string_view why, std::string sentence) -> std::optional<CodexCatalog> {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()}, {"error", std::string(why)});
    if (left_out) *left_out = std::move(sentence);
    return std::nullopt;
  };
  const std::string shown = display_path(catalog, dirs.home);
  // A link at the catalog's name leads to a file of someone else's: no catalog is written through it.
  if (!may_be_own_app_file(catalog)) {
    return leave_out(kNotOwnCatalog,
                     app_text("Codex lists the models by their serving names: {} is a link or another kind of "
                              "file, not one {} writes, so it was left as it is.",
                              {shown, kProduct}));
  }
  // A file there that no note of ours vouches for is the person's, or another data folder's: never
  // written over (its bytes would be kept nowhere), nor removed later. With a note whose digest it
  // no longer has, it is the catalog we wrote, changed since, and said so as the disconnect says it.
  if (auto there = read_user_file(catalog); there && !noted_as_ours(connect_dir, *there)) {
    const bool changed = static_cast<bool>(read_user_file(connect_dir / kCodexNoteName));
    return leave_out(changed ? "the catalog was changed after Vurn wrote it"
                             : "a file Vurn didn't write stands at the catalog's name",
                     app_text("Codex lists the models by their serving names: {} {}, so it was left as it is; "
                              "move it away and connect again for {}'s list of models.",
                              {shown,
                               changed ? app_text("was changed after {} wrote it", {kProduct})
                                       : app_text("is a file {} didn't write", {kProduct}),
                               kProduct}));
  }

  const QueryHome query_home = QueryHome::in_connect_folder(connect_dir);
  auto built = build_codex_catalog(job, dirs, served, query_home, clock, left_out);
  if (!built) return std::nullopt;
  const std::string& text = built->text;
  if (auto old = read_user_file(catalog); old && *old == text) return CodexCatalog{catalog, false};
  if (!codex_reads_catalog(job, *built, query_home, clock)) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()});
    return std::nullopt;
  }
  // The digest goes beside the note first, so that a stop at any point leaves a catalog of ours
  // whose digest one of the two holds.
  const fs::path next = connect_dir / kCodexNextNoteName;
  if (auto w = write_connect_file(next, sha256_hex(text)); !w) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()}, {"error", w.error().text()});
    return std::nullopt;
  }
  if (auto c = write_config_file_locked(job, connect_dir, "codex", catalog, text); !c) {
    LOG_WARN(kTarget, kCodexCatalogUnreadWarning, {"file", catalog.string()}, {"error", c.error().text()});
    (void)remove_file_if_exists(next);
    return std::nullopt;
  }
  return CodexCatalog{catalog, true};
}

std::optional<std::string> remove_codex_catalog(const JobContext& job, const UserDirs& dirs,
                                                const fs::path& connect_dir, bool note_later) {
  auto home = codex_home(dirs);
  if (!home) return std::nullopt;
  const fs::path catalog = *home / kCodexCatalogName;
  settle_codex_note(connect_dir, catalog);
  remove_stale_codex_temporaries(*home);
  const fs::path note_path = connect_dir / kCodexNoteName;
  const fs::path folder_note = connect_dir / kCodexFolderNoteName;
  // A link or another kind of file at the catalog's name is not the catalog the agent wrote: it is
  // neither followed nor removed, and the notes of the catalog that was there go.
  if (!may_be_own_app_file(catalog)) {
    if (!note_later) {
      (void)remove_file_if_exists(note_path);
      (void)remove_file_if_exists(folder_note);
    }
    return app_text("Kept {}: it is a link or another kind of file, not the one {} wrote.",
                    {display_path(catalog, dirs.home), kProduct});
  }
  const auto note = read_user_file(note_path);
  const auto bytes = read_user_file(catalog);
  // Without the catalog, the folder an untick left for it goes as the connect's record would
  // have taken it.
  const auto forget_notes = [&] {
    if (note_later) return;
    (void)remove_file_if_exists(note_path);
    if (auto folder = read_user_file(folder_note)) remove_created_folders(catalog, trimmed(*folder));
    (void)remove_file_if_exists(folder_note);
  };
  const auto remove_both = [&] {
    // Through the journal: a stop in a disconnect's change puts it back with config.toml.
    if (write_config_file_locked(job, connect_dir, "codex", catalog, std::nullopt)) forget_notes();
  };
  if (!bytes) {
    const CoreError& e = bytes.error();
    if (e.is_not_found()) {
      forget_notes();
      return std::nullopt;
    }
    const std::string why = e.is(ErrorKind::Io) ? e.io_code().message() : e.detail();
    return app_text("Kept {}: it couldn't be read ({}).", {display_path(catalog, dirs.home), why});
  }
  // No note: nothing says the catalog is ours (a person's file, or another data folder's catalog,
  // may stand at its name), so it stays.
  if (!note) {
    forget_notes();
    return std::nullopt;
  }
  if (sha256_hex(*bytes) == trimmed(*note)) {
    remove_both();
    return std::nullopt;
  }
  return app_text("Kept {}: it was changed after {} wrote it.", {display_path(catalog, dirs.home), kProduct});
}

}  // namespace vurn_core::connect::apps::codex
