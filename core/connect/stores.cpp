/*
 * Keeps two small JSON files, the prompt invitations and the session connections, by reading a
 * file whole, changing the copy in memory and writing it back. One process-wide mutex per file
 * covers that whole cycle, so two threads can't overwrite each other's change. The invitation
 * updates pass a callback to a shared helper that locks, reads and writes; the session functions
 * lock first and then use the `_locked` helpers. Neither mutex is recursive, so code that holds
 * one must not call a function that takes it again.
 */
#include "core/connect/stores.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "core/connect/files.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// Guards of the two files against this process's other threads; the files are on disk, not one
// agent's, so the guards are the process's.
std::mutex& invitations_mutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& sessions_mutex() {
  static std::mutex mu;
  return mu;
}

fs::path invitations_file(const fs::path& dir) { return dir / "invitations.json"; }
fs::path sessions_file(const fs::path& dir) { return dir / "sessions.json"; }

// Stops at the maximum instead of wrapping, since a refusal count that fell back to 0 would bring
// the prompt back.
std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// With the mutex held: reads the map, changes it, writes it whole.
template <class F>
auto change_invitations(const fs::path& dir, F change) {
  // Held from the read to the end of the write; released in between, a change made by another
  // thread would be lost.
  std::lock_guard lk(invitations_mutex());
  Invitations map = read_invitations(dir);
  auto out = change(map);
  auto written = write_shared_connect_file(invitations_file(dir), invitations_text(map));
  using R = Result<decltype(out), CoreError>;
  // The callback's answer is returned only when the write succeeded. A prompt whose showing
  // couldn't be stored therefore gives an error, not a yes.
  if (!written) return R(fail(std::move(written).error()));
  return R(std::move(out));
}

std::vector<Session> read_sessions_locked(const fs::path& dir) {
  return read_connect_record<std::vector<Session>>(sessions_file(dir)).value_or(std::vector<Session>{});
}

Result<void, CoreError> write_sessions_locked(const fs::path& dir, const std::vector<Session>& list) {
  // No sessions is stored as no file, which reads back as an empty list.
  if (list.empty()) return remove_file_if_exists(sessions_file(dir));
  auto text = sessions_to_json(list);
  if (!text) return fail(CoreError::json(text.error().text()));
  return write_shared_connect_file(sessions_file(dir), *text);
}

}  // namespace

// ---- invitations.json -------------------------------------------------------------------------

Result<Invitation, json::Error> read_json(const json::Value& v, json::Tag<Invitation>) {
  json::RecordReader r(v, "Invitation");
  Invitation i;
  i.suppressed = r.defaulted<bool>("suppressed", false);
  i.shown = r.defaulted<std::uint32_t>("shown", 0);
  i.refusals = r.defaulted<std::uint32_t>("refusals", 0);
  i.last_shown = r.optional<std::uint64_t>("last_shown");
  return r.result(std::move(i));
}

std::string invitations_text(const Invitations& map) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  for (const auto& [app, inv] : map) {
    w.key(app).begin_object();
    w.member("suppressed", inv.suppressed).member("shown", inv.shown).member("refusals", inv.refusals);
    w.member("last_shown", inv.last_shown);
    w.end_object();
  }
  w.end_object();
  return out;
}

// Takes no lock itself, because `change_invitations` calls it with the mutex already held. A
// caller outside that path may see the file from before a change that is under way.
Invitations read_invitations(const fs::path& connect_dir) {
  return read_connect_record<Invitations>(invitations_file(connect_dir)).value_or(Invitations{});
}

Invitation read_invitation(const fs::path& connect_dir, std::string_view app) {
  std::lock_guard lk(invitations_mutex());
  const Invitations map = read_invitations(connect_dir);
  auto it = map.find(std::string(app));
  return it == map.end() ? Invitation{} : it->second;
}

