#include "app/src/ui/first_run.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/library.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"
#include "core/state/files.hpp"
#include "core/state/session.hpp"

// zlib deflates only the icon a start writes once: opened then, so that no other start maps it.
#define VURN_ZLIB_FUNCTIONS(X)                                                                           \
  X(uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))                              \
  X(uLong, compressBound, (uLong source_len), (source_len))                                              \
  X(int, compress2, (Bytef * dest, uLongf * dest_len, const Bytef* source, uLong source_len, int level), \
    (dest, dest_len, source, source_len, level))

namespace {

enum Function { VURN_ZLIB_FUNCTIONS(VURN_LIBRARY_INDEX) kFunctions };
constexpr const char* kNames[] = {VURN_ZLIB_FUNCTIONS(VURN_LIBRARY_NAME)};

vurn_core::OnDemandLibrary& library() {
  static vurn_core::OnDemandLibrary lib("libz.so.1", "zlib1g", "Writing the application icon", kNames);
  return lib;
}

}  // namespace

VURN_ZLIB_FUNCTIONS(VURN_LIBRARY_FORWARD)

namespace tessaryn::ui {

namespace fs = std::filesystem;
namespace service = vurn_core::platform::service;

namespace {

constexpr const char* kTarget = "tessaryn::ui";
constexpr int kIconSize = 512;

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// One PNG chunk: length, type, data, and the CRC of type and data.
void put_chunk(std::string& out, const char (&type)[5], std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  put_be32(out, static_cast<std::uint32_t>(::crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

// 8-bit RGBA rows as a PNG: each row unfiltered, the whole deflated.
std::string encode_png(const std::vector<unsigned char>& rgba, int width, int height) {
  if (!library().open()) return {};
  std::vector<unsigned char> raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto* row = &rgba[static_cast<std::size_t>(y) * width * 4];
    raw.insert(raw.end(), row, row + static_cast<std::size_t>(width) * 4);
  }
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);
  std::string header;
  put_be32(header, static_cast<std::uint32_t>(width));
  put_be32(header, static_cast<std::uint32_t>(height));
  header += std::string_view("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no filter choice, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

// Removes a folder, trying again a few times while something still writes into it.
void remove_dir_with_retries(const fs::path& dir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec && !fs::exists(dir, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::optional<fs::path> app_icon_path(const vurn_core::UserDirs& dirs) {
  const auto data = dirs.data_dir();
  if (!data) return std::nullopt;
  return *data / "icons" / "hicolor" / "512x512" / "apps" / (std::string(vurn_core::kApplicationId) + ".png");
}

double product_mark_coverage(int size, int x, int y) {
  // The mark's own units: rings of radius 66.2 outside and 52 inside, centres 73.4 apart on the
  // middle line of a 205.8 x 132.4 box.
  constexpr double kWidth = 205.8, kHeight = 132.4, kOuter = 66.2, kInner = 52.0;
  constexpr double kLeft = 66.2, kRight = 66.2 + 73.4, kMiddle = 66.2;
  const double scale = kWidth / size;
  const double top = (kHeight - size * scale) / 2;  // negative: the box sits in the square's middle
  constexpr int kSamples = 4;
  int covered = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double mx = (x + (sx + 0.5) / kSamples) * scale;
      const double my = top + (y + (sy + 0.5) / kSamples) * scale;
      const double a = std::hypot(mx - kLeft, my - kMiddle), b = std::hypot(mx - kRight, my - kMiddle);
      const bool in_a = a <= kOuter && a >= kInner, in_b = b <= kOuter && b >= kInner;
      // Where the rings cross they cancel out, except above the middle line, where one passes over.
      if (in_a != in_b || (in_a && in_b && my < kMiddle)) ++covered;
    }
  }
  return static_cast<double>(covered) / (kSamples * kSamples);
}

std::vector<unsigned char> app_icon_pixels() {
  // A light ring with a dot, on a deep rose disc: the picture the start installs.
  std::vector<unsigned char> px(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double d = std::hypot(x - c, y - c);
      const double disc = std::clamp(240.0 - d, 0.0, 1.0);
      const double ring = std::clamp(22.0 - std::abs(d - 150.0), 0.0, 1.0);
      const double dot = std::clamp(48.0 - std::hypot(x - (c + 56), y - (c - 56)), 0.0, 1.0);
      const double mark = std::max(ring, dot);
      unsigned char* p = &px[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      p[0] = static_cast<unsigned char>(std::lround(236 + (255 - 236) * mark));
      p[1] = static_cast<unsigned char>(std::lround(40 + (255 - 40) * mark));
      p[2] = static_cast<unsigned char>(std::lround(120 + (255 - 120) * mark));
      p[3] = static_cast<unsigned char>(std::lround(disc * 255));
    }
  }
  return px;
}

std::string app_icon_png() { return encode_png(app_icon_pixels(), kIconSize, kIconSize); }

bool ensure_app_icon(const vurn_core::UserDirs& dirs, vurn_core::platform::Programs& programs) {
  const auto path = app_icon_path(dirs);
  if (!path) return false;
  std::error_code ec;
  if (fs::exists(*path, ec)) return false;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return false;
  const std::string png = app_icon_png();
  if (png.empty()) return false;
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << png;
    if (!out) return false;
  }
  if (const auto data = dirs.data_dir()) service::refresh_desktop_caches(programs, *data);
  return true;
}

void turn_off_start_at_login(const vurn_core::UserDirs& dirs, vurn_core::platform::Programs& programs) {
  auto disabled = service::run_systemctl_user(programs, {"disable", "--quiet", std::string(service::kUnitName)});
  if (!disabled) {
    LOG_DEBUG(kTarget, "start at login not turned off", {"error", disabled.error()});
    return;
  }
  if (!service::app_menu_entry_installed(dirs)) return;
  if (auto removed = service::set_autostart_entry(dirs, false); !removed) {
    LOG_DEBUG(kTarget, "start at login not turned off", {"error", removed.error()});
  }
}

namespace {

// The failed hand-over in words: what happened, then what to do, then the exact error.
std::string hand_over_failure(const fs::path& root, const vurn_core::CoreError& error, bool no_manager) {
  const std::string program = vurn_core::root_binary_path(root).string();
  std::string words = fmt::format(
      "error: this device is signed in, but {} couldn't be installed to run on its own", vurn_core::kProductName);
  if (no_manager) {
    words += fmt::format(
        ": no systemd user manager answers here\nStart it with `{} run` when you want it running, or run `{} "
        "service "
        "install` once this account has a user manager.\n",
        program, program);
  } else if (vurn_core::platform::data_folder::is_installed_program(root)) {
    words += fmt::format(
        ".\nThe program is installed as {}; run `{} service install` to finish, or start it with "
        "`{} run`.\n",
        program, program, program);
  } else {
    words += ".\nStart the downloaded program again to finish installing.\n";
  }
  return words + "details: " + error.text() + "\n";
}

}  // namespace

std::string runs_without_service_words(const fs::path& root, const fs::path& service_root) {
  const std::string program = vurn_core::root_binary_path(root).string();
  return fmt::format(
      "the {} service runs the data folder {}, which stays as it is, so {} runs without a service\nStart it with "
      "`{} run` when you want it running; to move the service to it, run `{} --root {} service uninstall`, then "
      "`{} --root {} service install`.\n",
      vurn_core::kProductName, service_root.string(), root.string(), program, program, service_root.string(),
      program, root.string());
}

namespace {

bool missing(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// What a first run may make in the user's data folder: the folders of its icon and menu entry
// (each with the folders above it), and the desktop caches' files.
std::vector<fs::path> folders_a_run_may_make(const vurn_core::UserDirs& dirs) {
  std::vector<fs::path> out;
  const auto icon = app_icon_path(dirs);
  if (!icon) return out;
  for (const fs::path& file : {*icon, service::app_menu_entry_path(dirs)}) {
    for (fs::path folder = file.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
      if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
  }
  return out;
}
std::vector<fs::path> caches_a_run_may_make(const fs::path& data) {
  return {data / "icons" / "hicolor" / "icon-theme.cache", data / "applications" / "mimeinfo.cache"};
}

// The innermost first, so that each is empty when its turn comes.
void innermost_first(std::vector<fs::path>& folders) {
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
}

constexpr std::string_view kNotedFolder = "folder\t", kNotedCache = "cache\t";

}  // namespace

DesktopFilesBefore desktop_files_before(const vurn_core::UserDirs& dirs) {
  DesktopFilesBefore out;
  const auto data = dirs.data_dir();
  const auto icon = app_icon_path(dirs);
  if (!data || !icon) return out;
  for (const fs::path& file : {*icon, service::app_menu_entry_path(dirs)}) {
    for (fs::path folder = file.parent_path(); folder.has_relative_path() && missing(folder);
         folder = folder.parent_path()) {
      if (std::find(out.missing_folders.begin(), out.missing_folders.end(), folder) == out.missing_folders.end())
        out.missing_folders.push_back(folder);
    }
  }
  innermost_first(out.missing_folders);
  for (const fs::path& cache : caches_a_run_may_make(*data)) {
    if (missing(cache)) out.missing_caches.push_back(cache);
  }
  return out;
}

fs::path desktop_files_note_path(const fs::path& root) { return vurn_core::state_dir(root) / "desktop-folders"; }

bool note_desktop_files(const fs::path& root, const vurn_core::UserDirs& dirs, DesktopFilesBefore& before) {
  const auto data = dirs.data_dir();
  if (!data) return false;
  // What an earlier run noted and left: only what a run makes counts, and only what is there.
  if (auto text = vurn_core::state::files::read_all(desktop_files_note_path(root))) {
    const auto folders = folders_a_run_may_make(dirs);
    const auto caches = caches_a_run_may_make(*data);
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const bool folder = line.starts_with(kNotedFolder);
      if (!folder && !line.starts_with(kNotedCache)) continue;
      const fs::path path(line.substr(folder ? kNotedFolder.size() : kNotedCache.size()));
      const auto& known = folder ? folders : caches;
      auto& kept = folder ? before.missing_folders : before.missing_caches;
      if (std::find(known.begin(), known.end(), path) == known.end() || missing(path)) continue;
      if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
    }
    innermost_first(before.missing_folders);
  }
  std::string note;
  for (const fs::path& folder : before.missing_folders) note += std::string(kNotedFolder) + folder.string() + '\n';
  for (const fs::path& cache : before.missing_caches) note += std::string(kNotedCache) + cache.string() + '\n';
  return vurn_core::write_file_atomic(desktop_files_note_path(root), note, true).has_value();
}

HandOver hand_over_after_setup(const FirstRunImage& first_run, const fs::path& root,
                               const vurn_core::UserDirs& dirs, vurn_core::platform::Programs& programs,
                               vurn_core::platform::first_run::SystemHooks& hooks, bool icon_written,
                               vurn_core::runtime::Clock& clock, const DesktopFilesBefore& before) {
  HandOver out;
  auto session = vurn_core::state::session::load_session(root);
  if (!session) {
    LOG_ERROR(kTarget, "session unreadable after setup; leaving the files in place", {"error", session.error()});
    out.failure = fmt::format(
        "error: the setup ended, but {} can't be read, so {} wasn't installed; the files stay as they are: look "
        "at "
        "that file, then start the downloaded program again\ndetails: {}\n",
        vurn_core::session_file_path(root).string(), vurn_core::kProductName, session.error().text());
    return out;
  }
  if (session->has_value()) {
    // Another root's service stays that root's: this one gets its program and no service.
    if (const auto other = service::another_roots_service(dirs, root)) {
      vurn_core::platform::first_run::WithoutServiceHooks only_program(hooks);
      auto copied =
          vurn_core::platform::first_run::install_self_copy(first_run.image, root, false, only_program, clock);
      if (!copied) {
        LOG_ERROR(kTarget, "install after setup failed", {"error", copied.error()});
        out.failure = hand_over_failure(root, copied.error(), false);
        return out;
      }
      LOG_INFO(kTarget, "setup finished; installed without a service: another data folder's service stays",
               {"service_root", *other});
      out.failure =
          fmt::format("error: this device is signed in, but {} couldn't be installed to run on its own: {}",
                      vurn_core::kProductName, runs_without_service_words(root, *other));
      return out;
    }
    auto installed = vurn_core::platform::first_run::install_self_copy(first_run.image, root, false, hooks, clock);
    if (installed) {
      LOG_INFO(kTarget, "setup finished; installed and handed over");
    } else {
      LOG_ERROR(kTarget, "install after setup failed", {"error", installed.error()});
      out.failure = hand_over_failure(root, installed.error(), !service::user_manager_answers(programs));
    }
    return out;
  }
  LOG_INFO(kTarget, "setup closed before registering; removing what it created");
  if (const auto data = dirs.data_dir()) {
    remove_dir_with_retries(*data / vurn_core::kApplicationId);
    std::error_code ec;
    // The icon before the entry, whose removal refreshes the desktop's caches without it.
    const auto icon = app_icon_path(dirs);
    const bool icon_removed = icon_written && icon && fs::remove(*icon, ec);
    const bool refreshed = service::remove_app_menu_entry(dirs, programs, first_run.image);
    if (icon_removed && !refreshed) service::refresh_desktop_caches(programs, *data);
    // What this run made and left empty goes (the caches it made, then its folders); whatever was
    // there before stays.
    for (const fs::path& cache : before.missing_caches) fs::remove(cache, ec);
    for (const fs::path& folder : before.missing_folders) (void)::rmdir(folder.c_str());
  }
  // The root (with the note of what the run made) last, so that a run killed before this point
  // still leaves the next one the note.
  if (first_run.root_created) {
    remove_dir_with_retries(root);
  } else {
    std::error_code ec;
    fs::remove(desktop_files_note_path(root), ec);
  }
  out.abandoned = true;
  return out;
}

}  // namespace tessaryn::ui
