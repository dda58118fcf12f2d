#pragma once

// What the fuzz targets share: the input as text, a loud stop that libFuzzer reports as a crash
// with the input that caused it, and the read/write round trip every document reader must pass.
//
// A reader whose record has a writer gets a target of three lines:
//   #include "fuzz/fuzz.hpp"
//   #include "core/<layer>/<module>.hpp"
//   VURN_FUZZ_ROUND_TRIP(vurn_core::<ns>::parse_thing, vurn_core::<ns>::render_thing)
// and a line vurn_fuzz(<name>) in fuzz/CMakeLists.txt, with a seed or two in fuzz/corpus/<name>/.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vurn_fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fault(const char* what, std::string_view first = {}, std::string_view second = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!first.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(first.size()), first.data());
  if (!second.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(second.size()), second.data());
  std::abort();
}

// A new folder of the run's own in the temporary folder (TMPDIR, else /tmp), its name `prefix`
// and a unique ending; removed when the run ends (a crash leaves it beside its input).
inline std::filesystem::path own_temp_folder(std::string_view prefix) {
  static std::vector<std::filesystem::path> made;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string name = (base / prefix).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) fault("no folder of the run's own", name);
  if (made.empty()) {
    std::atexit([] {
      for (const auto& dir : made) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    });
  }
  made.emplace_back(name);
  return made.back();
}

enum class Written { Stable, AnyOrder };

// Whatever `read` accepts, `render` writes as text that `read` takes back as an equal record,
// and (unless the written order of members is left open) writing that record again gives the
// same text.
template <class Read, class Render>
void round_trip(std::string_view input, Read read, Render render, Written form = Written::Stable) {
  auto first = read(input);
  if (!first) return;
  std::string written = render(*first);
  auto second = read(written);
  if (!second) fault("the written form is not read back", written, second.error().text());
  if (!(*second == *first)) fault("the written form reads back as another record", written);
  if (form == Written::AnyOrder) return;
  std::string again = render(*second);
  if (again != written) fault("writing the record read back gives other text", written, again);
}

}  // namespace vurn_fuzz

#define VURN_FUZZ_ROUND_TRIP(read, render)                                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    vurn_fuzz::round_trip(vurn_fuzz::text(data, size), read, render);                 \
    return 0;                                                                         \
  }
