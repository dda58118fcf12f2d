#pragma once

// The files of the connect folder (`connect` under `state`): their records, names and exact JSON
// forms, the texts kept beside them and the test for damaged ones. The single-file journal is
// prepared.hpp's, the change journal journal.hpp's and `paused.json` paused.hpp's.
//
// Every file is pretty JSON with a two-space indent and no final line break, written atomically;
// records, prepared files, change files, `pending.json` and `paused.json` are owner-only. On
// reading, unknown keys are ignored and a key given twice fails the whole file. Object keys are
// written in the order of the members below; "always" keys are written as null when absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/job.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/status/ipc/messages.hpp"

namespace vurn_core::connect {

using ChangeAction = status::ipc::ChangeAction;
using ChangeOrigin = status::ipc::ChangeOrigin;
using ChangeOutcome = status::ipc::ChangeOutcome;

// The record of one app configuration file (`<app>-<8 hex>.json`).
struct Record {
  std::string tool;
  std::string path;
  std::optional<std::string> original;  // none: the file did not exist before the first change
  std::string written;                  // the whole text the agent wrote last
  json::Value prior;                    // journal key -> value it had before (no entry: absent)
  std::vector<std::string> keys;        // journal keys ("a/b") the agent set
  std::optional<std::string> created_dir{};
  bool keys_only = false;
  std::optional<std::uint32_t> context;
  std::optional<std::string> chosen;

  friend bool operator==(const Record&, const Record&) = default;
};

// The single-file journal beside a record (`<record stem>.prepared`).
struct Prepared {
  std::string file;
  std::optional<std::string> before;
  std::optional<std::string> after;  // none: the change deletes the file
  std::optional<std::string> record_before;
  std::optional<std::string> record_after;  // none: the change deletes the record

  friend bool operator==(const Prepared&, const Prepared&) = default;
};

// One file of a multi-file change as it was before the change.
struct Before {
  std::string file;
  std::optional<std::string> text;
  std::string record;  // the path of the file's record
  std::optional<std::string> record_text;
  // The outermost folder above a file that did not exist before the change (the one its write
  // creates); an undo that leaves the file absent removes what is empty of it.
  std::optional<std::string> created_dir{};

  friend bool operator==(const Before&, const Before&) = default;
};

// The multi-file journal of one app change (`<name>.change`).
struct ChangeJournal {
  std::vector<Before> before;

  friend bool operator==(const ChangeJournal&, const ChangeJournal&) = default;
};

// The app change that left a waiting change.
struct Operation {
  std::string id;
  ChangeAction action = ChangeAction::Connect;
  ChangeOrigin from = ChangeOrigin::Desktop;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// What a waiting change is to do; stored with the tag "kind".
struct PendingChange {
  enum class Kind : std::uint8_t { Connect, Disconnect, Update };
  Kind kind = Kind::Disconnect;
  std::optional<std::string> model;  // Connect only; written always, null when none

  static PendingChange connect(std::optional<std::string> model) { return {Kind::Connect, std::move(model)}; }
  static PendingChange disconnect() { return {Kind::Disconnect, std::nullopt}; }
  static PendingChange update() { return {Kind::Update, std::nullopt}; }

  friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

// One waiting change in `pending.json`.
struct Pending {
  std::string id;  // nanoseconds since the epoch, "-", the process id
  std::string tool;
  std::optional<std::string> part;
  PendingChange change;
  std::uint64_t since = 0;  // Unix seconds when it began to wait
  std::optional<std::string> dir;
  std::optional<Operation> operation;

  friend bool operator==(const Pending&, const Pending&) = default;
};

struct PausedFile {
  std::string path;
  std::optional<std::string> part;

  friend bool operator==(const PausedFile&, const PausedFile&) = default;
};

// One app put back while no model serves or at the agent's shutdown (`paused.json`).
struct Paused {
  std::string tool;
  std::optional<std::string> project;
  std::optional<std::string> model;
  std::optional<std::uint32_t> context;
  std::vector<PausedFile> files;

  friend bool operator==(const Paused&, const Paused&) = default;
};

// An app's process noted for a session-only connection (`sessions.json`).
struct Proc {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> started;  // the process's start stamp; none when unknown

