/*
 * Runs a fixed cycle of app configuration changes and judges the folder after a kill. A reference
 * run first records the folder's content around each change and what disconnecting gives from
 * there. The kill loop then forks a child that runs changes and reports each one's index through a
 * pipe before starting it. Once the child is dead, the parent recovers the folder, compares it
 * with the reference and lets the next child go on from the state it found.
 */
#include "tests/support/connect_churn.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "core/connect/apply.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/atomic.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_test::churn {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
using vurn_core::json::Value;

namespace {

// Change 4 looks for "never" with its quotes, so that value has to stay in this text.
constexpr const char* kConfig = "# the user's settings\nmodel = \"gpt-5\"\napproval_policy = \"never\"\n\n"
                                "[history]\npersistence = \"none\"\n";
// Change 7 commits this text again after change 3 replaced it, which helps the cycle end where it
// began.
constexpr const char* kCatalog = "[]\n";
// A kill between the write and the rename leaves this file behind, so snapshots skip it by name.
constexpr const char* kUserFile = "config.toml.user";  // the simulated user's own temporary

// A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

cn::KeyEdit edit(std::vector<std::string> key, Value v) { return cn::KeyEdit{std::move(key), std::move(v)}; }

// The user rewrites a file the way editors do: a file of their own, renamed over it.
void user_writes(const fs::path& file, const std::string& text) {
  // The temporary is in the target's own folder, so the rename stays on one file system and a kill
  // leaves either the old or the new text, never a part.
  const fs::path mine = file.parent_path() / kUserFile;
  put(mine, text);
  fs::rename(mine, file);
}

}  // namespace

// Whatever is under root is erased here, since the constructor ends in reset().
Churn::Churn(fs::path root, bool large)
    : root_(std::move(root)), home_(root_ / "home"), connect_(root_ / "state" / "connect"), config_(kConfig) {
  // The current size serves as a unique table name, as the text grows with each round: kConfig is
  // 96 bytes, so the first table is p96 and the next p145.
  while (large && config_.size() < 2 * cn::kKeptTextMinBytes) {
    const std::string n = std::to_string(config_.size());
    config_.append("\n[profiles.p").append(n).append("]  # project ").append(n);
    config_.append("\nmodel = \"model-").append(n).append("\"\n");
  }
  reset();
}

// Must match the cases of run_change, 0 to 8; an index past them makes run_change return false.
std::size_t Churn::cycle_length() { return 9; }

// The opencode folder is left out on purpose, so change 2 has to create it.
void Churn::reset() const {
  std::error_code ec;
  fs::remove_all(root_, ec);
  put(home_ / ".codex" / "config.toml", config_);
  put(home_ / ".codex" / "catalog.json", kCatalog);
  fs::create_directories(home_ / ".config");
  fs::create_directories(connect_);
}

