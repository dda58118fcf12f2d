#pragma once

// A cycle of app changes for crash tests of the connect engine, and its checker. The cycle
// connects Codex with two files, connects it again with fewer settings, connects OpenCode into a
// folder that does not exist yet, commits a catalog prepared under another name, lets the user edit
// Codex's file, disconnects both apps (a keys-only and a whole-file undo), commits the catalog back
// and lets the user put their file back: the folder is then as it began, and the cycle starts over.
//
// A crash test runs changes in a child, ends it somewhere, runs the recovery and checks that the
// folder is in the state before or after the change that was running, with no journal or
// temporary left, and that disconnecting every app from there gives what a disconnect gives from
// that state. `tests/support/programs/connect_churn` runs the random-kill loop for longer by hand.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vurn_test::churn {

// Path below the folder -> content ("<folder>" for a folder).
using Snapshot = std::map<std::string, std::string>;

class Churn {
 public:
  // Everything lives under `root` (the app home and the connect folder), which is set up afresh.
  // With `large`, Codex's file has tables enough after the user's settings that the engine keeps
  // its texts beside the records instead of inside them.
  explicit Churn(std::filesystem::path root, bool large = false);

  const std::filesystem::path& connect_dir() const { return connect_; }
  const std::filesystem::path& home() const { return home_; }

  // How many changes one cycle has.
  static std::size_t cycle_length();
  // Puts the folder in its state at the start of a cycle.
  void reset() const;
  // Runs change `i` of the cycle (0 <= i < cycle_length()). False when a step failed.
  bool run_change(std::size_t i) const;

  // The app files, the connect folder's records, and anything else of ours that is left (journal
  // files, temporaries); files the simulated user leaves are not ours and left out.
  Snapshot snapshot() const;
  void restore(const Snapshot& s) const;
  // Disconnects every app that a record names; the snapshot afterwards.
  Snapshot disconnect_all() const;

  // The states at each change's start (index i) and after the last change (the same as index 0),
  // and what disconnecting every app gives from each: made once, by running a cycle here.
  struct Reference {
    std::vector<Snapshot> states;
    std::vector<Snapshot> disconnected;
  };
  Reference make_reference() const;

  // After a recovery, with change `i` the one that was running: which side the folder is on (i
  // before, i + 1 after), or none with the difference in `why`.
  std::optional<std::size_t> check(const Reference& ref, std::size_t i, std::string& why) const;

 private:
  std::filesystem::path root_, home_, connect_;
  std::string config_;
};

// The difference between two snapshots, for messages.
std::string diff(const Snapshot& want, const Snapshot& got);

// Runs the random-kill loop: `kills` times, a child runs the cycle from where the folder is, is
// killed after a random time of at most `max_delay_us`, and the recovery and the checks run here.
// Returns the failures' descriptions (empty when all passed).
std::vector<std::string> random_kills(const std::filesystem::path& root, std::size_t kills,
                                      std::uint32_t max_delay_us, std::uint32_t seed, bool large = false);

}  // namespace vurn_test::churn