  friend bool operator==(const Proc&, const Proc&) = default;
};

struct Session {
  std::string app;
  std::vector<Proc> processes;

  friend bool operator==(const Session&, const Session&) = default;
};

// ---- Texts kept beside the records ---------------------------------------------------------------
//
// An app file's text of kKeptTextMinBytes or more (a record's `original` and `written`, a prepared
// file's `before` and `after`, a change file's `text`) is kept once, in a text file of the connect
// folder named by its SHA-256 ("<64 hex digits>.text", owner-only), and the file that holds it
// names it where the text would stand: {"sha256": "<64 hex digits>"}. The text file is written
// before the file naming it, so a cut between the two leaves a text nobody names, which the next
// change or recovery removes. A shorter text stays in the file as a string, as every text did
// before large ones were kept apart: files written that way read as they always did. Record texts
// inside journal files (`record_before`, `record_after`, `record_text`) always stay strings, so
// that every text a journal needs is named in the journal file itself.
inline constexpr std::size_t kKeptTextMinBytes = 16 * 1024;

// The digests of the texts one change keeps, each taken once: a text written to its text file and
// then named again (a record's `written` that becomes its journal's `after`) is not hashed again. A
// digest belongs to the bytes it was taken of, found by where they are, so the texts must stay
// alive and as they are while their digests are used: one change's own texts, held on its caller's
// stack and moved, never copied or edited, from one file's value to the next.
class TextDigests {
 public:
  // The digest of `text`: the one taken of these very bytes, else taken now.
  std::string digest_of(std::string_view text);
  // `copy` takes the digest `other` took of `text`, when it took one and the bytes are the same.
  void take_from(const TextDigests& other, std::string_view text, std::string_view copy);
  // The digest a reading of these very bytes from their kept text file checked (KeptDigests).
  void take_checked(std::string_view text, std::string digest);
  // The digest taken of these very bytes; none when none was (nothing is hashed).
  const std::string* known(std::string_view text) const;

