#include "core/connect/apply.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/connect/apps.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/files.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

const Value* lookup(const Value& root, const std::vector<std::string>& path) {
  const Value* v = &root;
  for (const auto& key : path) {
    if (!v->is_object()) return nullptr;
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// The edits as the documents take them, in order.
std::vector<toml::PathValue> path_values(const std::vector<KeyEdit>& edits) {
  std::vector<toml::PathValue> out;
  out.reserve(edits.size());
  for (const auto& e : edits) out.push_back({e.key, &e.value});
  return out;
}

// The key back to what it held before the agent set it: its prior value, or gone.
Result<void, CoreError> put_key_back(ConfigDoc& doc, const std::string& key, const Value& prior) {
  const auto path = key_path_of(key);
  if (const Value* was = prior.is_object() ? prior.find(key) : nullptr) return doc.set(path, *was);
  doc.remove(path);
  return {};
}

// What is wrong with a record, without a line and column: they would be the record's, where a
// damaged text it keeps apart is not.
CoreError damaged_record(const fs::path& record_path, const fs::path& config_path, const json::Error& error) {
  return CoreError::app_change("config_unreadable",
                               "Vurn's record of " + display_path(config_path) + " is damaged (" + error.message +
                                   "), so Vurn leaves the file as it is and keeps the record (" +
                                   display_path(record_path) + ") for recovery");
}

// The record; without `written_text` a kept `written` is only checked (see
// parse_record_keeping_digests).
Result<std::optional<Record>, CoreError> read_record(const fs::path& record_path, const fs::path& config_path,
                                                     std::optional<std::string>& text, KeptDigests& kept,
                                                     bool written_text = true) {
  auto read = read_file_if_exists(record_path);
  if (!read) return fail(std::move(read).error());
  text = std::move(*read);
  if (!text) return std::optional<Record>();
  auto parsed = parse_record_keeping_digests(*text, record_path.parent_path(), kept, written_text);
  if (!parsed) return fail(damaged_record(record_path, config_path, parsed.error()));
  return std::optional<Record>(std::move(*parsed));
}

// The app's file as it was before a change: its text, or gone with the folders the change made.
Result<void, CoreError> put_file_back(const fs::path& path, const std::optional<std::string>& before,
                                      const std::optional<std::string>& created_dir) {
  if (before) return write_app_config_file(path, *before, Expect::nothing());
  return remove_app_config_file(path, created_dir);
}

// What a document holds at journal keys (none: nothing there).
using KeyValues = std::map<std::string, std::optional<Value>, std::less<>>;

KeyValues values_at(const ConfigDoc& doc, const std::vector<std::string>& keys) {
  KeyValues out;
  for (const auto& k : keys) out.emplace(k, doc.value_at(key_path_of(k)));
  return out;
}

// The same of a text; nothing at any key when the text is none or cannot be read.
KeyValues values_of(const std::optional<std::string>& text, const fs::path& path,
                    const std::vector<std::string>& keys) {
  auto doc = parse_config_doc(text ? std::optional<std::string_view>(*text) : std::nullopt, path);
  if (doc) return values_at(*doc, keys);
  KeyValues out;
  for (const auto& k : keys) out.emplace(k, std::nullopt);
  return out;
}

// A file that no longer parses can't have the agent's settings taken out: the refusal says what
// the person can do instead (a connect's own refusal points at `--print`, which a disconnect has
// not).
CoreError unreadable_for_undo(const fs::path& path, const Record& record) {
  std::string keys;
  for (const auto& k : record.keys) {
    std::string dotted = k;
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    keys += (keys.empty() ? "" : ", ") + dotted;
  }
  const char* kind = is_toml_path(path) ? "valid TOML" : "plain JSON";
  return CoreError::app_change("config_unreadable",
                               display_path(path) + " isn't " + kind +
                                   " now, so Vurn leaves it as it is; fix the file and disconnect again, or take "
                                   "these settings out yourself: " +
                                   keys);
}

}  // namespace

std::string journal_key(const std::vector<std::string>& key) {
  std::string out;
  for (const auto& k : key) {
    if (!out.empty()) out += '/';
    out += k;
  }
  return out;
}

std::vector<std::string> key_path_of(std::string_view journal_key) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = journal_key.find('/', start);
    out.emplace_back(journal_key.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::vector<std::string> always_restored_keys(std::string_view app) {
  const AppDescriptor* d = descriptor_for_app(app);
  return d ? d->own_keys : std::vector<std::string>{};
}

Result<ConfigDoc, CoreError> doc_with_settings(std::optional<std::string_view> text, const fs::path& path,
                                               const std::vector<KeyEdit>& edits,
                                               std::optional<std::string_view> schema) {
  auto doc = parse_config_doc(text, path, schema);
  if (!doc) return fail(std::move(doc).error());
  if (auto set = doc->set_all(path_values(edits)); !set) return fail(std::move(set).error());
  return doc;
}

Result<std::string, CoreError> render_app_config(const std::vector<KeyEdit>& edits, const fs::path& path,
                                                 std::optional<std::string_view> schema) {
  auto doc = doc_with_settings(std::nullopt, path, edits, schema);
  if (!doc) return fail(std::move(doc).error());
  return render_config_doc(*doc);
}

bool config_holds_entries(const fs::path& path, const std::vector<KeyEdit>& edits) {
  auto text = read_file_if_exists(path);
  if (!text || !*text) return false;
  auto value = config_doc_value(**text, path);
  if (!value) return false;
  return std::all_of(edits.begin(), edits.end(), [&](const KeyEdit& e) {
    const Value* held = lookup(*value, e.key);
    if (e.value.is_null()) return held == nullptr || held->is_null();
    return held != nullptr && *held == e.value;
  });
}

namespace {

// The file's text: the one the change read when the file stands as it was then, else read now.
// The change's text is looked at while the document is made, and then lent by the change to be
// kept (its bytes, and so its digest, where they were) until this step ends, however it ends: a
// large file is held once by the change and once as the document, never copied.
class FileText {
 public:
  FileText(const fs::path& path, PreparedChange* prepared)
      : known_(prepared ? prepared->unchanged_entry(path) : nullptr), prepared_(prepared) {}
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (lent_) prepared_->give_back_text(*known_, std::move(own_));
  }
  // Reads the file, unless the change's text stands for it.
  Result<void, CoreError> read(const fs::path& path) {
    if (known_) return {};
    auto read = read_file_if_exists(path);
    if (!read) return fail(std::move(read).error());
    own_ = std::move(*read);
    return {};
  }
  const std::optional<std::string>& text() const { return known_ && !lent_ ? known_->text : own_; }
  // The text to keep, held here while the step lasts; the caller may move it away only to put it
  // back before this ends. `digests` takes the digest the change took of it.
  std::optional<std::string>& take(TextDigests& digests) {
    if (known_ && !lent_) {
      own_ = prepared_->lend_text(*known_);
      lent_ = true;
      if (own_) digests.take_from(prepared_->digests(), *own_, *own_);
    }
    return own_;
  }

 private:
  const Before* known_ = nullptr;
  PreparedChange* prepared_ = nullptr;
  std::optional<std::string> own_;
  bool lent_ = false;
};

// A text held at `place` for a scope: swapped there now, and back however the scope is left.
class HeldThere {
 public:
  HeldThere(std::optional<std::string>& place, std::optional<std::string>& text) : place_(place), text_(text) {
    place_.swap(text_);
  }
  HeldThere(const HeldThere&) = delete;
  HeldThere& operator=(const HeldThere&) = delete;
  ~HeldThere() { place_.swap(text_); }

 private:
  std::optional<std::string>& place_;
  std::optional<std::string>& text_;
};

// The record's file text; a first record's original is the text before, `before`, while it is made.
Result<std::string, CoreError> record_file_text_with(const fs::path& connect_dir, Record& record,
                                                     std::optional<std::string>& before, bool first,
                                                     TextDigests& digests) {
  if (first) record.original.swap(before);
  auto text = record_file_text(connect_dir, record, &digests);
  if (first) before.swap(record.original);
  return text;
}

// apply_app_config_change under the hold of the connect lock its caller owns.
Result<void, CoreError> apply_change_held(const ConnectLock& held, const fs::path& connect_dir,
                                          std::string_view app, const fs::path& path,
                                          const std::vector<KeyEdit>& edits,
                                          const std::optional<std::string>& chosen,
                                          std::optional<std::uint32_t> context,
                                          std::optional<std::string_view> schema, PreparedChange* prepared) {
  // The texts the record keeps apart are the journal's too: each is hashed once (or never again).
  TextDigests digests;
  FileText read(path, prepared);
  if (auto r = read.read(path); !r) return fail(std::move(r).error());
  const std::optional<std::string>& found = read.text();
  const auto content_view = found ? std::optional<std::string_view>(*found) : std::nullopt;
  // The file is read into a document once: the values it holds now are taken from it at the keys
  // this change touches, and then the edits go into it. A large file is neither read again nor
  // turned into a value as a whole.
  auto parsed = parse_config_doc(content_view, path, schema);
  if (!parsed) return fail(std::move(parsed).error());
  std::optional<ConfigDoc> doc(std::move(*parsed));

  const fs::path record_path = record_file_path(connect_dir, app, path);
  std::optional<std::string> old_record_text;
  KeptDigests kept;
  auto stored = read_record(record_path, path, old_record_text, kept);
  if (!stored) return fail(std::move(stored).error());

  std::vector<std::string> keys;
  for (const auto& e : edits) keys.push_back(journal_key(e.key));
  auto is_new_key = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) == keys.end(); };
  std::vector<std::string> asked = keys;
  if (*stored)
    for (const auto& k : (*stored)->keys)
      if (is_new_key(k)) asked.push_back(k);
  // A schema only fills a new JSON document: the file's own content is the one without it.
  KeyValues current;
  if (schema && doc->kind() == ConfigDoc::Kind::Json) {
    auto plain = parse_config_doc(content_view, path);
    if (!plain) return fail(std::move(plain).error());
    current = values_at(*plain, asked);
  } else {
    current = values_at(*doc, asked);
  }
  if (auto set = doc->set_all(path_values(edits)); !set) return fail(std::move(set).error());

  if (*stored) {
    // The keys the last change set and this one drops go back, unless somebody changed them since.
    const KeyValues written =
        found && *found == (*stored)->written ? current : values_of((*stored)->written, path, asked);
    for (const auto& k : (*stored)->keys) {
      if (!is_new_key(k)) continue;
      if (current.at(k) != written.at(k)) continue;
      if (auto back = put_key_back(*doc, k, (*stored)->prior); !back) return fail(std::move(back).error());
    }
  }
  std::string text = render_config_doc(std::move(*doc));
  doc.reset();  // its model is no longer needed while the record is made
  std::optional<std::string>& content = read.take(digests);

  Record record;
  if (!*stored) {
    record.tool = std::string(app);
    record.path = path.string();
    record.prior = Value::object();
    for (const auto& e : edits) {
      const std::string k = journal_key(e.key);
      if (const auto& was = current.at(k)) record.prior.set(k, *was);
    }
    const auto created = outermost_missing_folder(path);
    if (created) record.created_dir = created->string();
    record.chosen = chosen;
  } else {
    record = std::move(**stored);
    if (content && *content != record.written) record.keys_only = true;
    if (!record.prior.is_object()) record.prior = Value::object();
    for (const auto& e : edits) {
      const std::string k = journal_key(e.key);
      if (std::find(record.keys.begin(), record.keys.end(), k) != record.keys.end()) continue;
      if (const auto& was = current.at(k)) record.prior.set(k, *was);
    }
    Value kept = Value::object();
    for (const auto& m : record.prior.members()) {
      if (!is_new_key(std::string(m.key()))) kept.set(m.key(), m.value);
    }
    record.prior = std::move(kept);
    if (chosen) record.chosen = chosen;
  }
  record.keys = keys;
  record.written = std::move(text);
  record.context = context;
  auto record_text = record_file_text_with(connect_dir, record, content, !*stored, digests);
  if (!record_text) return fail(std::move(record_text).error());
  // The file's texts move on into the journal, their bytes where they were (the record's file text
  // holds what it needs of them), the text before only until this step ends.
  Prepared journal{path.string(), std::nullopt, std::move(record.written), std::move(old_record_text),
                   *record_text};
  const HeldThere before_held(journal.before, content);
  const std::optional<std::string>& before = journal.before;
  const std::string& after = *journal.after;

  auto previous = write_prepared_file(record_path, journal, &digests);
  if (!previous) return fail(std::move(previous).error());

  if (auto written = write_app_config_file(path, after, Expect::as_read(before)); !written) {
    auto back = read_file_if_exists(path);
    if (!back || *back != after) {
      restore_prepared_file(record_path, *previous);
      return fail(std::move(written).error());
    }
    LOG_WARN(kTarget, "config replaced, but not confirmed saved to disk", {"file", path},
             {"error", written.error()});
  }
  if (auto saved = write_connect_file(record_path, *record_text); !saved) {
    if (put_file_back(path, before, record.created_dir)) restore_prepared_file(record_path, *previous);
    return fail(std::move(saved).error());
  }
  settle_prepared_file(record_path);
  remove_unnamed_texts(held, connect_dir);
  return {};
}

