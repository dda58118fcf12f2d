#pragma once

// What the desktop application does around the agent for a first run from a portable image and
// for the installed copy: the application icon in the user's icon theme, the menu entry, start at
// login turned off while the device has no session, and, when the first run's agent has ended,
// the hand-over: install the program and hand over to the user service once the device is
// registered (only the program and its command, when another root's service is installed: that
// one stays), else remove what the abandoned setup created.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/user_dirs.hpp"
#include "core/platform/first_run.hpp"
#include "core/platform/programs.hpp"

namespace tessaryn::ui {

struct FirstRunImage {
  std::filesystem::path image;
  bool root_created = false;  // the data root did not exist before this run
  bool left_over = false;     // it held only what an earlier first run left (see FirstRun)
};

// <data folder>/icons/hicolor/512x512/apps/<application id>.png; none without a data folder.
std::optional<std::filesystem::path> app_icon_path(const vurn_core::UserDirs& dirs);
// The application icon, 512 x 512 RGBA, as PNG bytes, and as its pixels (row by row, four bytes
// each): the picture the windows carry as their icon.
std::string app_icon_png();
std::vector<unsigned char> app_icon_pixels();
inline constexpr int kAppIconSize = 512;

// How much of the pixel (x, y) of a `size` x `size` square the product's mark covers, 0 to 1: two
// rings side by side, the right one passing over the left at the upper crossing and under it at
// the lower one, as the pages draw it, fitted to the square's width and centred.
double product_mark_coverage(int size, int x, int y);
// Writes the icon when it is missing, then refreshes the desktop's caches; true when this call
// wrote it. Every failure leaves the icon out, silently.
bool ensure_app_icon(const vurn_core::UserDirs& dirs, vurn_core::platform::Programs& programs);

// The installed copy without a session: `systemctl --user disable --quiet tessaryn.service`, then
// the autostart entry removed when the menu entry exists; a failure is DEBUG "start at login not
// turned off".
void turn_off_start_at_login(const vurn_core::UserDirs& dirs, vurn_core::platform::Programs& programs);

// The words for a root installed without a service because the service runs `service_root`:
// that the service stays there, how to start this one, and how to move the service to it.
std::string runs_without_service_words(const std::filesystem::path& root,
                                       const std::filesystem::path& service_root);

// What became of a first run's hand-over.
struct HandOver {
  bool abandoned = false;  // the setup was left before registering; what the run made was taken away
  // When the device was signed in but the program couldn't be installed and handed to the service
  // (or the session can't be read): what happened and what to do, for the person, in lines.
  std::optional<std::string> failure;
};

// What of the user's data folder a first run found missing before it wrote its icon and its menu
// entry: the folders it was about to make (the innermost first) and the desktop caches' files
// that weren't there (the icon theme's, the menu's), so that an abandoned run takes away what it
// made and left empty, and nothing that was there before.
struct DesktopFilesBefore {
  std::vector<std::filesystem::path> missing_folders;
  std::vector<std::filesystem::path> missing_caches;
};
DesktopFilesBefore desktop_files_before(const vurn_core::UserDirs& dirs);

// The note a first run keeps in the data root's `state` folder of what it is about to make in the
// user's data folder (`desktop-folders`), written before it makes any of it, so that a run killed
// before its clean-up leaves its next one what to take away. note_desktop_files adds to `before`
// what an earlier run's note named that is still there (only folders and caches a first run makes,
// whatever the note says), then writes the note of the whole; false when it couldn't be written.
std::filesystem::path desktop_files_note_path(const std::filesystem::path& root);
bool note_desktop_files(const std::filesystem::path& root, const vurn_core::UserDirs& dirs,
                        DesktopFilesBefore& before);

// After a first run's agent has ended. `icon_written`: this process wrote the icon; `before`: what
// was missing before it wrote anything of the desktop's. The copy's retries wait on `clock`.
HandOver hand_over_after_setup(const FirstRunImage& first_run, const std::filesystem::path& root,
                               const vurn_core::UserDirs& dirs, vurn_core::platform::Programs& programs,
                               vurn_core::platform::first_run::SystemHooks& hooks, bool icon_written,
                               vurn_core::runtime::Clock& clock, const DesktopFilesBefore& before = {});

}  // namespace tessaryn::ui
