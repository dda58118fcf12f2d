// The connect folder's files as text: each record's field list, read and written in its order,
// the app texts kept apart in text files, the names of the files and the mend of a record whose
// kept text went wrong (which files are damaged: damaged_files.cpp).

#include "core/connect/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include "core/connect/files.hpp"
#include "core/connect/lock.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/host.hpp"
#include "core/json/fields.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;
using json::RecordReader;
using json::Value;

namespace {

constexpr json::Words<ChangeAction, 3> kActions{{"connect", "disconnect", "change_model"}};
constexpr json::Words<ChangeOrigin, 2> kOrigins{{"desktop", "cli"}};
constexpr json::Words<PendingChange::Kind, 3> kChangeKinds{{"connect", "disconnect", "update"}};

bool is_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_digest(std::string_view s) noexcept {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex_digit);
}

// The text file of a digest holds the text, unless it did already; gives the digest. A file of the
// digest's name and the text's size is taken as holding it: every reading checks the digest (but
// a reading again under the hold of the connect lock that checked it, of the file as it stood
// then), so a damaged one is found there, never read as another text.
Result<std::string, CoreError> keep_text(const fs::path& connect_dir, std::string_view text,
                                         TextDigests* digests) {
  std::string digest = digests ? digests->digest_of(text) : sha256_hex(text);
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
  const fs::path file = kept_text_path(*connect_dir, digest);
  const auto stamp = file_stamp(file);
  auto text = read_file_if_exists(file);
  if (!text || !*text) return fail(json::make_error("the kept text " + digest + " is missing"));
  // A text file that stood the same before and after the read holds what was read; one this hold
  // of the connect lock found whole and that stands as it did then holds its text still.
  const bool stood = stamp && file_stamp(file) == stamp;
  if (stood && kept_text_checked(file, *stamp)) return std::move(**text);
  if (sha256_hex(**text) != digest) return fail(json::make_error("the kept text " + digest + " is damaged"));
  if (stood) note_kept_text_checked(file, *stamp);
  return std::move(**text);
}

// An app file's text as a connect-folder file holds it (a string, or the name of its text file),
// read with the texts of the folder, or refused without one. The writer keeps such a text of
// kKeptTextMinBytes or more in its text file when it writes for a folder.
struct AppText {
  const fs::path* connect_dir = nullptr;

  Result<std::string, json::Error> operator()(const Value& v) const { return read_kept_text(v, connect_dir); }
};

// Only whether a value has the form of an app text: a string, or the name of a text file.
struct AppTextForm {
  Result<std::string, json::Error> operator()(const Value& v) const {
    if (v.is_string()) return std::string();
    auto named = kept_text_digest(v);
    if (!named) return fail(std::move(named).error());
    return std::string();
  }
};

// ---- The field lists ----------------------------------------------------------------------------
//
// One list per record, read and written in its order. `text` reads an app file's texts; the
// record texts inside the journal files are plain strings.

template <class Original, class Text>
constexpr auto record_fields(Original original, Text text) {
  return [original, text](auto& f, auto& r) {
    f.required("tool", r.tool);
    f.required("path", r.path);
    f.nullable("original", r.original, original);
    f.required("written", r.written, text);
    f.required("prior", r.prior, json::read_plain);
    f.required("keys", r.keys);
    f.nullable("created_dir", r.created_dir);
    f.defaulted("keys_only", r.keys_only, false);
    f.nullable("context", r.context);
    f.nullable("chosen", r.chosen);
  };
}

template <class Text>
constexpr auto prepared_fields(Text text) {
  return [text](auto& f, auto& p) {
    f.required("file", p.file);
    f.nullable("before", p.before, text);
    f.nullable("after", p.after, text);
    f.nullable("record_before", p.record_before);
    f.nullable("record_after", p.record_after);
  };
}

constexpr auto before_fields(AppText text) {
  return [text](auto& f, auto& b) {
    f.required("file", b.file);
    f.nullable("text", b.text, text);
    f.required("record", b.record);
    f.nullable("record_text", b.record_text);
    f.omittable("created_dir", b.created_dir);
  };
}

