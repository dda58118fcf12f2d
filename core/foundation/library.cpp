/*
 * Loads a shared library on first use and hands out its function addresses by index. The first
 * open runs load, which stores either an error or the full address table; later opens return that
 * same outcome, so a failure is not retried.
 */
#include "core/foundation/library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vurn_core {

// The strings and the name array are kept by pointer, not copied, so they must outlive this
// object.
OnDemandLibrary::OnDemandLibrary(const char* soname, const char* package, const char* purpose,
                                 std::span<const char* const> names)
    : soname_(soname), package_(package), purpose_(purpose), names_(names) {}

const Result<void, CoreError>& OnDemandLibrary::open() {
  std::call_once(once_, [this] { load(); });
  return outcome_;
}

void OnDemandLibrary::load() {
  const auto refuse = [this](const char* what, const char* why) {
    outcome_ = fail(CoreError::other(std::string(purpose_) + " needs " + soname_ + ", which " + what +
                                     "; install the package " + package_ + ": " + (why ? why : "")));
  };
  // RTLD_LOCAL: its functions reach this program only through the addresses resolved here.
  void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return refuse("couldn't be loaded", ::dlerror());
  auto addresses = std::make_unique<void*[]>(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    addresses[i] = ::dlsym(handle, names_[i]);
    if (!addresses[i]) {
      const std::string missing = std::string(names_[i]) + " is missing from it";
      // The library stays loaded: another part of the process may have it open too.
      return refuse("is too old for this program", missing.c_str());
    }
  }
  // The table is stored before the flag: a thread that reads the flag as true in address() then
  // sees every entry, without going through call_once.
  addresses_ = std::move(addresses);
  ready_.store(true, std::memory_order_release);
}

void* OnDemandLibrary::address(std::size_t index) {
  if (!ready_.load(std::memory_order_acquire) && !open()) {
    std::fprintf(stderr, "tessaryn: %s\n", outcome_.error().text().c_str());
    std::abort();
  }
  return addresses_[index];
}

}  // namespace vurn_core
