#include "core/connect/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/connect/files.hpp"
#include "core/connect/lock.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;
using json::RecordReader;
using json::Value;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

constexpr json::Words<ChangeAction, 3> kActions{{"connect", "disconnect", "change_model"}};
constexpr json::Words<ChangeOrigin, 2> kOrigins{{"desktop", "cli"}};
constexpr std::array<std::string_view, 3> kChangeKinds{"connect", "disconnect", "update"};

bool is_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_digest(std::string_view s) noexcept {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex_digit);
}

// The text file of a digest holds the text, unless it did already; gives the digest. A file of the
// digest's name and the text's size is taken as holding it: every reading checks the digest, so a
// damaged one is found there, never read as another text.
Result<std::string, CoreError> keep_text(const fs::path& connect_dir, std::string_view text) {
  std::string digest = sha256_hex(text);
  const fs::path file = kept_text_path(connect_dir, digest);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == text.size())
    return digest;
  if (auto written = write_connect_file(file, text); !written) return fail(std::move(written).error());
  return digest;
}

// The digest a kept text's object names.
Result<std::string, json::Error> kept_text_digest(const Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a string or a kept text"));
  RecordReader r(v, "KeptText", json::Form::ObjectOnly);
  auto digest = r.required<std::string>("sha256");
  if (auto e = r.finish()) return fail(std::move(*e));
  if (!is_digest(digest)) return fail(json::make_error("`sha256` isn't 64 lower-case hexadecimal digits"));
  return digest;
}

// An app file's text as a connect-folder file holds it: a string, or the name of its text file.
Result<std::string, json::Error> read_kept_text(const Value& v, const fs::path* connect_dir) {
  if (v.is_string()) return std::string(v.as_string());
  auto named = kept_text_digest(v);
  if (!named) return fail(std::move(named).error());
  const std::string& digest = *named;
  if (!connect_dir) return fail(json::make_error("a kept text can't be read here"));
  auto text = read_file_if_exists(kept_text_path(*connect_dir, digest));
  if (!text || !*text) return fail(json::make_error("the kept text " + digest + " is missing"));
  if (sha256_hex(**text) != digest) return fail(json::make_error("the kept text " + digest + " is damaged"));
  return std::move(**text);
}

auto kept_text_reader(const fs::path* connect_dir) {
  return [connect_dir](const Value& v) { return read_kept_text(v, connect_dir); };
}