Result<Before, json::Error> read_before(const Value& v, const fs::path* connect_dir) {
  return json::read_fields<Before>(v, "Before", before_fields(AppText{connect_dir}));
}

auto change_journal_fields(const fs::path* connect_dir) {
  auto before = json::list_of([connect_dir](const Value& b) { return read_before(b, connect_dir); });
  return [before](auto& f, auto& s) { f.required("before", s.before, before); };
}

// `paused.json`: a list of Paused.
constexpr auto kPausedFields = [](auto& f, auto& p) {
  f.required("tool", p.tool);
  f.omittable("project", p.project);
  f.omittable("model", p.model);
  f.omittable("context", p.context);
  f.omittable("files", p.files);
};

constexpr auto kPausedFileFields = [](auto& f, auto& p) {
  f.required("path", p.path);
  f.omittable("part", p.part);
};

// `sessions.json`: a list of Session.
constexpr auto kProcFields = [](auto& f, auto& p) {
  f.required("pid", p.pid);
  f.nullable("started", p.started);
};

constexpr auto kSessionFields = [](auto& f, auto& s) {
  f.required("app", s.app);
  f.required("processes", s.processes);
};

// `pending.json`: a list of Pending, each with its change and the operation that left it. The
// change is tagged by "kind"; a connect's member after the tag is its model.
constexpr auto kConnectChangeFields = [](auto& f, auto& c) { f.nullable("model", c.model); };

constexpr auto kOperationFields = [](auto& f, auto& op) {
  f.required("id", op.id);
  f.required("action", op.action, kActions);
  f.required("from", op.from, kOrigins);
};

// The change as it is written; read, its tag goes through json::read_tag.
constexpr auto kPendingChangeFields = [](auto& f, auto& c) {
  f.required("kind", c.kind, kChangeKinds);
  if (c.kind == PendingChange::Kind::Connect) kConnectChangeFields(f, c);
};

constexpr auto kPendingFields = [](auto& f, auto& p) {
  f.defaulted("id", p.id, "");
  f.required("tool", p.tool);
  f.omittable("part", p.part);
  f.required("change", p.change);
  f.required("since", p.since);
  f.omittable("dir", p.dir);
  f.omittable("operation", p.operation);
};

// The lists the writer writes a record with; the writer tells an app text by its codec's type.
constexpr auto fields_of(json::Tag<Record>) { return record_fields(AppText{}, AppText{}); }
constexpr auto fields_of(json::Tag<Prepared>) { return prepared_fields(AppText{}); }
constexpr auto fields_of(json::Tag<Before>) { return before_fields(AppText{}); }
auto fields_of(json::Tag<ChangeJournal>) { return change_journal_fields(nullptr); }
constexpr auto fields_of(json::Tag<Operation>) { return kOperationFields; }
constexpr auto fields_of(json::Tag<PendingChange>) { return kPendingChangeFields; }
constexpr auto fields_of(json::Tag<Pending>) { return kPendingFields; }
constexpr auto fields_of(json::Tag<PausedFile>) { return kPausedFileFields; }
constexpr auto fields_of(json::Tag<Paused>) { return kPausedFields; }
constexpr auto fields_of(json::Tag<Proc>) { return kProcFields; }
constexpr auto fields_of(json::Tag<Session>) { return kSessionFields; }

template <class T>
concept ListedRecord = requires {
  fields_of(json::Tag<T>{});
};

template <class T>
inline constexpr bool is_list = false;
template <class T>
inline constexpr bool is_list<std::vector<T>> = true;

// Writes the connect folder's files from their field lists, pretty, as json::write_fields would
// (the same fields left out, by json::omittable_value), and adds two things: a text that is not
// valid UTF-8 is refused, naming the member it was for, and given a folder an app file's text (an
// AppText field) of kKeptTextMinBytes or more goes to its text file, named where the text would
// stand.
class CheckedFileWriter {
 public:
  explicit CheckedFileWriter(const fs::path* connect_dir = nullptr, TextDigests* digests = nullptr)
      : w_(text_, json::Style::Pretty), dir_(connect_dir), digests_(digests) {}

