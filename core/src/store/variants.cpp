/*
 * Supplies the ordered list of engine build suffixes. A registered function is asked on each call;
 * without one, the list comes from a pin or a PATH search made on first use. The mutex guards just
 * the registered function.
 */
#include "vurn_core/store/variants.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "vurn_core/facts.hpp"
#include "vurn_core/log.hpp"

namespace vurn_core::store {

namespace {

std::mutex g_mutex;
// The local static is constructed on first use, so a call during static initialisation still finds
// a valid object. Callers hold g_mutex while they use the reference.
std::function<std::vector<std::string>()>& source() {
  static std::function<std::vector<std::string>()> s;
  return s;
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry before a colon means the current directory: ":/bin" tries "./" + program
    // first.
    std::string full = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
    if (::access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::vector<std::string> built_in() {
  static const std::vector<std::string> list = [] {
    if (auto pin = facts::engine_build_pin()) {
      LOG_INFO("vurn_core::store", "engine build pinned by TESSARYN_ENGINE_BUILD", {"build", *pin});
      return std::vector<std::string>{"-" + *pin};
    }
    std::vector<std::string> l;
    if (on_path("nvidia-smi") || on_path("rocm-smi")) l.emplace_back("-vulkan");
    l.emplace_back("");
    LOG_INFO("vurn_core::store", "gpu probe (engine builds preferred in this order, cpu fallback)",
             {"accel", l.size() > 1 ? std::string("[\"vulkan\"]") : std::string("[]")});
    return l;
  }();
  return list;
}

}  // namespace

std::vector<std::string> engine_build_variants() {
  std::function<std::vector<std::string>()> s;
  {
    // The function is copied under the lock and run after its release, so a source may itself call
    // set_engine_build_variants without deadlock.
    std::lock_guard lock(g_mutex);
    s = source();
  }
  return s ? s() : built_in();
}

void set_engine_build_variants(std::function<std::vector<std::string>()> s) {
  std::lock_guard lock(g_mutex);
  source() = std::move(s);
}

}  // namespace vurn_core::store
