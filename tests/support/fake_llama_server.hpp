#pragma once

// A stand-in for the language-model server's device listing: a small shell program named
// llama-server that answers `--list-devices` with the given output, error text and exit code, or
// hangs (for time limits). Every run appends a line with its LD_LIBRARY_PATH to `runs_file`.

#include <filesystem>
#include <optional>
#include <string>

namespace vurn_test {

struct FakeListing {
  std::string out;   // standard output, e.g. "  Vulkan0: Test GPU (24560 MiB, 23000 MiB free)"
  std::string err;   // standard error
  int exit_code = 0;
  bool hang = false;  // sleeps for a minute after printing
  int signal = 0;     // ends itself with this signal after printing
  std::optional<std::filesystem::path> runs_file;
};

// The program text.
std::string fake_llama_server_script(const FakeListing& listing);

// Writes `dir`/llama-server (mode 0755).
void install_fake_llama_server(const std::filesystem::path& dir, const FakeListing& listing);

// How many times the program ran, as counted in `runs_file`.
std::size_t fake_llama_server_runs(const std::filesystem::path& runs_file);

}  // namespace vurn_test
