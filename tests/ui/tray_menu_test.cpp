// What the tray shows for a snapshot: menus, the header and status lines with their cuts, the
// model lines, the fingerprint and the serve toggle.

#include <gtest/gtest.h>

#include "app/src/ui/tray_menu.hpp"

namespace tessaryn::ui {
namespace {

namespace st = vurn_core::status;

// Sets only what decides a model's basic line; the other fields keep their defaults, and a test
// fills in the ones it is about.
ModelView model(std::string id, std::string name, bool installed, bool serving) {
  ModelView m;
  m.pipeline_id = std::move(id);
  m.model_name = std::move(name);
  m.installed = installed;
  m.serving = serving;
  return m;
}

// The common starting point past setup: idle, connected, with a device named "studio". Tests
// change single fields from here, so a new default in this helper shifts the expected texts of
// many of them.
StatusSnapshot ready(std::vector<ModelView> models = {}) {
  StatusSnapshot s;
  s.phase = st::Phase::Idle;
  s.device = st::DeviceView{"dev-1", std::string("studio")};
  s.transport_connected = true;
  s.models = std::move(models);
  return s;
}

// Until setup is done the menu has just two rows, with no header and no models. The second
// argument alone forces this too: a connected snapshot with a serving model still shows only the
// progress row and Quit.
TEST(TrayMenu, BeforeSetupAndWhileItRuns) {
  StatusSnapshot s;  // needs setup, offline
  EXPECT_EQ(tray_menu_shape(build_tray_items(s, false)), (std::vector<std::string>{"item:setup", "item:quit"}));
  EXPECT_EQ(tray_item_texts(build_tray_items(s, false)), (std::vector<std::string>{"Set Up Vurn…", "Quit"}));
  EXPECT_EQ(tray_tooltip(s), "Tessaryn Vurn\nNeeds setup");
  auto set_up = ready({model("p1", "a.gguf", true, true)});
  EXPECT_EQ(tray_item_texts(build_tray_items(set_up, true)), (std::vector<std::string>{"Setup in progress…", "Quit"}));
}

// The shape lists 13 entries and the texts 8, because the three separators, the submenu's opening
// and its end appear only in the shape. A change to the menu's rows usually has to be made in both
// lists.
TEST(TrayMenu, AFullSnapshot) {
  auto s = ready({model("p1", "a.gguf", true, true), model("p2", "b.gguf", false, false)});
  // The display name replaces the model name in the line, while the row's id is still built from
  // the pipeline id.
  s.models[0].display_name = "Alpha";
  s.models[0].port = 8200;
  s.models[0].state = st::ModelState::Loaded;
  // 20 of 33 layers on the GPU adds the "partly on the CPU" note; further down, 33 of 33 removes
  // it.
  s.models[0].layers_on_gpu = 20;
  s.models[0].layers = 33;
  // A model that is not installed becomes a plain status row, not a clickable serve item, and a
  // set retry time changes its words to waiting.
  s.models[1].retry_at = 5;
  s.update_available = "2.6.0";
  const auto items = build_tray_items(s, false);
  EXPECT_EQ(tray_menu_shape(items),
            (std::vector<std::string>{"status", "-", "submenu:Models", "item:serve:p1", "status", "end", "item:update",
                                      "-", "item:preferences", "item:control", "item:workspace", "-", "item:quit"}));
  EXPECT_EQ(tray_item_texts(items),
            (std::vector<std::string>{"studio — online", "● Alpha · serving on :8200 · partly on the CPU",
                                      "b.gguf · download waiting to retry", "Update to v2.6.0", "Open Vurn",
                                      "Open Brennix", "Open a Workspace", "Quit"}));
  s.models[0].layers_on_gpu = 33;
  EXPECT_EQ(tray_item_texts({model_tray_item(s.models[0])}),
            std::vector<std::string>{"● Alpha · serving on :8200"});
}

// Index 0 is the header, so index 1 is the submenu's first row. A serving peer takes the place of
// the "No models deployed" row instead of adding to it, which is why "Open Vurn" follows directly
// at index 2.
TEST(TrayMenu, TheModelsSubmenuNeverEmpty) {
  auto s = ready();
  EXPECT_EQ(tray_item_texts(build_tray_items(s, false))[1], "No models deployed");
  s.serving_via = "peer studio-2";
  const auto texts = tray_item_texts(build_tray_items(s, false));
  EXPECT_EQ(texts[1], "Serving via peer studio-2");
  EXPECT_EQ(texts[2], "Open Vurn");
}

// The time left is given in seconds below 60 and from there in minutes, rounded up: 61 s reads as
// 2 min, and 3601 s becomes 61 minutes, shown as 1 h 1 min. Without an estimate the line ends at
// the percentage.
TEST(TrayMenu, ModelLines) {
  auto m = model("p", "m.gguf", false, false);
  m.progress = st::ProgressView{"downloading", 42, std::nullopt, std::nullopt};
  struct Case {
    std::optional<std::uint64_t> eta;
    const char* text;
  } cases[] = {
      {std::nullopt, "m.gguf · downloading 42%"},
      {59, "m.gguf · downloading 42% · 59 s left"},
      {60, "m.gguf · downloading 42% · 1 min left"},
      {61, "m.gguf · downloading 42% · 2 min left"},
      {3600, "m.gguf · downloading 42% · 1 h 0 min left"},
      {3601, "m.gguf · downloading 42% · 1 h 1 min left"},
  };
  for (const auto& c : cases) {
    m.progress->eta_secs = c.eta;
    EXPECT_EQ(tray_item_texts({model_tray_item(m)}), std::vector<std::string>{c.text});
  }
  // An alias stands in for the model name, and a failed load is appended to the line without
  // taking away the offer to serve.
  auto idle = model("p", "m.gguf", true, false);
  idle.alias = "chat";
  idle.state = st::ModelState::Failed;
  EXPECT_EQ(tray_item_texts({model_tray_item(idle)}),
            std::vector<std::string>{"○ chat · ready, click to serve · failed to load"});
  EXPECT_EQ(tray_item_texts({model_tray_item(model("p", "m.gguf", false, false))}),
            std::vector<std::string>{"m.gguf · not downloaded"});
  // A failed download reads as the windows read it, also while a retry waits.
  auto failed = model("p", "m.gguf", false, false);
  // The failure outranks the waiting retry set next to it, and the store's own message stays out
  // of the line.
  failed.download_error = "artifact store: 500 Internal Server Error";
  failed.retry_at = 5;
  EXPECT_EQ(tray_item_texts({model_tray_item(failed)}), std::vector<std::string>{"m.gguf · download failed"});
}

// A name of up to 32 characters is kept whole. The last row has 33 characters in 34 bytes: 31 are
// kept and the ellipsis makes 32, so a count in bytes, or a cut through the two bytes of "é",
// would fail here.
TEST(TrayMenu, HeaderLineCuts) {
  auto s = ready();
  struct Case {
    std::string name;
    std::string header;
  } cases[] = {
      // 41 characters with "@" the eleventh: the 30 after it.
      {"0123456789@abcdefghijabcdefghijabcdefghij", "abcdefghijabcdefghijabcdefghij — online"},
      // 40 characters without "@": 31 and an ellipsis.
      {std::string(40, 'x'), std::string(31, 'x') + "… — online"},
      // 32 is kept; cuts count characters, not bytes.
      {std::string(32, 'y'), std::string(32, 'y') + " — online"},
      {"é" + std::string(32, 'z'), "é" + std::string(30, 'z') + "… — online"},
  };
  for (const auto& c : cases) {
    s.device->name = c.name;
    EXPECT_EQ(tray_header_line(s), c.header) << c.name;
  }
  // Without a device there is no name to cut, and "unknown" takes its place.
  s.device.reset();
  s.transport_connected = false;
  EXPECT_EQ(tray_header_line(s), "unknown — offline");
}

// The rows fix the order of precedence: a loading or failed model is reported ahead of one that
// serves, and serving through a peer ahead of a download. One or two serving models are named,
// three are only counted.
TEST(TrayMenu, StatusLines) {
  auto a = model("p1", "a", true, true);
  auto b = model("p2", "b", true, true);
  auto c = model("p3", "c", true, true);
  auto loading = b;
  loading.state = st::ModelState::Loading;
  auto failed = c;
  failed.state = st::ModelState::Failed;
  auto downloading = model("p4", "d", false, false);
  downloading.progress = st::ProgressView{"downloading", 7, std::nullopt, std::nullopt};
  struct Case {
    std::vector<ModelView> models;
    std::optional<std::string> via;
    const char* line;
  } cases[] = {
      {{a}, std::nullopt, "Serving a"},
      {{a, b}, std::nullopt, "Serving a and b"},
      {{a, b, c}, std::nullopt, "Serving 3 models"},
      {{a, loading}, std::nullopt, "Loading b…"},
      {{a, failed}, std::nullopt, "c failed to load"},
      {{downloading}, std::string("peer x"), "Serving via peer x"},
      {{downloading}, std::nullopt, "Downloading d, 7%"},
      {{}, std::nullopt, "No model serving"},
  };
  for (const auto& k : cases) {
    auto s = ready(k.models);
    s.serving_via = k.via;
    EXPECT_EQ(tray_status_line(s), k.line);
  }
  // Being offline is added to the line and does not replace it.
  auto offline = ready();
  offline.transport_connected = false;
  EXPECT_EQ(tray_status_line(offline), "No model serving · offline");
  // 101 characters are cut to 99 and "…"; 100 stay.
  auto long_name = ready({model("p", std::string(92, 'n'), true, true)});
  EXPECT_EQ(tray_status_line(long_name), "Serving " + std::string(92, 'n'));
  long_name.models[0].model_name += "n";
  EXPECT_EQ(tray_status_line(long_name), "Serving " + std::string(91, 'n') + "…");
}

// Equal snapshots must give equal fingerprints, or the tray would be redrawn for nothing. A field
// that starts to appear in the menu has to enter the fingerprint too, or its changes would go
// unseen.
TEST(TrayMenu, FingerprintFollowsWhatTheTrayShows) {
  auto s = ready({model("p1", "a", true, false)});
  const auto base = tray_fingerprint(s);
  EXPECT_EQ(tray_fingerprint(s), base);
  auto other = s;
  other.models[0].serving = true;
  EXPECT_NE(tray_fingerprint(other), base);
  // Starting again from the base keeps each change on its own; otherwise the serving flag set
  // above would hide what the context does.
  other = s;
  other.models[0].context = 4096;  // not shown
  EXPECT_EQ(tray_fingerprint(other), base);
  other = s;
  other.update_available = "2.6.0";
  EXPECT_NE(tray_fingerprint(other), base);
}

// While another model serves (the status line stays "Serving b"), a download that fails before
// its first step, then waits to retry: each state the windows show is one the tray is redrawn
// for, so that it never keeps "a · downloading 0%".
TEST(TrayMenu, TheFingerprintFollowsADownloadThatFailsOrWaits) {
  auto s = ready({model("p1", "a", false, false), model("p2", "b", true, true)});
  std::vector<std::string> seen;
  std::vector<std::string> lines;
  // Changes pile up on the same first model. After each one the fingerprint is kept beside the
  // model's line, which is at index 1 just below the header.
  const auto step = [&](auto change) {
    change(s.models[0]);
    seen.push_back(tray_fingerprint(s));
    lines.push_back(tray_item_texts(build_tray_items(s, false))[1]);
  };
  // Changes nothing, so that the untouched state is recorded as the first to compare with.
  step([](ModelView&) {});
  step([](ModelView& m) { m.progress = st::ProgressView{"downloading", 0, std::nullopt, std::nullopt}; });
  step([](ModelView& m) {
    m.progress.reset();
    m.download_error = "the store refused the download";
  });
  step([](ModelView& m) {
    m.download_error.reset();
    m.retry_at = 1700000000u;
  });
  // The retry time from the step before is still set, so this also shows that running progress
  // outranks a waiting retry.
  step([](ModelView& m) { m.progress = st::ProgressView{"downloading", 0, std::nullopt, std::nullopt}; });
  EXPECT_EQ(lines, (std::vector<std::string>{"a · not downloaded", "a · downloading 0%", "a · download failed",
                                             "a · download waiting to retry", "a · downloading 0%"}));
  // Only neighbours have to differ. The second and the last state show the same line, and nothing
  // is asked of their fingerprints.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << lines[i];
  EXPECT_EQ(tray_status_line(s), "Serving b");
}

// The answer pairs the pipeline id with the state to switch to, the opposite of the present one:
// p1 serves, so it gets false. An id no longer in the snapshot, or an item that is not a serve
// row, gives no answer.
TEST(TrayMenu, ServeToggle) {
  auto s = ready({model("p1", "a", true, true), model("p2", "b", true, false)});
  EXPECT_EQ(serve_toggle_for(s, "serve:p1"), (std::pair<std::string, bool>{"p1", false}));
  EXPECT_EQ(serve_toggle_for(s, "serve:p2"), (std::pair<std::string, bool>{"p2", true}));
  EXPECT_FALSE(serve_toggle_for(s, "serve:gone"));
  EXPECT_FALSE(serve_toggle_for(s, "quit"));
}

}  // namespace
}  // namespace tessaryn::ui