bool Churn::run_change(std::size_t i) const {
  const fs::path config = home_ / ".codex" / "config.toml";
  const fs::path models = home_ / ".codex" / "tessaryn-models.json";
  const fs::path catalog = home_ / ".codex" / "catalog.json";
  const fs::path opencode = home_ / ".config" / "opencode" / "opencode.json";
  // A change of several files: journalled first, finished when every step went through.
  auto several = [&](const std::vector<fs::path>& files, auto&& steps) {
    auto change = cn::prepare_app_change({}, connect_, "codex", "codex", files);
    if (!change) return false;
    // A failed step rolls the prepared change back before false is returned.
    if (!steps()) {
      cn::undo_prepared_change(*change);
      return false;
    }
    cn::finish_prepared_change(*change);
    return true;
  };
  // Used in both directions: change 3 writes a new catalog and change 7 the original one.
  auto commit = [&](const std::string& text) {
    return several({catalog}, [&] {
      return static_cast<bool>(cn::write_config_file_locked({}, connect_, "codex", catalog, text));
    });
  };
  switch (i) {
    case 0:
      // The models file does not exist before this change, which is why change 5 expects its undo
      // to remove it. The && skips the second file when the first one fails.
      return several({config, models}, [&] {
        return cn::apply_app_config_change(
                   {}, connect_, "codex", config,
                   {edit({"model"}, "local-a"), edit({"model_provider"}, "tessaryn"),
                    edit({"model_providers", "tessaryn", "name"}, "Tessaryn Vurn"),
                    edit({"model_providers", "tessaryn", "base_url"}, "http://127.0.0.1:8100/v1")},
                   "local-a", 32768) &&
               cn::apply_app_config_change(
                   {}, connect_, "codex", models,
                   {edit({"models"}, Value::array({Value::object({{"slug", "local-a"}})}))}, std::nullopt,
                   std::nullopt);
      });
    case 1:
      return static_cast<bool>(cn::apply_app_config_change(
          {}, connect_, "codex", config, {edit({"model"}, "local-b"), edit({"model_provider"}, "tessaryn")},
          "local-b", std::nullopt));
    case 2:
      return static_cast<bool>(cn::apply_app_config_change(
          {}, connect_, "opencode", opencode,
          {edit({"provider", "tessaryn", "name"}, "Tessaryn Vurn"), edit({"model"}, "tessaryn/local-b")},
          "local-b", std::nullopt, "https://opencode.ai/config.json"));
    case 3: return commit("[\n  {\n    \"slug\": \"local-b\"\n  }\n]\n");
    // The user's edit falls between connecting and disconnecting, so the undo in change 5 must
    // work on a file that has changed since. The 7 is the length of "never" with its quotes.
    case 4: {
      std::string text = slurp(config);
      const auto at = text.find("\"never\"");
      if (at == std::string::npos) return false;
      text.replace(at, 7, "\"on-request\"");
      user_writes(config, text);
      return true;
    }
    case 5:
      // Both undos run even if the first one fails. Codex's config existed before, so its keys are
      // restored, while the models file was created by change 0 and goes.
      return several({config, models}, [&] {
        auto a = cn::undo_app_records({}, connect_, "codex", config);
        auto b = cn::undo_app_records({}, connect_, "codex", models);
        return a && *a == cn::UndoOutcome::KeysRestored && b && *b == cn::UndoOutcome::FileRemoved;
      });
    case 6: {
      auto undone = cn::undo_app_records({}, connect_, "opencode", opencode);
      return undone && *undone == cn::UndoOutcome::FileRemoved;
    }
    case 7: return commit(kCatalog);
    // Takes back the edit of change 4 by writing the whole starting text, including the extra
    // tables of a large config.
    case 8: user_writes(config, config_); return true;
    default: return false;
  }
}

Snapshot Churn::snapshot() const {
  Snapshot s;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // Whether connect.lock exists must not make two otherwise equal states differ.
    if (name == "connect.lock" || name == kUserFile) continue;
    // Paths are kept relative to root, which lets restore() put them back under it.
    const std::string rel = fs::relative(p, root_).string();
    s[rel] = it->is_directory() ? "<folder>" : slurp(p);
  }
  return s;
}

void Churn::restore(const Snapshot& s) const {
  std::error_code ec;
  fs::remove_all(root_, ec);
  // The connect folder is made even if the snapshot has no entry for it.
  fs::create_directories(connect_);
  for (const auto& [rel, content] : s) {
    if (content == "<folder>") {
      fs::create_directories(root_ / rel);
    } else {
      put(root_ / rel, content);
    }
  }
}

Snapshot Churn::disconnect_all() const {
  std::vector<cn::Record> records;
  std::error_code ec;
  // The records are all collected before the first undo, so the folder isn't changed while it is
  // being walked. Files that don't parse as a record are passed over.
  for (const auto& e : fs::directory_iterator(connect_, ec)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".json" || name == "used.json" || name == "pending.json") continue;
    if (auto r = cn::parse_connect_file<cn::Record>(slurp(e.path()), connect_)) records.push_back(std::move(*r));
  }
  // Results are dropped because callers compare the snapshot that follows, where a failed undo
  // shows.
  for (const auto& r : records) (void)cn::undo_app_records({}, connect_, r.tool, r.path);
  return snapshot();
}

Churn::Reference Churn::make_reference() const {
  Reference ref;
  reset();
  // Nine changes give ten states, 0 to 9, so check() can read states[i + 1] even for the last
  // change. An empty Reference tells the caller that a change failed.
  for (std::size_t i = 0; i < cycle_length(); ++i) {
    ref.states.push_back(snapshot());
    if (!run_change(i)) return {};
  }
  ref.states.push_back(snapshot());
  // Disconnecting alters the folder, so each state is put back first; the results share the
  // indexes of states.
  for (const auto& s : ref.states) {
    restore(s);
    ref.disconnected.push_back(disconnect_all());
  }
  reset();
  return ref;
}

