#pragma once

// System libraries that only some work needs (curl with its TLS stack for https://, libarchive
// for the store's packages, libopus for audio) are opened when first needed instead of being
// linked: the program then starts without mapping and relocating them and everything they link,
// which is most of what a short command such as `status` or `--version` would spend. Each such
// library has a source file in the layer that uses it defining that library's functions as
// forwarders to the addresses resolved here, so that callers use the library's own header and
// names unchanged; those forwarders are not exported, so the library itself still binds to its
// own functions.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core {

class OnDemandLibrary {
 public:
  // `soname`: the name the system's loader finds the library by ("libcurl.so.4"); `package`: the
  // Debian package that carries it, named in the error; `purpose`: what it is needed for, as a
  // person reads it ("Sending HTTPS requests"); `names`: every function the forwarders reach.
  OnDemandLibrary(const char* soname, const char* package, const char* purpose, std::span<const char* const> names);
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // Opens the library and resolves every name, once per process (any thread); the outcome
  // afterwards. A library that is missing or lacks one of the names fails with a text that says
  // what can't be done and which package to install; the loader's own text follows after ": ".
  const Result<void, CoreError>& open();

  // The address of names[index], opening the library first when needed. Called only by the
  // forwarders, whose callers open() the library first and so meet its failure as an error; one
  // reached when the library can't be opened ends the process with the reason on standard error.
  void* address(std::size_t index);

 private:
  void load();

  const char* soname_;
  const char* package_;
  const char* purpose_;
  std::span<const char* const> names_;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  Result<void, CoreError> outcome_;
  std::unique_ptr<void*[]> addresses_;
};

}  // namespace vurn_core

// The pieces of a library's forwarders, from one list of its functions written as
// X(return type, name, (parameters), (arguments)):
//   enum Function { LIST(VURN_LIBRARY_INDEX) kFunctions };
//   constexpr const char* kNames[] = {LIST(VURN_LIBRARY_NAME)};
//   LIST(VURN_LIBRARY_FORWARD)   // with `vurn_core::OnDemandLibrary& library()` in scope
#define VURN_LIBRARY_INDEX(ret, name, params, args) i_##name,
#define VURN_LIBRARY_NAME(ret, name, params, args) #name,
#define VURN_LIBRARY_FORWARD(ret, name, params, args)                            \
  extern "C" __attribute__((visibility("hidden"))) ret(name) params {           \
    return reinterpret_cast<decltype(&::name)>(library().address(i_##name)) args; \
  }