Result<bool, CoreError> invitation_for_prompt(const fs::path& connect_dir, std::string_view app, std::uint64_t now) {
  return change_invitations(connect_dir, [&](Invitations& map) {
    // Indexing adds a default record for an unknown app, and a refusal below still leaves it in
    // the map that gets written.
    Invitation& inv = map[std::string(app)];
    if (inv.suppressed || inv.refusals >= kInvitationRefusalLimit) return false;
    if (inv.last_shown) {
      // The sum is capped so that a huge stored time can't wrap round to a small one and allow the
      // prompt at once. With `last_shown` 1000000 the next showing is due at 1604800: a `now` of
      // 1604799 is refused, 1604800 is accepted. A clock set back before `last_shown` is refused
      // too.
      const std::uint64_t next = *inv.last_shown > std::numeric_limits<std::uint64_t>::max() - kInvitationInterval
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : *inv.last_shown + kInvitationInterval;
      if (now < next) return false;
    }
    inv.shown = bump(inv.shown);
    inv.last_shown = now;
    return true;
  });
}

Result<void, CoreError> record_invitation_refusal(const fs::path& connect_dir, std::string_view app) {
  auto done = change_invitations(connect_dir, [&](Invitations& map) {
    Invitation& inv = map[std::string(app)];
    // Once this reaches `kInvitationRefusalLimit`, `invitation_for_prompt` answers no until the
    // record is cleared.
    inv.refusals = bump(inv.refusals);
    return true;
  });
  if (!done) return fail(std::move(done).error());
  return {};
}

Result<void, CoreError> record_invitation_dont_ask(const fs::path& connect_dir, std::string_view app,
                                                   bool suppressed) {
  auto done = change_invitations(connect_dir, [&](Invitations& map) {
    // Finds the app's record or adds a default one. Undoing the request for an unknown app thus
    // adds a record that is erased again two lines down, while a record with past showings or
    // refusals is kept.
    auto it = map.try_emplace(std::string(app)).first;
    it->second.suppressed = suppressed;
    if (!suppressed && it->second.is_default()) map.erase(it);
    return true;
  });
  if (!done) return fail(std::move(done).error());
  return {};
}

Result<void, CoreError> clear_invitation(const fs::path& connect_dir, std::string_view app) {
  // Dropping the record resets the refusals and the waiting time along with the suppression. The
  // file is written back even when the app had no record.
  auto done = change_invitations(connect_dir, [&](Invitations& map) { return map.erase(std::string(app)) > 0; });
  if (!done) return fail(std::move(done).error());
  return {};
}

// ---- sessions.json ------------------------------------------------------------------------------

std::vector<Session> read_app_sessions(const fs::path& connect_dir) {
  std::lock_guard lk(sessions_mutex());
  return read_sessions_locked(connect_dir);
}

Result<void, CoreError> write_app_sessions(const fs::path& connect_dir, const std::vector<Session>& list) {
  std::lock_guard lk(sessions_mutex());
  return write_sessions_locked(connect_dir, list);
}

bool has_app_session(const fs::path& connect_dir, std::string_view app) {
  std::lock_guard lk(sessions_mutex());
  for (const auto& s : read_sessions_locked(connect_dir)) {
    if (s.app == app) return true;
  }
  return false;
}

Result<void, CoreError> forget_app_session(const fs::path& connect_dir, std::string_view app) {
  std::lock_guard lk(sessions_mutex());
  auto list = read_sessions_locked(connect_dir);
  // With nothing removed the file is left untouched.
  if (std::erase_if(list, [&](const Session& s) { return s.app == app; }) == 0) return {};
  return write_sessions_locked(connect_dir, list);
}

Result<void, CoreError> remember_app_session(const fs::path& connect_dir, std::string_view app,
                                             std::vector<Proc> processes) {
  std::lock_guard lk(sessions_mutex());
  auto list = read_sessions_locked(connect_dir);
  // Clearing the app's old records first keeps it to one entry, so the new process list replaces
  // the earlier one instead of adding to it.
  std::erase_if(list, [&](const Session& s) { return s.app == app; });
  list.push_back(Session{std::string(app), std::move(processes)});
  return write_sessions_locked(connect_dir, list);
}

}  // namespace vurn_core::connect
