#include "core/connect/records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/connect/files.hpp"
#include "core/foundation/hash.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;
using json::RecordReader;
using json::Value;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

constexpr json::Words<ChangeAction, 3> kActions{{"connect", "disconnect", "change_model"}};
constexpr json::Words<ChangeOrigin, 2> kOrigins{{"desktop", "cli"}};
constexpr std::array<std::string_view, 3> kChangeKinds{"connect", "disconnect", "update"};

// A pretty writer that refuses texts that are not UTF-8, naming the member they were for.
class Out {
 public:
  Out() : w_(text_, json::Style::Pretty) {}

  json::Writer& w() { return w_; }
  Out& str(std::string_view key, std::string_view s) {
    check(key, s);
    w_.member(key, s);
    return *this;
  }
  Out& opt_str(std::string_view key, const std::optional<std::string>& s) {
    if (s) return str(key, *s);
    w_.key(key).null();
    return *this;
  }
  // An element of a text array.
  Out& element(std::string_view key, std::string_view s) {
    check(key, s);
    w_.value(s);
    return *this;
  }
  void check(std::string_view key, std::string_view s) {
    if (!error_ && !status::ipc::is_valid_utf8(s)) {
      error_ = json::make_error("the text of `" + std::string(key) + "` is not valid UTF-8");
    }
  }
  Result<std::string, json::Error> done() {
    if (error_) return fail(std::move(*error_));
    return std::move(text_);
  }

 private:
  std::string text_;
  json::Writer w_;
  std::optional<json::Error> error_;
};

void write_operation(Out& o, const Operation& op) {
  o.w().begin_object();
  o.str("id", op.id);
  o.w().member("action", kActions.name(op.action));
  o.w().member("from", kOrigins.name(op.from));
  o.w().end_object();
}

void write_pending(Out& o, const Pending& p) {
  o.w().begin_object();
  o.str("id", p.id).str("tool", p.tool);
  if (p.part) o.str("part", *p.part);
  o.w().key("change").begin_object();
  o.w().member("kind", kChangeKinds[static_cast<std::size_t>(p.change.kind)]);
  if (p.change.kind == PendingChange::Kind::Connect) o.opt_str("model", p.change.model);
  o.w().end_object();
  o.w().member("since", p.since);
  if (p.dir) o.str("dir", *p.dir);
  if (p.operation) {
    o.w().key("operation");
    write_operation(o, *p.operation);
  }
  o.w().end_object();
}

void write_paused(Out& o, const Paused& p) {
  o.w().begin_object();
  o.str("tool", p.tool);
  if (p.project) o.str("project", *p.project);
  if (p.model) o.str("model", *p.model);
  if (p.context) o.w().member("context", *p.context);
  if (!p.files.empty()) {
    o.w().key("files").begin_array();
    for (const auto& f : p.files) {
      o.w().begin_object();
      o.str("path", f.path);
      if (f.part) o.str("part", *f.part);
      o.w().end_object();
    }
    o.w().end_array();
  }
  o.w().end_object();
}

