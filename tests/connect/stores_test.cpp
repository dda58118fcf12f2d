// The connect prompt's invitations and the apps connected for one session.

#include <gtest/gtest.h>

#include "tests/connect/connect_test.hpp"
#include "core/connect/stores.hpp"

namespace {

using namespace connect_test;

TEST(Invitations, ShownOnceInSevenDaysAndNeverAfterTwoRefusalsOrADontAsk) {
  Folder f;
  const std::uint64_t t0 = 1'700'000'000;
  // Asking is also claiming: a true answer has already counted the showing and stored its time, as
  // the file below proves.
  EXPECT_TRUE(*cn::invitation_for_prompt(f.dir, "codex", t0));
  EXPECT_EQ(vurn_test::slurp(f.dir / "invitations.json"),
            "{\n  \"codex\": {\n    \"suppressed\": false,\n    \"shown\": 1,\n    \"refusals\": 0,\n"
            "    \"last_shown\": 1700000000\n  }\n}");
  // Seven days are 604800 seconds. One second short is refused, exactly seven days is allowed, and
  // the refused call in between is not counted, so shown is 2 afterwards.
  EXPECT_FALSE(*cn::invitation_for_prompt(f.dir, "codex", t0 + 604799));
  EXPECT_TRUE(*cn::invitation_for_prompt(f.dir, "codex", t0 + 604800));
  EXPECT_EQ(cn::read_invitation(f.dir, "codex").shown, 2u);
  ASSERT_TRUE(cn::record_invitation_refusal(f.dir, "codex"));
  ASSERT_TRUE(cn::record_invitation_refusal(f.dir, "codex"));
  // Ten weeks on, the seven-day wait can't be the cause, so the refusals alone must block it.
  EXPECT_FALSE(*cn::invitation_for_prompt(f.dir, "codex", t0 + 10 * 604800)) << "two refusals end it";
  ASSERT_TRUE(cn::clear_invitation(f.dir, "codex"));
  EXPECT_EQ(cn::read_invitation(f.dir, "codex"), cn::Invitation{});
  // The time is t0 again, earlier than the last showing, so this passes only if clearing dropped
  // the stored time along with the refusals.
  EXPECT_TRUE(*cn::invitation_for_prompt(f.dir, "codex", t0));
  ASSERT_TRUE(cn::record_invitation_dont_ask(f.dir, "claude", true));
  EXPECT_FALSE(*cn::invitation_for_prompt(f.dir, "claude", t0));
  EXPECT_TRUE(cn::read_invitation(f.dir, "claude").suppressed);
}

TEST(Invitations, ARefusedClaimStillWritesTheFileWithADefaultMember) {
  Folder f;
  ASSERT_TRUE(cn::record_invitation_dont_ask(f.dir, "opencode", true));
  ASSERT_TRUE(cn::record_invitation_dont_ask(f.dir, "opencode", false));
  EXPECT_EQ(vurn_test::slurp(f.dir / "invitations.json"), "{}") << "undone on a never-shown app, its member goes";
  vurn_test::put(f.dir / "invitations.json", "not json");
  EXPECT_TRUE(cn::read_invitations(f.dir).empty());
  vurn_test::put(f.dir / "invitations.json", R"({"codex":{"suppressed":true}})");
  // Claude's claim adds its own member and keeps codex's. Codex's record names only suppressed,
  // and its other fields read as zero or absent.
  EXPECT_TRUE(*cn::invitation_for_prompt(f.dir, "claude", 5)) << "another app's record";
  EXPECT_FALSE(*cn::invitation_for_prompt(f.dir, "codex", 5));
  const auto map = cn::read_invitations(f.dir);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("claude").shown, 1u);
  EXPECT_EQ(map.at("codex"), (cn::Invitation{true, 0, 0, std::nullopt}));
}

TEST(Invitations, AMemberNamedTwiceMakesTheFileUnreadable) {
  Folder f;
  // One doubled key in codex's record also costs claude's valid one, as the file is read whole or
  // not at all.
  vurn_test::put(f.dir / "invitations.json", R"({"codex":{"shown":1,"shown":2},"claude":{"refusals":1}})");
  EXPECT_TRUE(cn::read_invitations(f.dir).empty());
  // By contrast, an unknown member is ignored and a null last_shown counts as absent.
  vurn_test::put(f.dir / "invitations.json", R"({"codex":{"shown":3,"later":true,"last_shown":null}})");
  EXPECT_EQ(cn::read_invitation(f.dir, "codex").shown, 3u);
}

TEST(AppSessions, OneRecordPerAppRememberedLastAndTheFileGoneWhenEmpty) {
  Folder f;
  ASSERT_TRUE(cn::forget_app_session(f.dir, "codex"));  // none: no error, no file
  EXPECT_FALSE(fs::exists(f.dir / "sessions.json"));
  ASSERT_TRUE(cn::remember_app_session(f.dir, "codex", {{10, 5}}));
  ASSERT_TRUE(cn::remember_app_session(f.dir, "claude", {{11, std::nullopt}}));
  // Replaces codex's first record and moves it behind claude, hence index 1 below.
  ASSERT_TRUE(cn::remember_app_session(f.dir, "codex", {{12, 6}, {13, std::nullopt}}));
  const auto list = cn::read_app_sessions(f.dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (cn::Session{"codex", {{12, 6}, {13, std::nullopt}}}));
  EXPECT_TRUE(cn::has_app_session(f.dir, "claude"));
  EXPECT_FALSE(cn::has_app_session(f.dir, "opencode"));
  // The file's time serves as proof of a write, since rewriting the same content would change it.
  const auto stamp = fs::last_write_time(f.dir / "sessions.json");
  ASSERT_TRUE(cn::forget_app_session(f.dir, "opencode"));
  EXPECT_EQ(fs::last_write_time(f.dir / "sessions.json"), stamp) << "nothing removed, nothing written";
  ASSERT_TRUE(cn::forget_app_session(f.dir, "codex"));
  ASSERT_TRUE(cn::forget_app_session(f.dir, "claude"));
  EXPECT_FALSE(fs::exists(f.dir / "sessions.json"));
  // Wrong outer type, a record without processes and a negative pid: each makes the list read as
  // empty.
  for (const char* broken : {"{}", R"([{"app":"codex"}])", R"([{"app":"codex","processes":[{"pid":-1}]}])"}) {
    vurn_test::put(f.dir / "sessions.json", broken);
    EXPECT_TRUE(cn::read_app_sessions(f.dir).empty()) << broken;
  }
}

}  // namespace
