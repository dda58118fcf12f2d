#include "app/src/ui/commands/diagnostics.hpp"

#include <algorithm>
#include <vector>

#include "app/src/ui/opener.hpp"
#include "core/foundation/atomic.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/status/json.hpp"
#include "core/telemetry/diagnostics.hpp"

namespace tessaryn::ui::commands {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using vurn_core::CoreError;

namespace {
constexpr std::size_t kKept = 4;  // besides the new one
}  // namespace

vurn_core::Result<fs::path, CoreError> write_diagnostics_file(const fs::path& root, std::string_view status_text,
                                                             std::uint64_t unix_seconds) {
  const fs::path folder = root / "logs" / "diagnostics";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return vurn_core::fail(CoreError::other(ec.message()));
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return vurn_core::fail(CoreError::other(ec.message()));
  std::sort(entries.begin(), entries.end());
  if (entries.size() > kKept) {
    for (std::size_t i = 0; i + kKept < entries.size(); ++i) {
      std::error_code ignored;
      fs::remove(entries[i], ignored);
    }
  }
  const fs::path file = folder / ("tessaryn-diagnostics-" + std::to_string(unix_seconds) + ".txt");
  const std::string report = vurn_core::telemetry::diagnostics::build_diagnostics_report(root, status_text);
  if (auto written = vurn_core::write_file_atomic(file, report, true); !written) {
    return vurn_core::fail(CoreError::other(written.error().detail()));
  }
  return file;
}

awaitable<Answer> save_diagnostics(CommandEnv& env, const Args&) {
  const std::string status_text = vurn_core::json::write_pretty(vurn_core::status::to_json(get_ui_status(env.ui)));
  const auto since = env.clock.wall_now().time_since_epoch();
  const std::uint64_t seconds =
      since.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()) : 0;
  auto job = [root = env.ui.root, status_text, seconds] { return write_diagnostics_file(root, status_text, seconds); };
  vurn_core::Result<fs::path, CoreError> written = vurn_core::fail(CoreError());
  try {
    written = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail_with(std::string("Saving the diagnostics failed: ") + e.what());
  }
  if (!written) co_return fail_with(std::move(written).error());
  show_file_in_folder(env.programs, *written);
  co_return vurn_core::json::Value(written->string());
}

}  // namespace tessaryn::ui::commands