// undo_app_records under the hold of the connect lock its caller owns.
Result<UndoOutcome, CoreError> undo_records_held(const ConnectLock& held, const fs::path& connect_dir,
                                                 std::string_view app, const fs::path& path,
                                                 PreparedChange* prepared) {
  const fs::path record_path = record_file_path(connect_dir, app, path);
  std::optional<std::string> record_text;
  KeptDigests kept;
  // What the agent wrote, when kept apart, is read only if the file's text can't be told to be it
  // by the digest the change took of that text.
  auto stored = read_record(record_path, path, record_text, kept, false);
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return UndoOutcome::NoRecord;
  Record& record = **stored;
  // The digests the record's reading checked name its texts in the journal too: the file that
  // holds what the agent wrote, and the text it had before, are not hashed again. The texts stay
  // where they are (or move on) until the journal is written.
  TextDigests digests;
  if (kept.original && record.original) digests.take_checked(*record.original, std::move(*kept.original));
  FileText read(path, prepared);
  if (auto r = read.read(path); !r) return fail(std::move(r).error());
  std::optional<std::string>& content = read.take(digests);
  const std::string* content_digest = content ? digests.known(*content) : nullptr;
  const bool written_by_digest =
      !record.keys_only && kept.written && content_digest && *content_digest == *kept.written;
  if (kept.written && !written_by_digest) {
    auto text = read_kept_text_file(connect_dir, *kept.written);
    if (!text) return fail(damaged_record(record_path, path, text.error()));
    record.written = std::move(*text);
    digests.take_checked(record.written, std::move(*kept.written));
  }

  std::optional<std::string> after;  // none: the file goes
  UndoOutcome outcome;
  if (!content || written_by_digest || (!record.keys_only && *content == record.written)) {
    if (content) digests.take_from(digests, record.written, *content);
    outcome = record.original ? UndoOutcome::TextRestored : UndoOutcome::FileRemoved;
    after = std::move(record.original);
  } else {
    auto doc = parse_config_doc(*content, path);
    if (!doc) return fail(unreadable_for_undo(path, record));
    const KeyValues current = values_at(*doc, record.keys);
    const KeyValues written = values_of(record.written, path, record.keys);
    const auto always = always_restored_keys(app);
    for (const auto& k : record.keys) {
      const bool forced = std::find(always.begin(), always.end(), k) != always.end();
      if (!forced && current.at(k) != written.at(k)) continue;
      if (auto back = put_key_back(*doc, k, record.prior); !back) return fail(std::move(back).error());
    }
    after = render_config_doc(*doc);
    outcome = UndoOutcome::KeysRestored;
    if (!record.original && doc->holds_nothing()) {
      after.reset();
      outcome = UndoOutcome::FileRemoved;
    }
  }

  // The texts move on into the journal, and are read from there (the text before only until this
  // step ends).
  Prepared journal{path.string(), std::nullopt, std::move(after), std::move(record_text), std::nullopt};
  const HeldThere before_held(journal.before, content);
  auto previous = write_prepared_file(record_path, journal, &digests);
  if (!previous) return fail(std::move(previous).error());
  Result<void, CoreError> done;
  if (!journal.after) {
    done = remove_app_config_file(path, record.created_dir);
  } else {
    done = write_app_config_file(path, *journal.after, Expect::as_read(journal.before));
  }
  if (!done) {
    auto back = read_file_if_exists(path);
    const bool went_through = journal.after ? (back && *back == journal.after) : !(back && *back);
    if (!went_through) {
      restore_prepared_file(record_path, *previous);
      return fail(std::move(done).error());
    }
    LOG_WARN(kTarget, "config put back, but not confirmed saved to disk", {"file", path}, {"error", done.error()});
  }
  if (auto removed = remove_file_if_exists(record_path); !removed) return fail(std::move(removed).error());
  settle_prepared_file(record_path);
  remove_unnamed_texts(held, connect_dir);
  return outcome;
}

}  // namespace

Result<void, CoreError> apply_app_config_change(const JobContext& job, const fs::path& connect_dir,
                                                std::string_view app, const fs::path& path,
                                                const std::vector<KeyEdit>& edits,
                                                const std::optional<std::string>& chosen,
                                                std::optional<std::uint32_t> context,
                                                std::optional<std::string_view> schema, PreparedChange* prepared) {
  return under_connect_lock(job, connect_dir, [&](const JobContext& held) {
    return apply_change_held(*held.lock, connect_dir, app, path, edits, chosen, context, schema, prepared);
  });
}

Result<UndoOutcome, CoreError> undo_app_records(const JobContext& job, const fs::path& connect_dir,
                                                std::string_view app, const fs::path& path,
                                                PreparedChange* prepared) {
  return under_connect_lock(job, connect_dir, [&](const JobContext& held) {
    return undo_records_held(*held.lock, connect_dir, app, path, prepared);
  });
}

}  // namespace vurn_core::connect
