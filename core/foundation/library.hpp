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
#include <tuple>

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
//
// A library reached from many places, with no one place to open it first (OpenSSL), lists its
// functions as X(name, number of arguments) instead: the types come from its header's own
// declarations, and the forwarder opens the library when first called.
//   LIST(VURN_LIBRARY_INDEX_N)  LIST(VURN_LIBRARY_NAME_N)  LIST(VURN_LIBRARY_FORWARD_N)
#define VURN_LIBRARY_INDEX(ret, name, params, args) i_##name,
#define VURN_LIBRARY_NAME(ret, name, params, args) #name,
#define VURN_LIBRARY_FORWARD(ret, name, params, args)                            \
  extern "C" __attribute__((visibility("hidden"))) ret(name) params {           \
    return reinterpret_cast<decltype(&::name)>(library().address(i_##name)) args; \
  }

namespace vurn_core::library_detail {
template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};
}  // namespace vurn_core::library_detail

#define VURN_LIBRARY_INDEX_N(name, n) i_##name,
#define VURN_LIBRARY_NAME_N(name, n) #name,
#define VURN_LIBRARY_SIG(name) ::vurn_core::library_detail::Signature<decltype(&::name)>
#define VURN_LIBRARY_ARG(name, i) typename VURN_LIBRARY_SIG(name)::template Arg<i> a##i
#define VURN_LIBRARY_PARAMS_0(name)
#define VURN_LIBRARY_PARAMS_1(name) VURN_LIBRARY_ARG(name, 0)
#define VURN_LIBRARY_PARAMS_2(name) VURN_LIBRARY_PARAMS_1(name), VURN_LIBRARY_ARG(name, 1)
#define VURN_LIBRARY_PARAMS_3(name) VURN_LIBRARY_PARAMS_2(name), VURN_LIBRARY_ARG(name, 2)
#define VURN_LIBRARY_PARAMS_4(name) VURN_LIBRARY_PARAMS_3(name), VURN_LIBRARY_ARG(name, 3)
#define VURN_LIBRARY_PARAMS_5(name) VURN_LIBRARY_PARAMS_4(name), VURN_LIBRARY_ARG(name, 4)
#define VURN_LIBRARY_PARAMS_6(name) VURN_LIBRARY_PARAMS_5(name), VURN_LIBRARY_ARG(name, 5)
#define VURN_LIBRARY_PARAMS_7(name) VURN_LIBRARY_PARAMS_6(name), VURN_LIBRARY_ARG(name, 6)
#define VURN_LIBRARY_ARGS_0
#define VURN_LIBRARY_ARGS_1 a0
#define VURN_LIBRARY_ARGS_2 VURN_LIBRARY_ARGS_1, a1
#define VURN_LIBRARY_ARGS_3 VURN_LIBRARY_ARGS_2, a2
#define VURN_LIBRARY_ARGS_4 VURN_LIBRARY_ARGS_3, a3
#define VURN_LIBRARY_ARGS_5 VURN_LIBRARY_ARGS_4, a4
#define VURN_LIBRARY_ARGS_6 VURN_LIBRARY_ARGS_5, a5
#define VURN_LIBRARY_ARGS_7 VURN_LIBRARY_ARGS_6, a6
#define VURN_LIBRARY_FORWARD_N(name, n)                                                                          \
  extern "C" __attribute__((visibility("hidden"))) typename VURN_LIBRARY_SIG(name)::Result(name)(                \
      VURN_LIBRARY_PARAMS_##n(name)) {                                                                          \
    return reinterpret_cast<decltype(&::name)>(library().address(i_##name))(VURN_LIBRARY_ARGS_##n);             \
  }