  template <class T>
  void record(const T& r) {
    w_.begin_object();
    fields_of(json::Tag<T>{})(*this, r);
    w_.end_object();
  }
  template <class T>
  void records(const std::vector<T>& list) {
    w_.begin_array();
    for (const auto& r : list) record(r);
    w_.end_array();
  }

  // The field visitor (json/fields.hpp).
  template <class T, class... Codec>
  void required(std::string_view key, const T& field, const Codec&... codec) {
    put(key, field, codec...);
  }
  template <class T, class... Codec>
  void nullable(std::string_view key, const std::optional<T>& field, const Codec&... codec) {
    if (field) {
      put(key, *field, codec...);
    } else {
      w_.key(key).null();
    }
  }
  template <class T>
  void omittable(std::string_view key, const T& field) {
    if (const auto* value = json::omittable_value(field)) put(key, *value);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T& field, D&&) {
    put(key, field);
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
  template <class T, class Codec>
  void put(std::string_view key, const T& field, const Codec& codec) {
    if constexpr (std::is_base_of_v<AppText, Codec>) {
      app_text(key, field);
    } else if constexpr (requires { codec.name(field); }) {
      w_.member(key, codec.name(field));
    } else {
      put(key, field);  // a reader only (json::read_plain, json::list_of): written as it is
    }
  }
  template <class T>
  void put(std::string_view key, const T& field) {
    if constexpr (std::is_same_v<T, std::string> || ListedRecord<T>) {
      w_.key(key);
      element(key, field);
    } else if constexpr (is_list<T>) {
      w_.key(key).begin_array();
      for (const auto& e : field) element(key, e);
      w_.end_array();
    } else {
      w_.member(key, field);
    }
  }
  template <class T>
  void element(std::string_view key, const T& e) {
    if constexpr (ListedRecord<T>) {
      record(e);
    } else {
      check(key, e);
      w_.value(e);
    }
  }
  void app_text(std::string_view key, const std::string& s) {
    check(key, s);
    if (!dir_ || s.size() < kKeptTextMinBytes) {
      w_.member(key, s);
      return;
    }
    if (error_ || io_error_) return;
    auto digest = keep_text(*dir_, s, digests_);
    if (!digest) {
      io_error_ = std::move(digest).error();
      return;
    }
    w_.key(key).begin_object().member("sha256", *digest).end_object();
  }
  void check(std::string_view key, std::string_view s) {
    if (!error_ && !status::ipc::is_valid_utf8(s)) {
      error_ = json::make_error("the text of `" + std::string(key) + "` is not valid UTF-8");
    }
  }

  std::string text_;
  json::Writer w_;
  const fs::path* dir_ = nullptr;
  TextDigests* digests_ = nullptr;
  std::optional<json::Error> error_;
  std::optional<CoreError> io_error_;
};

template <class T>
Result<std::string, json::Error> file_text(const T& value) {
  CheckedFileWriter out;
  if constexpr (is_list<T>) {
    out.records(value);
  } else {
    out.record(value);
  }
  return out.done();
}

template <class T>
Result<std::string, CoreError> file_text_in(const fs::path& connect_dir, const T& record,
                                            TextDigests* digests = nullptr) {
  CheckedFileWriter out(&connect_dir, digests);
  out.record(record);
  return out.done_in_folder();
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------------

Result<Record, json::Error> read_json(const Value& v, json::Tag<Record>, const fs::path* connect_dir) {
  return json::read_fields<Record>(v, "Record", record_fields(AppText{connect_dir}, AppText{connect_dir}));
}

namespace {
bool kept_text_whole(const fs::path& connect_dir, const std::string& digest);
}  // namespace

Result<Record, json::Error> parse_record_keeping_digests(std::string_view text, const fs::path& connect_dir,
                                                         KeptDigests& digests, bool written_text) {
  digests = {};
  auto noting = [&](std::optional<std::string>& digest, bool whole) {
    return [&connect_dir, &digest, whole](const Value& v) -> Result<std::string, json::Error> {
      if (!whole && !v.is_string()) {
        auto named = kept_text_digest(v);
        if (!named) return fail(std::move(named).error());
        if (!kept_text_whole(connect_dir, *named)) {
          // Said as read_kept_text says it.
          std::error_code ec;
          const bool there = fs::exists(kept_text_path(connect_dir, *named), ec);
          return fail(json::make_error("the kept text " + *named + (there ? " is damaged" : " is missing")));
        }
        digest = std::move(*named);
        return std::string();
      }
      auto read = read_kept_text(v, &connect_dir);
      if (read && !v.is_string())
        if (auto named = kept_text_digest(v)) digest = std::move(*named);
      return read;
    };
  };
  const auto fields = record_fields(noting(digests.original, true), noting(digests.written, written_text));
  return json::read_text(text, [&](const Value& v) { return json::read_fields<Record>(v, "Record", fields); });
}

Result<std::string, json::Error> read_kept_text_file(const fs::path& connect_dir, const std::string& digest) {
  Value named = Value::object();
  named.set("sha256", Value(digest));
  return read_kept_text(named, &connect_dir);
}

namespace {

// Whether the kept text of `digest` is whole (its file holds text of that digest), as
// read_kept_text finds it, though read a piece at a time: a large text is checked without being
// held. A text found whole is noted for this hold of the connect lock as read_kept_text notes it.
bool kept_text_whole(const fs::path& connect_dir, const std::string& digest) {
  const fs::path file = kept_text_path(connect_dir, digest);
  const auto stamp = file_stamp(file);
  if (stamp && kept_text_checked(file, *stamp)) return true;
  Sha256 hasher;
  const bool read = read_file_in_pieces(file, [&](std::string_view piece) {
    hasher.update(piece);
    return true;
  });
  if (!read) return false;
  const bool stood = stamp && file_stamp(file) == stamp;
  if (hasher.finish_hex() != digest) return false;
  if (stood) note_kept_text_checked(file, *stamp);
  return true;
}

}  // namespace

bool record_file_reads(std::string_view text, const fs::path& connect_dir) {
  auto check = [&](const Value& v) -> Result<std::string, json::Error> {
    if (v.is_string()) return std::string();
    auto named = kept_text_digest(v);
    if (!named) return fail(std::move(named).error());
    if (!kept_text_whole(connect_dir, *named))
      return fail(json::make_error("the kept text " + *named + " is damaged"));
    return std::string();
  };
  return json::read_text(
             text,
             [&](const Value& v) { return json::read_fields<Record>(v, "Record", record_fields(check, check)); })
      .has_value();
}

Result<Record, json::Error> parse_record_naming_texts(std::string_view text, const fs::path& connect_dir,
                                                      KeptDigests& kept) {
  kept = {};
  // The text before the first change is only named, as parse_record_naming_original names it.
  auto naming = [&](std::optional<std::string>& digest, bool checked) {
    return [&connect_dir, &digest, checked](const Value& v) -> Result<std::string, json::Error> {
      if (v.is_string()) return std::string(v.as_string());
      auto named = kept_text_digest(v);
      if (!named) return fail(std::move(named).error());
      if (checked && !kept_text_whole(connect_dir, *named))
        return fail(json::make_error("the kept text " + *named + " is damaged"));
      digest = std::move(*named);
      return std::string();
    };
  };
  const auto fields = record_fields(naming(kept.original, false), naming(kept.written, true));
  return json::read_text(text, [&](const Value& v) { return json::read_fields<Record>(v, "Record", fields); });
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
  const auto fields = record_fields(name_only, AppText{&connect_dir});
  return json::read_text(text, [&](const Value& v) { return json::read_fields<Record>(v, "Record", fields); });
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

Result<Prepared, json::Error> read_json(const Value& v, json::Tag<Prepared>, const fs::path* connect_dir) {
  return json::read_fields<Prepared>(v, "Prepared", prepared_fields(AppText{connect_dir}));
}

Result<Before, json::Error> read_json(const Value& v, json::Tag<Before>, const fs::path* connect_dir) {
  return read_before(v, connect_dir);
}

Result<ChangeJournal, json::Error> read_json(const Value& v, json::Tag<ChangeJournal>,
                                             const fs::path* connect_dir) {
  return json::read_fields<ChangeJournal>(v, "Snapshot", change_journal_fields(connect_dir));
}

Result<Record, json::Error> read_json(const Value& v, json::Tag<Record> t) { return read_json(v, t, nullptr); }
Result<Prepared, json::Error> read_json(const Value& v, json::Tag<Prepared> t) { return read_json(v, t, nullptr); }
Result<Before, json::Error> read_json(const Value& v, json::Tag<Before> t) { return read_json(v, t, nullptr); }
Result<ChangeJournal, json::Error> read_json(const Value& v, json::Tag<ChangeJournal> t) {
  return read_json(v, t, nullptr);
}

Result<Operation, json::Error> read_json(const Value& v, json::Tag<Operation>) {
  return json::read_fields<Operation>(v, "Operation", kOperationFields);
}

Result<PendingChange, json::Error> read_json(const Value& v, json::Tag<PendingChange>) {
  auto kind = json::read_tag(v, "internally tagged enum PendingChange", kChangeKinds.names);
  if (!kind) return fail(std::move(kind).error());
  PendingChange c;
  c.kind = static_cast<PendingChange::Kind>(*kind);
  if (c.kind != PendingChange::Kind::Connect) return c;
  RecordReader r(v, "struct variant PendingChange::Connect", json::Form::ObjectOnly);
  r.skip("kind");
  json::FieldReader f(r);
  kConnectChangeFields(f, c);
  return r.result(std::move(c));
}

Result<Pending, json::Error> read_json(const Value& v, json::Tag<Pending>) {
  return json::read_fields<Pending>(v, "Pending", kPendingFields);
}

Result<PausedFile, json::Error> read_json(const Value& v, json::Tag<PausedFile>) {
  return json::read_fields<PausedFile>(v, "PausedFile", kPausedFileFields);
}

Result<Paused, json::Error> read_json(const Value& v, json::Tag<Paused>) {
  return json::read_fields<Paused>(v, "Paused", kPausedFields);
}

Result<Proc, json::Error> read_json(const Value& v, json::Tag<Proc>) {
  return json::read_fields<Proc>(v, "Proc", kProcFields);
}

Result<Session, json::Error> read_json(const Value& v, json::Tag<Session>) {
  return json::read_fields<Session>(v, "Session", kSessionFields);
}

// ---- Writing ------------------------------------------------------------------------------------

Result<std::string, json::Error> record_to_json(const Record& r) { return file_text(r); }
Result<std::string, json::Error> prepared_to_json(const Prepared& p) { return file_text(p); }
Result<std::string, json::Error> change_journal_to_json(const ChangeJournal& s) { return file_text(s); }

Result<std::string, CoreError> record_file_text(const fs::path& connect_dir, const Record& r,
                                                TextDigests* digests) {
  return file_text_in(connect_dir, r, digests);
}
Result<std::string, CoreError> prepared_file_text(const fs::path& connect_dir, const Prepared& p,
                                                  TextDigests* digests) {
  return file_text_in(connect_dir, p, digests);
}
Result<std::string, CoreError> change_journal_file_text(const fs::path& connect_dir, const ChangeJournal& s,
                                                        TextDigests* digests) {
  return file_text_in(connect_dir, s, digests);
}

Result<std::string, json::Error> pending_list_to_json(const std::vector<Pending>& list) { return file_text(list); }
Result<std::string, json::Error> paused_list_to_json(const std::vector<Paused>& list) { return file_text(list); }
Result<std::string, json::Error> sessions_to_json(const std::vector<Session>& list) { return file_text(list); }

std::optional<std::string> prepared_text_with_record_after(std::string_view text,
                                                           const std::optional<std::string>& record_after) {
  auto stored = json::parse(text);
  if (!stored || !stored->is_object()) return std::nullopt;
  // Only the form of a named text is looked at here; a string stands for itself.
  if (!json::read_fields<Prepared>(*stored, "Prepared", prepared_fields(AppTextForm{}))) return std::nullopt;
  constexpr std::array<std::string_view, 5> kOrder{"file", "before", "after", "record_before", "record_after"};
  const auto members = stored->members();
  if (members.size() != kOrder.size()) return std::nullopt;
  for (std::size_t i = 0; i < kOrder.size(); ++i)
    if (members[i].key() != kOrder[i]) return std::nullopt;
  if (record_after && !status::ipc::is_valid_utf8(*record_after)) return std::nullopt;
  stored->set("record_after", record_after ? Value(*record_after) : Value());
  return json::write_pretty(*stored);
}

// ---- Digests -------------------------------------------------------------------------------------

std::string TextDigests::digest_of(std::string_view text) {
  for (const auto& t : taken_)
    if (t.data == text.data() && t.size == text.size()) return t.digest;
  std::string digest = sha256_hex(text);
  taken_.push_back(Taken{text.data(), text.size(), digest});
  return digest;
}

void TextDigests::take_from(const TextDigests& other, std::string_view text, std::string_view copy) {
  if (copy != text) return;
  for (const auto& t : other.taken_) {
    if (t.data != text.data() || t.size != text.size()) continue;
    std::string digest = t.digest;  // before the list grows: `other` may be this one
    taken_.push_back(Taken{copy.data(), copy.size(), std::move(digest)});
    return;
  }
}

void TextDigests::take_checked(std::string_view text, std::string digest) {
  taken_.push_back(Taken{text.data(), text.size(), std::move(digest)});
}

const std::string* TextDigests::known(std::string_view text) const {
  for (const auto& t : taken_)
    if (t.data == text.data() && t.size == text.size()) return &t.digest;
  return nullptr;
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

bool holds_kept_texts(const fs::path& connect_dir) {
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_kept_text_name(it->path().filename().native())) return true;
  return false;
}

void remove_unnamed_texts(const ConnectLock& /*held*/, const fs::path& connect_dir) {
  // A folder without kept texts (every file of small texts) is left as it is.
  if (!holds_kept_texts(connect_dir)) return;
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

// ---- Mending damaged records -----------------------------------------------------------------

namespace {

// An app text read as AppText reads it, except that the kept text of `digest` is `text` itself.
struct AppTextStandIn {
  const fs::path* connect_dir;
  std::string digest;
  std::string_view text;

  Result<std::string, json::Error> operator()(const Value& v) const {
    if (!v.is_string()) {
      if (auto named = kept_text_digest(v); named && *named == digest) return std::string(text);
    }
    return read_kept_text(v, connect_dir);
  }
};

// A record file's text, the app file it names and that file's text now, when the record reads but
// for its kept texts and the app file is there.
struct RecordAndAppFile {
  std::string record_text;
  fs::path app_path;
  std::string app_text;
};

std::optional<RecordAndAppFile> record_and_app_file(const fs::path& record_path) {
  auto record_text = read_text_if_readable(record_path);
  if (!record_text) return std::nullopt;
  auto form = json::read_text(*record_text, [](const Value& v) {
    return json::read_fields<Record>(v, "Record", record_fields(AppTextForm{}, AppTextForm{}));
  });
  if (!form) return std::nullopt;
  auto app_text = read_text_if_readable(form->path);
  if (!app_text) return std::nullopt;
  return RecordAndAppFile{std::move(*record_text), form->path, std::move(*app_text)};
}

}  // namespace

std::optional<fs::path> record_mends_from_app_file(const fs::path& record_path) {
  auto found = record_and_app_file(record_path);
  if (!found) return std::nullopt;
  const fs::path dir = record_path.parent_path();
  const AppTextStandIn stand_in{&dir, sha256_hex(found->app_text), found->app_text};
  const bool reads = json::read_text(found->record_text, [&](const Value& v) {
                       return json::read_fields<Record>(v, "Record", record_fields(stand_in, stand_in));
                     }).has_value();
  if (!reads) return std::nullopt;
  return found->app_path;
}

bool mend_record_texts(const fs::path& record_path) {
  auto found = record_and_app_file(record_path);
  if (!found) return false;
  const std::string digest = sha256_hex(found->app_text);
  // Only a copy the record names, and only one whose bytes went wrong: a kept text is named by its
  // digest, so the app file's text is what it must hold.
  if (found->record_text.find(digest) == std::string::npos) return false;
  const fs::path kept = kept_text_path(record_path.parent_path(), digest);
  auto held = read_text_if_readable(kept);
  if (held && sha256_hex(*held) == digest) return false;
  return write_connect_file(kept, found->app_text).has_value();
}

}  // namespace vurn_core::connect