// This thread's holds: record path text -> count.
std::map<std::string, std::uint64_t>& held_records() {
  thread_local std::map<std::string, std::uint64_t> held;
  return held;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------------

Result<Record, json::Error> read_json(const Value& v, json::Tag<Record>) {
  RecordReader r(v, "Record");
  Record rec;
  rec.tool = r.required<std::string>("tool");
  rec.path = r.required<std::string>("path");
  rec.original = r.optional<std::string>("original");
  rec.written = r.required<std::string>("written");
  rec.prior = r.required("prior", json::read_plain);
  rec.keys = r.required<std::vector<std::string>>("keys");
  rec.created_dir = r.optional<std::string>("created_dir");
  rec.keys_only = r.defaulted<bool>("keys_only", false);
  rec.context = r.optional<std::uint32_t>("context");
  rec.chosen = r.optional<std::string>("chosen");
  return r.result(std::move(rec));
}

Result<Prepared, json::Error> read_json(const Value& v, json::Tag<Prepared>) {
  RecordReader r(v, "Prepared");
  Prepared p;
  p.file = r.required<std::string>("file");
  p.before = r.optional<std::string>("before");
  p.after = r.optional<std::string>("after");
  p.record_before = r.optional<std::string>("record_before");
  p.record_after = r.optional<std::string>("record_after");
  return r.result(std::move(p));
}

Result<Before, json::Error> read_json(const Value& v, json::Tag<Before>) {
  RecordReader r(v, "Before");
  Before b;
  b.file = r.required<std::string>("file");
  b.text = r.optional<std::string>("text");
  b.record = r.required<std::string>("record");
  b.record_text = r.optional<std::string>("record_text");
  return r.result(std::move(b));
}

Result<Snapshot, json::Error> read_json(const Value& v, json::Tag<Snapshot>) {
  RecordReader r(v, "Snapshot");
  Snapshot s;
  s.before = r.required<std::vector<Before>>("before");
  return r.result(std::move(s));
}

Result<Operation, json::Error> read_json(const Value& v, json::Tag<Operation>) {
  RecordReader r(v, "Operation");
  Operation op;
  op.id = r.required<std::string>("id");
  op.action = r.required("action", kActions);
  op.from = r.required("from", kOrigins);
  return r.result(std::move(op));
}

Result<PendingChange, json::Error> read_json(const Value& v, json::Tag<PendingChange>) {
  auto kind = json::read_tag(v, "internally tagged enum PendingChange", kChangeKinds);
  if (!kind) return fail(std::move(kind).error());
  PendingChange c;
  c.kind = static_cast<PendingChange::Kind>(*kind);
  if (c.kind != PendingChange::Kind::Connect) return c;
  RecordReader r(v, "struct variant PendingChange::Connect", json::Form::ObjectOnly);
  r.skip("kind");
  c.model = r.optional<std::string>("model");
  return r.result(std::move(c));
}

Result<Pending, json::Error> read_json(const Value& v, json::Tag<Pending>) {
  RecordReader r(v, "Pending");
  Pending p;
  p.id = r.defaulted<std::string>("id", "");
  p.tool = r.required<std::string>("tool");
  p.part = r.optional<std::string>("part");
  p.change = r.required<PendingChange>("change");
  p.since = r.required<std::uint64_t>("since");
  p.dir = r.optional<std::string>("dir");
  p.operation = r.optional<Operation>("operation");
  return r.result(std::move(p));
}

Result<PausedFile, json::Error> read_json(const Value& v, json::Tag<PausedFile>) {
  RecordReader r(v, "PausedFile");
  PausedFile f;
  f.path = r.required<std::string>("path");
  f.part = r.optional<std::string>("part");
  return r.result(std::move(f));
}

Result<Paused, json::Error> read_json(const Value& v, json::Tag<Paused>) {
  RecordReader r(v, "Paused");
  Paused p;
  p.tool = r.required<std::string>("tool");
  p.project = r.optional<std::string>("project");
  p.model = r.optional<std::string>("model");
  p.context = r.optional<std::uint32_t>("context");
  p.files = r.defaulted<std::vector<PausedFile>>("files", {});
  return r.result(std::move(p));
}

Result<Proc, json::Error> read_json(const Value& v, json::Tag<Proc>) {
  RecordReader r(v, "Proc");
  Proc p;
  p.pid = r.required<std::uint32_t>("pid");
  p.started = r.optional<std::uint64_t>("started");
  return r.result(std::move(p));
}

Result<Session, json::Error> read_json(const Value& v, json::Tag<Session>) {
  RecordReader r(v, "Session");
  Session s;
  s.app = r.required<std::string>("app");
  s.processes = r.required<std::vector<Proc>>("processes");
  return r.result(std::move(s));
}

// ---- Writing ------------------------------------------------------------------------------------

Result<std::string, json::Error> record_to_json(const Record& r) {
  Out o;
  o.w().begin_object();
  o.str("tool", r.tool).str("path", r.path).opt_str("original", r.original).str("written", r.written);
  o.w().member("prior", r.prior);
  o.w().key("keys").begin_array();
  for (const auto& k : r.keys) o.element("keys", k);
  o.w().end_array();
  o.opt_str("created_dir", r.created_dir);
  o.w().member("keys_only", r.keys_only).member("context", r.context);
  o.opt_str("chosen", r.chosen);
  o.w().end_object();
  return o.done();
}

Result<std::string, json::Error> prepared_to_json(const Prepared& p) {
  Out o;
  o.w().begin_object();
  o.str("file", p.file)
      .opt_str("before", p.before)
      .opt_str("after", p.after)
      .opt_str("record_before", p.record_before)
      .opt_str("record_after", p.record_after);
  o.w().end_object();
  return o.done();
}

Result<std::string, json::Error> snapshot_to_json(const Snapshot& s) {
  Out o;
  o.w().begin_object().key("before").begin_array();
  for (const auto& b : s.before) {
    o.w().begin_object();
    o.str("file", b.file).opt_str("text", b.text).str("record", b.record).opt_str("record_text", b.record_text);
    o.w().end_object();
  }
  o.w().end_array().end_object();
  return o.done();
}

Result<std::string, json::Error> pending_list_to_json(const std::vector<Pending>& list) {
  Out o;
  o.w().begin_array();
  for (const auto& p : list) write_pending(o, p);
  o.w().end_array();
  return o.done();
}

Result<std::string, json::Error> paused_list_to_json(const std::vector<Paused>& list) {
  Out o;
  o.w().begin_array();
  for (const auto& p : list) write_paused(o, p);
  o.w().end_array();
  return o.done();
}

Result<std::string, json::Error> sessions_to_json(const std::vector<Session>& list) {
  Out o;
  o.w().begin_array();
  for (const auto& s : list) {
    o.w().begin_object();
    o.str("app", s.app);
    o.w().key("processes").begin_array();
    for (const auto& p : s.processes) o.w().begin_object().member("pid", p.pid).member("started", p.started).end_object();
    o.w().end_array().end_object();
  }
  o.w().end_array();
  return o.done();
}

// ---- Names --------------------------------------------------------------------------------------

fs::path record_file_path(const fs::path& connect_dir, std::string_view app, const fs::path& config_path) {
  const std::string digest = sha256_hex(lossy_utf8(config_path.native()));
  std::string name(app);
  name += '-';
  name.append(digest, 0, 8);
  name += ".json";
  return connect_dir / name;
}

fs::path prepared_file_path(const fs::path& record_path) {
  fs::path p = record_path;
  p.replace_extension("prepared");
  return p;
}

fs::path change_file_path(const fs::path& connect_dir, std::string_view name) {
  return connect_dir / (std::string(name) + ".change");
}

std::optional<std::string_view> file_extension(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// ---- Holds --------------------------------------------------------------------------------------

std::uint64_t count_file_in_change(const fs::path& record_path, std::int64_t delta) {
  auto& held = held_records();
  auto it = held.find(record_path.native());
  std::uint64_t count = it == held.end() ? 0 : it->second;
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    count = count > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                   : count + up;
  } else {
    // The magnitude of the most negative delta still fits an unsigned value.
    const std::uint64_t down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    count = down >= count ? 0 : count - down;
  }
  if (count == 0) {
    if (it != held.end()) held.erase(it);
  } else if (it == held.end()) {
    held.emplace(record_path.native(), count);
  } else {
    it->second = count;
  }
  return count;
}

bool is_file_in_change(const fs::path& record_path) { return held_records().count(record_path.native()) > 0; }

// ---- The single-file journal --------------------------------------------------------------------

std::optional<std::string> read_text_if_readable(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Prepared> read_prepared_snapshot(const fs::path& record_path) {
  return read_connect_record<Prepared>(prepared_file_path(record_path));
}

Result<std::optional<Prepared>, CoreError> write_prepared_snapshot(const fs::path& record_path,
                                                                   const Prepared& prepared) {
  // Every change to an app's file begins here, so it is here that the temporaries of a change
  // to it cut short go, whichever path settles what that change left.
  sweep_app_file_temporaries(fs::path(prepared.file));
  std::optional<Prepared> previous;
  Prepared value = prepared;
  if (is_file_in_change(record_path)) {
    previous = read_prepared_snapshot(record_path);
    if (previous) {
      value.before = previous->before;
      value.record_before = previous->record_before;
    }
  }
  auto text = prepared_to_json(value);
  if (!text) return fail(CoreError::json(text.error().text()));
  auto written = write_connect_file(prepared_file_path(record_path), *text);
  if (!written) return fail(std::move(written).error());
  return previous;
}

void restore_prepared_snapshot(const fs::path& record_path, const std::optional<Prepared>& previous) {
  const fs::path file = prepared_file_path(record_path);
  if (previous) {
    if (auto text = prepared_to_json(*previous)) {
      (void)write_connect_file(file, *text);
      return;
    }
  }
  (void)remove_file_if_exists(file);
}

void settle_prepared_snapshot(const fs::path& record_path) {
  if (!is_file_in_change(record_path)) {
    (void)remove_file_if_exists(prepared_file_path(record_path));
    return;
  }
  auto stored = read_prepared_snapshot(record_path);
  if (!stored) return;
  auto record = read_file_if_exists(record_path);
  stored->record_after = record ? *record : std::nullopt;
  if (auto text = prepared_to_json(*stored)) (void)write_connect_file(prepared_file_path(record_path), *text);
}

std::optional<std::string> record_text_keys_only(const std::optional<std::string>& record_text) {
  if (!record_text) return std::nullopt;
  auto r = parse_connect_file<Record>(*record_text);
  if (!r) return std::nullopt;
  r->keys_only = true;
  auto text = record_to_json(*r);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// ---- Damaged files ------------------------------------------------------------------------------

namespace {

template <class T>
bool parses_as(const fs::path& path) {
  auto text = read_file_if_exists(path);
  const std::string content = text && *text ? std::move(**text) : std::string();
  return parse_connect_file<T>(content).has_value();
}

bool is_store_file(std::string_view name) {
  return std::find(std::begin(kStoreFiles), std::end(kStoreFiles), name) != std::end(kStoreFiles);
}

}  // namespace

bool is_unreadable_journal_file(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "paused.damaged" || name == "pending.damaged") return true;
  const auto ext = file_extension(name);
  if (!ext) return false;
  if (*ext == "prepared") return !parses_as<Prepared>(path);
  if (*ext == "change") return !parses_as<Snapshot>(path);
  if (*ext == "json" && !is_store_file(name)) return !parses_as<Record>(path);
  return false;
}

std::vector<fs::path> list_damaged_connect_files(const fs::path& connect_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    if (is_unreadable_journal_file(entry.path())) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view damaged_file_text(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "pending.damaged") return "the list of waiting app changes can't be read";
  const auto ext = file_extension(name);
  if (ext == "json") return "Vurn's record can't be read";
  if (ext == "change" || ext == "prepared") return "a change Vurn cut short can't be read";
  return "the list of apps to tick again when a model serves can't be read";
}

// ---- paused.json --------------------------------------------------------------------------------

std::vector<Paused> read_paused_apps(const fs::path& connect_dir) {
  const fs::path file = connect_dir / "paused.json";
  auto text = read_file_if_exists(file);
  if (!text || !*text) return {};
  auto list = parse_connect_file<std::vector<Paused>>(**text);
  if (list) return std::move(*list);
  if (rename_file(file, connect_dir / "paused.damaged")) {
    LOG_WARN(kTarget, "the list of apps to tick again when a model serves can't be read; it's kept",
             {"error", list.error().text()});
  }
  return {};
}

bool is_app_paused_everywhere(const fs::path& connect_dir, std::string_view app) {
  const auto list = read_paused_apps(connect_dir);
  return std::any_of(list.begin(), list.end(), [&](const Paused& p) { return p.tool == app && !p.project; });
}

void note_folder_unticked(UntickedFolders& list, const fs::path& connect_dir) {
  std::lock_guard lk(list.mu_);
  if (std::find(list.folders_.begin(), list.folders_.end(), connect_dir) == list.folders_.end()) {
    list.folders_.push_back(connect_dir);
  }
}

bool is_folder_unticked(const UntickedFolders& list, const fs::path& connect_dir) {
  std::lock_guard lk(list.mu_);
  return std::find(list.folders_.begin(), list.folders_.end(), connect_dir) != list.folders_.end();
}

Result<void, CoreError> write_paused_apps(const fs::path& connect_dir, const std::vector<Paused>& list) {
  const fs::path file = connect_dir / "paused.json";
  if (list.empty()) return remove_file_if_exists(file);
  auto text = paused_list_to_json(list);
  if (!text) return fail(CoreError::json(text.error().text()));
  return write_connect_file(file, *text);
}

}  // namespace vurn_core::connect
