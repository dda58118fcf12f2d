// The connect folder's files and the User-Agent recognition: every reader on arbitrary bytes, and
// whatever a reader accepts is written and read back as the same record. The first byte picks the
// file. The files that may name texts kept beside them are read in a folder of their own too, where
// a large text is written to its text file and named.
#include <filesystem>

#include "core/connect/records.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "fuzz/fuzz.hpp"

namespace {

namespace cn = vurn_core::connect;

// A writer that may refuse: a record a reader accepted always has a written form.
template <class F>
auto must(F write) {
  return [write](const auto& record) {
    auto text = write(record);
    if (!text) vurn_fuzz::fault("an accepted record cannot be written", text.error().text());
    return std::move(*text);
  };
}

template <class T>
auto reader() {
  return [](std::string_view t) { return cn::parse_connect_file<T>(t); };
}

// A folder for the texts kept apart, made once for the run.
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = vurn_fuzz::own_temp_folder("fuzz-connect-files-");
  return dir;
}

template <class T>
auto reader_in() {
  return [](std::string_view t) { return cn::parse_connect_file<T>(t, folder()); };
}

template <class T, class F>
auto writer_in(F write) {
  return must([write](const T& record) { return write(folder(), record); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = vurn_fuzz::text(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0: vurn_fuzz::round_trip(input, reader<cn::Record>(), must(cn::record_to_json)); break;
    case 1: vurn_fuzz::round_trip(input, reader<cn::Prepared>(), must(cn::prepared_to_json)); break;
    case 2: vurn_fuzz::round_trip(input, reader<cn::ChangeJournal>(), must(cn::change_journal_to_json)); break;
    case 3:
      vurn_fuzz::round_trip(input, reader<std::vector<cn::Pending>>(), must(cn::pending_list_to_json));
      break;
    case 4: vurn_fuzz::round_trip(input, reader<std::vector<cn::Paused>>(), must(cn::paused_list_to_json)); break;
    case 5: vurn_fuzz::round_trip(input, reader<std::vector<cn::Session>>(), must(cn::sessions_to_json)); break;
    case 6: vurn_fuzz::round_trip(input, cn::parse_used_apps, cn::used_apps_text); break;
    case 7: vurn_fuzz::round_trip(input, reader<cn::Invitations>(), cn::invitations_text); break;
    case 9: {
      vurn_fuzz::round_trip(input, reader_in<cn::Record>(),
                            writer_in<cn::Record>([](const auto& dir, const cn::Record& r) {
                              return cn::record_file_text(dir, r);
                            }));
      // The reading that keeps the digests it checked reads every record as the plain one does.
      cn::KeptDigests digests;
      const auto kept = cn::parse_record_keeping_digests(input, folder(), digests);
      const auto plain = cn::parse_connect_file<cn::Record>(input, folder());
      if (kept.has_value() != plain.has_value() || (kept && !(*kept == *plain)))
        vurn_fuzz::fault("the record read with its digests differs from the plain reading", input);
      break;
    }
    case 10:
      vurn_fuzz::round_trip(input, reader_in<cn::Prepared>(),
                            writer_in<cn::Prepared>([](const auto& dir, const cn::Prepared& p) {
                              return cn::prepared_file_text(dir, p);
                            }));
      break;
    case 11:
      vurn_fuzz::round_trip(input, reader_in<cn::ChangeJournal>(),
                            writer_in<cn::ChangeJournal>([](const auto& dir, const cn::ChangeJournal& j) {
                              return cn::change_journal_file_text(dir, j);
                            }));
      break;
    default: {
      const auto key = cn::app_from_user_agent(input);
      if (key && key->empty()) vurn_fuzz::fault("an empty usage key", input);
      break;
    }
  }
  return 0;
}
