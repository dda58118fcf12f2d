#include "app/src/ui/opener.hpp"

#include <cctype>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"

namespace tessaryn::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaryn::ui::windows";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string>& kept_from_opened_apps() {
  static std::vector<std::string> names;
  return names;
}

vurn_core::Result<void, std::error_code> start_opener(vurn_core::platform::Programs& programs, std::string target) {
  vurn_core::runtime::process::Command command;
  command.program = "xdg-open";
  command.args = {std::move(target)};
  command.env_remove = kept_from_opened_apps();
  auto started = programs.start_detached(command);
  if (!started) return vurn_core::fail(started.error().io_code());
  return {};
}

}  // namespace

void keep_from_opened_apps(std::string name) { kept_from_opened_apps().push_back(std::move(name)); }

bool is_web_address(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const auto scheme = url.substr(0, sep);
  return same_ignoring_case(scheme, "http") || same_ignoring_case(scheme, "https");
}

void open_url_in_browser(vurn_core::platform::Programs& programs, std::string_view url) {
  if (!is_web_address(url)) {
    LOG_WARN(kTarget, "refusing to open a non-web URL", {"url", std::string(url)});
    return;
  }
  (void)start_opener(programs, std::string(url));
}

void show_file_in_folder(vurn_core::platform::Programs& programs, const fs::path& file) {
  const fs::path folder = file.has_parent_path() && file.parent_path() != file ? file.parent_path() : file;
  if (auto started = start_opener(programs, folder.string()); !started) {
    LOG_WARN(kTarget, "could not show the file", {"file", file.string()}, {"error", started.error().message()});
  }
}

void open_logs_folder(vurn_core::platform::Programs& programs, const fs::path& root) {
  const fs::path folder = vurn_core::logs_dir(root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (auto started = start_opener(programs, folder.string()); !started) {
    LOG_WARN(kTarget, "could not open the folder", {"dir", folder.string()}, {"error", started.error().message()});
  }
}

}  // namespace tessaryn::ui