// A pretty writer that refuses texts that are not UTF-8, naming the member they were for. Given
// a connect folder, it keeps large app file texts in their text files.
class Out {
 public:
  Out() : w_(text_, json::Style::Pretty) {}
  explicit Out(const fs::path& connect_dir) : w_(text_, json::Style::Pretty), dir_(&connect_dir) {}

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
  // An app file's text: kept apart when it is large and the writer has a folder.
  Out& text(std::string_view key, const std::optional<std::string>& s) {
    if (!s || !dir_ || s->size() < kKeptTextMinBytes) return opt_str(key, s);
    check(key, *s);
    if (error_ || io_error_) return *this;
    auto digest = keep_text(*dir_, *s);
    if (!digest) {
      io_error_ = std::move(digest).error();
      return *this;
    }
    w_.key(key).begin_object().member("sha256", *digest).end_object();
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
  Result<std::string, CoreError> done_in_folder() {
    if (error_) return fail(CoreError::json(error_->text()));
    if (io_error_) return fail(std::move(*io_error_));
    return std::move(text_);
  }

 private:
  std::string text_;
  json::Writer w_;
  const fs::path* dir_ = nullptr;
  std::optional<json::Error> error_;
  std::optional<CoreError> io_error_;
};

void write_record(Out& o, const Record& r) {
  o.w().begin_object();
  o.str("tool", r.tool).str("path", r.path).text("original", r.original).text("written", r.written);
  o.w().member("prior", r.prior);
  o.w().key("keys").begin_array();
  for (const auto& k : r.keys) o.element("keys", k);
  o.w().end_array();
  o.opt_str("created_dir", r.created_dir);
  o.w().member("keys_only", r.keys_only).member("context", r.context);
  o.opt_str("chosen", r.chosen);
  o.w().end_object();
}

void write_prepared(Out& o, const Prepared& p) {
  o.w().begin_object();
  o.str("file", p.file)
      .text("before", p.before)
      .text("after", p.after)
      .opt_str("record_before", p.record_before)
      .opt_str("record_after", p.record_after);
  o.w().end_object();
}

void write_snapshot(Out& o, const Snapshot& s) {
  o.w().begin_object().key("before").begin_array();
  for (const auto& b : s.before) {
    o.w().begin_object();
    o.str("file", b.file).text("text", b.text).str("record", b.record).opt_str("record_text", b.record_text);
    if (b.created_dir) o.str("created_dir", *b.created_dir);
    o.w().end_object();
  }
  o.w().end_array().end_object();
}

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

// This thread's holds: record path text -> count. Kept per thread, beside the connect lock's
// ownership by thread: a multi-file change runs on one thread inside one hold of the connect lock
// from its preparation to its finish or undo, and only that thread's single-file steps and
// recovery may see its records as held; no other thread can reach them while it holds the lock.
std::map<std::string, std::uint64_t>& held_records() {
  thread_local std::map<std::string, std::uint64_t> held;
  return held;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------------

namespace {

template <class OriginalReader>
Result<Record, json::Error> read_record(const Value& v, const OriginalReader& original,
                                        const fs::path* connect_dir) {
  RecordReader r(v, "Record");
  Record rec;
  rec.tool = r.required<std::string>("tool");
  rec.path = r.required<std::string>("path");
  rec.original = r.optional("original", original);
  rec.written = r.required("written", kept_text_reader(connect_dir));
  rec.prior = r.required("prior", json::read_plain);
  rec.keys = r.required<std::vector<std::string>>("keys");
  rec.created_dir = r.optional<std::string>("created_dir");
  rec.keys_only = r.defaulted<bool>("keys_only", false);
  rec.context = r.optional<std::uint32_t>("context");
  rec.chosen = r.optional<std::string>("chosen");
  return r.result(std::move(rec));
}

}  // namespace

Result<Record, json::Error> read_json(const Value& v, json::Tag<Record>, const fs::path* connect_dir) {
  return read_record(v, kept_text_reader(connect_dir), connect_dir);
}

Result<Record, json::Error> parse_record_naming_original(std::string_view text, const fs::path& connect_dir,
                                                         std::optional<std::string>& original_kept) {
  original_kept.reset();
  auto name_only = [&](const Value& v) -> Result<std::string, json::Error> {
    if (v.is_string()) return std::string(v.as_string());
    auto named = kept_text_digest(v);
    if (!named) return fail(std::move(named).error());
    original_kept = std::move(*named);
    return std::string();
  };
  return json::read_text(text, [&](const Value& v) { return read_record(v, name_only, &connect_dir); });
}

std::optional<Record> read_record_naming_original(const fs::path& path,
                                                  std::optional<std::string>& original_kept) {
  const fs::path dir = path.parent_path();
  auto text = read_text_if_readable(path);
  if (!text) return std::nullopt;
  auto parsed = parse_record_naming_original(*text, dir, original_kept);
  if (!parsed) {
    // As read_connect_record: a text gone while a change replaced the file is named no more.
    auto again = read_text_if_readable(path);
    if (!again || *again == *text) return std::nullopt;
    parsed = parse_record_naming_original(*again, dir, original_kept);
    if (!parsed) return std::nullopt;
  }
  return std::optional<Record>(std::move(*parsed));
}

namespace {

template <class TextReader>
Result<Prepared, json::Error> read_prepared(const Value& v, const TextReader& text) {
  RecordReader r(v, "Prepared");
  Prepared p;
  p.file = r.required<std::string>("file");
  p.before = r.optional("before", text);
  p.after = r.optional("after", text);
  p.record_before = r.optional<std::string>("record_before");
  p.record_after = r.optional<std::string>("record_after");
  return r.result(std::move(p));
}

}  // namespace

Result<Prepared, json::Error> read_json(const Value& v, json::Tag<Prepared>, const fs::path* connect_dir) {
  return read_prepared(v, kept_text_reader(connect_dir));
}

Result<Before, json::Error> read_json(const Value& v, json::Tag<Before>, const fs::path* connect_dir) {
  RecordReader r(v, "Before");
  Before b;
  b.file = r.required<std::string>("file");
  b.text = r.optional("text", kept_text_reader(connect_dir));
  b.record = r.required<std::string>("record");
  b.record_text = r.optional<std::string>("record_text");
  b.created_dir = r.optional<std::string>("created_dir");
  return r.result(std::move(b));
}

Result<Snapshot, json::Error> read_json(const Value& v, json::Tag<Snapshot>, const fs::path* connect_dir) {
  RecordReader r(v, "Snapshot");
  Snapshot s;
  s.before = r.required("before", json::list_of([connect_dir](const Value& b) {
                          return read_json(b, json::Tag<Before>{}, connect_dir);
                        }));
  return r.result(std::move(s));
}

Result<Record, json::Error> read_json(const Value& v, json::Tag<Record> t) { return read_json(v, t, nullptr); }
Result<Prepared, json::Error> read_json(const Value& v, json::Tag<Prepared> t) { return read_json(v, t, nullptr); }
Result<Before, json::Error> read_json(const Value& v, json::Tag<Before> t) { return read_json(v, t, nullptr); }
Result<Snapshot, json::Error> read_json(const Value& v, json::Tag<Snapshot> t) { return read_json(v, t, nullptr); }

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
  write_record(o, r);
  return o.done();
}

Result<std::string, json::Error> prepared_to_json(const Prepared& p) {
  Out o;
  write_prepared(o, p);
  return o.done();
}

Result<std::string, json::Error> snapshot_to_json(const Snapshot& s) {
  Out o;
  write_snapshot(o, s);
  return o.done();
}

Result<std::string, CoreError> record_file_text(const fs::path& connect_dir, const Record& r) {
  Out o(connect_dir);
  write_record(o, r);
  return o.done_in_folder();
}

Result<std::string, CoreError> prepared_file_text(const fs::path& connect_dir, const Prepared& p) {
  Out o(connect_dir);
  write_prepared(o, p);
  return o.done_in_folder();
}

Result<std::string, CoreError> snapshot_file_text(const fs::path& connect_dir, const Snapshot& s) {
  Out o(connect_dir);
  write_snapshot(o, s);
  return o.done_in_folder();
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

fs::path kept_text_path(const fs::path& connect_dir, std::string_view digest) {
  return connect_dir / (std::string(digest) + ".text");
}

bool is_kept_text_name(std::string_view name) noexcept {
  return name.size() == 69 && name.substr(64) == ".text" && is_digest(name.substr(0, 64));
}

namespace {

bool holds_kept_texts(const fs::path& connect_dir) {
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_kept_text_name(it->path().filename().native())) return true;
  return false;
}

}  // namespace

void remove_unnamed_texts(const JobContext& job, const fs::path& connect_dir) {
  // A folder without kept texts (every file of small texts) is left as it is, lock file and all.
  if (!holds_kept_texts(connect_dir)) return;
  ConnectLock lock(job, connect_dir);
  if (!lock) return;
  std::vector<fs::path> texts;
  std::vector<fs::path> namers;
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (is_kept_text_name(name)) {
      texts.push_back(it->path());
      continue;
    }
    const auto ext = file_extension(name);
    if (ext && (*ext == "json" || *ext == "prepared" || *ext == "change")) namers.push_back(it->path());
  }
  if (ec || texts.empty()) return;
  std::set<std::string, std::less<>> named;
  for (const auto& file : namers) {
    auto text = read_file_if_exists(file);
    if (!text) return;  // what it names is unknown: every text stays
    if (!*text) continue;
    const std::string& t = **text;
    for (std::size_t i = 0; i < t.size();) {
      if (!is_hex_digit(t[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < t.size() && is_hex_digit(t[end])) ++end;
      if (end - i == 64) named.insert(t.substr(i, 64));
      i = end;
    }
  }
  for (const auto& text : texts) {
    if (!named.count(text.filename().native().substr(0, 64))) (void)remove_file_if_exists(text);
  }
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
  if (is_file_in_change(record_path)) previous = read_prepared_snapshot(record_path);
  // A copy only where the change's first journal supplies the side before it: the texts may be
  // large.
  std::optional<Prepared> merged;
  if (previous)
    merged =
        Prepared{prepared.file, previous->before, prepared.after, previous->record_before, prepared.record_after};
  auto text = prepared_file_text(record_path.parent_path(), merged ? *merged : prepared);
  if (!text) return fail(std::move(text).error());
  auto written = write_connect_file(prepared_file_path(record_path), *text);
  if (!written) return fail(std::move(written).error());
  return previous;
}

void restore_prepared_snapshot(const fs::path& record_path, const std::optional<Prepared>& previous) {
  const fs::path file = prepared_file_path(record_path);
  if (previous) {
    if (auto text = prepared_file_text(record_path.parent_path(), *previous)) {
      (void)write_connect_file(file, *text);
      return;
    }
  }
  (void)remove_file_if_exists(file);
}

namespace {

// The stored journal `text` with `record_after` set, when the journal reads as one and holds its
// members in the order they are written: the texts it names stay in their files, neither read
// nor kept again. None otherwise.
std::optional<std::string> with_record_after(std::string_view text,
                                             const std::optional<std::string>& record_after) {
  auto stored = json::parse(text);
  if (!stored || !stored->is_object()) return std::nullopt;
  // Only the form of a named text is looked at here; a string stands for itself.
  auto form_only = [](const Value& v) -> Result<std::string, json::Error> {
    if (v.is_string()) return std::string();
    auto named = kept_text_digest(v);
    if (!named) return fail(std::move(named).error());
    return std::string();
  };
  if (!read_prepared(*stored, form_only)) return std::nullopt;
  constexpr std::array<std::string_view, 5> kOrder{"file", "before", "after", "record_before", "record_after"};
  const auto members = stored->members();
  if (members.size() != kOrder.size()) return std::nullopt;
  for (std::size_t i = 0; i < kOrder.size(); ++i)
    if (members[i].key() != kOrder[i]) return std::nullopt;
  if (record_after && !status::ipc::is_valid_utf8(*record_after)) return std::nullopt;
  stored->set("record_after", record_after ? Value(*record_after) : Value());
  return json::write_pretty(*stored);
}

}  // namespace

void settle_prepared_snapshot(const fs::path& record_path) {
  const fs::path file = prepared_file_path(record_path);
  if (!is_file_in_change(record_path)) {
    (void)remove_file_if_exists(file);
    return;
  }
  auto record = read_file_if_exists(record_path);
  std::optional<std::string> record_after = record ? std::move(*record) : std::nullopt;
  auto text = read_file_if_exists(file);
  if (!text || !*text) return;
  if (auto patched = with_record_after(**text, record_after)) {
    (void)write_connect_file(file, *patched);
    return;
  }
  auto stored = parse_connect_file<Prepared>(**text, record_path.parent_path());
  if (!stored) return;
  stored->record_after = std::move(record_after);
  if (auto rewritten = prepared_file_text(record_path.parent_path(), *stored))
    (void)write_connect_file(file, *rewritten);
}

std::optional<std::string> record_text_keys_only(const fs::path& connect_dir,
                                                 const std::optional<std::string>& record_text) {
  if (!record_text) return std::nullopt;
  auto r = parse_connect_file<Record>(*record_text, connect_dir);
  if (!r) return std::nullopt;
  r->keys_only = true;
  auto text = record_file_text(connect_dir, *r);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// ---- Damaged files ------------------------------------------------------------------------------

namespace {

template <class T>
bool parses_as(const fs::path& path) {
  auto text = read_file_if_exists(path);
  const std::string content = text && *text ? std::move(**text) : std::string();
  return parse_connect_file<T>(content, path.parent_path()).has_value();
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