 private:
  struct Taken {
    const char* data;
    std::size_t size;
    std::string digest;
  };
  std::vector<Taken> taken_;
};

// The text file of a digest: "<digest>.text" in the connect folder.
std::filesystem::path kept_text_path(const std::filesystem::path& connect_dir, std::string_view digest);
// Whether a name is a kept text's: 64 lower-case hexadecimal digits and ".text".
bool is_kept_text_name(std::string_view name) noexcept;

// Readers of the files that may name kept texts. Without a folder (`connect_dir` null) a named
// text is refused; with one it is read from its text file, which must hold exactly the text of
// its digest.
Result<Record, json::Error> read_json(const json::Value& v, json::Tag<Record>,
                                      const std::filesystem::path* connect_dir);
Result<Prepared, json::Error> read_json(const json::Value& v, json::Tag<Prepared>,
                                        const std::filesystem::path* connect_dir);
Result<Before, json::Error> read_json(const json::Value& v, json::Tag<Before>,
                                      const std::filesystem::path* connect_dir);
Result<ChangeJournal, json::Error> read_json(const json::Value& v, json::Tag<ChangeJournal>,
                                             const std::filesystem::path* connect_dir);
// The files that name no kept text read the same with a folder.
template <class T>
Result<T, json::Error> read_json(const json::Value& v, json::Tag<T>, const std::filesystem::path*) {
  return json::Decoder<T>::read(v);
}

Result<Record, json::Error> read_json(const json::Value& v, json::Tag<Record>);
Result<Prepared, json::Error> read_json(const json::Value& v, json::Tag<Prepared>);
Result<Before, json::Error> read_json(const json::Value& v, json::Tag<Before>);
Result<ChangeJournal, json::Error> read_json(const json::Value& v, json::Tag<ChangeJournal>);
Result<Operation, json::Error> read_json(const json::Value& v, json::Tag<Operation>);
Result<PendingChange, json::Error> read_json(const json::Value& v, json::Tag<PendingChange>);
Result<Pending, json::Error> read_json(const json::Value& v, json::Tag<Pending>);
Result<PausedFile, json::Error> read_json(const json::Value& v, json::Tag<PausedFile>);
Result<Paused, json::Error> read_json(const json::Value& v, json::Tag<Paused>);
Result<Proc, json::Error> read_json(const json::Value& v, json::Tag<Proc>);
Result<Session, json::Error> read_json(const json::Value& v, json::Tag<Session>);

// A file's text read as its record: surrounding white space allowed, anything else after the
// value refused.
template <class T>
Result<T, json::Error> parse_connect_file(std::string_view text) {
  return json::read_text<T>(text);
}
// The same for a file of `connect_dir`, reading the texts it names from their text files.
template <class T>
Result<T, json::Error> parse_connect_file(std::string_view text, const std::filesystem::path& connect_dir) {
  return json::read_text(text, [&](const json::Value& v) { return read_json(v, json::Tag<T>{}, &connect_dir); });
}

// A connect-folder file read as its record; none when it is missing, cannot be read or does not
// parse.
template <class T>
std::optional<T> read_connect_record(const std::filesystem::path& path);

// The digests that a record's reading checked of the texts it read from their kept text files
// (none for a text the record holds inside).
struct KeptDigests {
  std::optional<std::string> original;
  std::optional<std::string> written;
};
// A record file's text read as parse_connect_file<Record> reads it, with those digests. Without
// `written_text`, a kept `written` is checked a piece at a time and not held (it reads as an empty
// text): the caller reads it with read_kept_text_file when it needs it.
Result<Record, json::Error> parse_record_keeping_digests(std::string_view text,
                                                         const std::filesystem::path& connect_dir,
                                                         KeptDigests& digests, bool written_text = true);
// The text of a kept text file, checked against its digest as the readers of records check it.
Result<std::string, json::Error> read_kept_text_file(const std::filesystem::path& connect_dir,
                                                     const std::string& digest);

// Whether a record file's text reads as parse_connect_file<Record> reads it; the kept texts it
// names are checked a piece at a time, not held.
bool record_file_reads(std::string_view text, const std::filesystem::path& connect_dir);

// A record file's text read as parse_record_naming_original reads it, except that a kept `written`
// is checked a piece at a time and not held: each text it keeps apart reads as an empty text, and
// its digest comes out in `kept`.
Result<Record, json::Error> parse_record_naming_texts(std::string_view text,
                                                      const std::filesystem::path& connect_dir, KeptDigests& kept);

// A record file's text read as parse_connect_file<Record> reads it, except that a kept `original`
// is only checked to be the name of one: it reads as an empty text, and its digest comes out in
// `original_kept` (none when the record holds its earlier text inside, or none). For readers that
// never need the text before the first change, such as the list of connected apps: a large
// file's earlier text is then neither read nor hashed.
Result<Record, json::Error> parse_record_naming_original(std::string_view text,
                                                         const std::filesystem::path& connect_dir,
                                                         std::optional<std::string>& original_kept);
// read_connect_record<Record> in that way.
std::optional<Record> read_record_naming_original(const std::filesystem::path& path,
                                                  std::optional<std::string>& original_kept);

// The file texts. A text that is not valid UTF-8 (a path that is not) cannot be written: the
// writer's error names the member.
Result<std::string, json::Error> record_to_json(const Record& r);
Result<std::string, json::Error> prepared_to_json(const Prepared& p);
Result<std::string, json::Error> change_journal_to_json(const ChangeJournal& s);
// The same texts for a file of `connect_dir`: a text of kKeptTextMinBytes or more is written to
// its text file first (unless that holds it already) and named, by its digest in `digests` when
// one is given.
Result<std::string, CoreError> record_file_text(const std::filesystem::path& connect_dir, const Record& r,
                                                TextDigests* digests = nullptr);
Result<std::string, CoreError> prepared_file_text(const std::filesystem::path& connect_dir, const Prepared& p,
                                                  TextDigests* digests = nullptr);
Result<std::string, CoreError> change_journal_file_text(const std::filesystem::path& connect_dir,
                                                        const ChangeJournal& s, TextDigests* digests = nullptr);
// Whether the folder holds a kept text's file (one that can't be listed holds none).
bool holds_kept_texts(const std::filesystem::path& connect_dir);
// Removes the kept texts that no other file of the folder names (any run of 64 hexadecimal digits
// in a record, store, prepared or change file keeps the text of that name), under the caller's
// hold of the connect lock; nothing when a file cannot be read. Failures are ignored.
void remove_unnamed_texts(const ConnectLock& held, const std::filesystem::path& connect_dir);
// The stored prepared file `text` with `record_after` set, when it reads as a prepared file and
// holds its members in the order they are written: the texts it names stay in their files,
// neither read nor kept again. None otherwise, and for a `record_after` that is not UTF-8.
std::optional<std::string> prepared_text_with_record_after(std::string_view text,
                                                           const std::optional<std::string>& record_after);
Result<std::string, json::Error> pending_list_to_json(const std::vector<Pending>& list);
Result<std::string, json::Error> paused_list_to_json(const std::vector<Paused>& list);
Result<std::string, json::Error> sessions_to_json(const std::vector<Session>& list);

// ---- Names ----------------------------------------------------------------------------------

// The store files of the folder, which are never records.
inline constexpr std::string_view kStoreFiles[] = {"used.json", "paused.json", "pending.json", "sessions.json",
                                                   "invitations.json"};

// The record of an app's configuration file: "<app>-<first 8 hex digits of the SHA-256 of the
// path's text>.json" in the connect folder. The path is taken as given (its bytes as lossy
// UTF-8), never normalised: two spellings of one file give two records.
std::filesystem::path record_file_path(const std::filesystem::path& connect_dir, std::string_view app,
                                       const std::filesystem::path& config_path);
// The record's single-file journal: the record path with the extension "prepared".
std::filesystem::path prepared_file_path(const std::filesystem::path& record_path);
// A change's multi-file journal: "<name>.change" in the connect folder.
std::filesystem::path change_file_path(const std::filesystem::path& connect_dir, std::string_view name);

// The text after the last dot of a file name, when that dot is not the name's first character:
// ".prepared" has none, ".." and "x." an empty one.
std::optional<std::string_view> file_extension(std::string_view name) noexcept;

// ---- Damaged files ----------------------------------------------------------------------------

// Whether an entry of the connect folder is a journal or record file that can no longer be read
// as its record: `paused.damaged` and `pending.damaged` always, `pending.json` and `paused.json`
// when they do not parse as their lists (before anything set them aside); "prepared", "change"
// and record files (".json" but the store files) whose content does not parse.
bool is_unreadable_journal_file(const std::filesystem::path& path);
// The folder's entries that is_unreadable_journal_file selects, sorted by path; a folder that
// cannot be listed gives none.
std::vector<std::filesystem::path> list_damaged_connect_files(const std::filesystem::path& connect_dir);
// What a listed file is, for people: "Vurn's record can't be read" (".json"), "a change Vurn cut
// short can't be read" (".change", ".prepared"), "the list of waiting app changes can't be read"
// (`pending.damaged`, `pending.json`), else "the list of apps to tick again when a model serves can't be read".
std::string_view damaged_file_text(const std::filesystem::path& path);

// The record's app file, when the record file reads once the kept texts it names that the app
// file's text as it is now can stand in for (the same digest) are taken from that file: its only
// damage is such a copy, which mend_record_texts gives its bytes back. None otherwise.
std::optional<std::filesystem::path> record_mends_from_app_file(const std::filesystem::path& record_path);
// Gives each kept text a record file names its bytes back from the record's app file, where that
// file's text now has the text's digest and the kept copy doesn't; true when any was mended.
// Nothing for a record that doesn't read but for its kept texts.
bool mend_record_texts(const std::filesystem::path& record_path);
// mend_record_texts for every damaged record of the folder; true when any was mended.
bool mend_damaged_records(const std::filesystem::path& connect_dir);

// The whole file's text; none when it is missing or cannot be read.
std::optional<std::string> read_text_if_readable(const std::filesystem::path& path);

template <class T>
std::optional<T> read_connect_record(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  auto text = read_text_if_readable(path);
  if (!text) return std::nullopt;
  auto parsed = parse_connect_file<T>(*text, dir);
  if (!parsed) {
    // A reader without the connect lock may find a text gone that a change took out as it
    // replaced the file: the file read again names the texts that stand.
    auto again = read_text_if_readable(path);
    if (!again || *again == *text) return std::nullopt;
    parsed = parse_connect_file<T>(*again, dir);
    if (!parsed) return std::nullopt;
  }
  return std::optional<T>(std::move(*parsed));
}

}  // namespace vurn_core::connect