// Needs a filled reference and i below cycle_length(). On success the folder is left in the state
// found after recovery, and on failure as the failed check left it.
std::optional<std::size_t> Churn::check(const Reference& ref, std::size_t i, std::string& why) const {
  // Temporaries of the connect folder go after a minute: the recovery runs a minute later.
  vurn_core::runtime::ManualClock later(std::chrono::steady_clock::time_point{},
                                        std::chrono::system_clock::now() + std::chrono::seconds(61));
  cn::recover_cut_short_changes({}, connect_, later);
  const Snapshot now = snapshot();
  std::optional<std::size_t> side;
  if (now == ref.states[i]) {
    side = i;
  } else if (now == ref.states[i + 1]) {
    side = i + 1;
  } else {
    why = "change " + std::to_string(i) + " left neither its state before nor after.\nbefore: " +
          diff(ref.states[i], now) + "\nafter: " + diff(ref.states[i + 1], now);
    return std::nullopt;
  }
  const Snapshot disconnected = disconnect_all();
  // The records must also be good enough to disconnect from, which equal app files alone would not
  // show.
  if (disconnected != ref.disconnected[*side]) {
    why = "disconnecting after change " + std::to_string(i) + ": " + diff(ref.disconnected[*side], disconnected);
    return std::nullopt;
  }
  // disconnect_all() has changed the folder, and the next child has to start from the recovered
  // state.
  restore(now);
  return side;
}

// Goes through want for missing and differing entries, then through got for those want lacks.
std::string diff(const Snapshot& want, const Snapshot& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      out += "\n  missing " + k;
    } else if (it->second != v) {
      out += "\n  differs " + k + ":\n" + v + "\n  --- got ---\n" + it->second;
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) out += "\n  extra " + k + (v == "<folder>" ? "/" : "");
  }
  return out.empty() ? " (same)" : out;
}

// Stops at the first failure, because later rounds would start from a folder in an unknown state.
std::vector<std::string> random_kills(const fs::path& root, std::size_t kills, std::uint32_t max_delay_us,
                                      std::uint32_t seed, bool large) {
  std::vector<std::string> failures;
  Churn churn(root, large);
  const auto ref = churn.make_reference();
  if (ref.states.empty()) return {"the cycle did not run through without kills"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> delay(0, max_delay_us);
  std::size_t at = 0;  // the change the folder is before
  for (std::size_t k = 0; k < kills; ++k) {
    int progress[2];
    if (::pipe(progress) != 0) return {"no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(progress[0]);
      // The child loops until it is killed or a change fails, and leaves by _exit so that none of
      // the parent's exit handlers or buffered output run twice.
      for (std::size_t i = at;; i = (i + 1) % Churn::cycle_length()) {
        const auto byte = static_cast<unsigned char>(i);
        // The index goes out before the change starts, so a kill in the middle of it still names
        // it. Bytes in the pipe outlive the child.
        if (::write(progress[1], &byte, 1) != 1 || !churn.run_change(i)) ::_exit(1);
      }
    }
    ::close(progress[1]);
    ::usleep(delay(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Killed before its first write, the child has changed nothing, and the folder is still before
    // this change.
    std::size_t running = at;
    unsigned char bytes[256];
    // Keeps the last index sent. The loop ends at end of file, as the parent's write end is closed
    // and the child is gone.
    for (ssize_t n; (n = ::read(progress[0], bytes, sizeof bytes)) > 0;) running = bytes[n - 1];
    ::close(progress[0]);
    // A killed child counts as signalled, so a normal exit means it gave up by itself, even if the
    // kill came afterwards.
    if (WIFEXITED(status)) {
      failures.push_back("kill " + std::to_string(k) + ": change " + std::to_string(running) + " failed");
      return failures;
    }
    std::string why;
    auto side = churn.check(ref, running, why);
    if (!side) {
      failures.push_back("kill " + std::to_string(k) + ": " + why);
      return failures;
    }
    // Side 9, after the last change, wraps to 0 and starts a new cycle; a kill during change 3
    // gives 3 or 4.
    at = *side % Churn::cycle_length();
  }
  return failures;
}

}  // namespace vurn_test::churn
