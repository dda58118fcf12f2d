#pragma once

// The engine programs' stand-ins (tests/support/programs/fake_engine.cpp): one executable that acts
// as llama-swap, llama-server or whisper-server by the name it is installed under. Each installed
// copy reads its test modes from "<program>.mode" and appends its process id and arguments to
// "<program>.runs".

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vurn_test {

// The built stand-in.
std::filesystem::path fake_engine_program();

// Installs the stand-in at `path` (a hard link, or a copy across file systems; mode 0755), whose
// name chooses the program, with `modes` as its mode file (none written when empty).
void install_fake_engine(const std::filesystem::path& path, const std::string& modes = "");

// The runs recorded for the program at `path`: each "<pid> <arguments...>".
std::vector<std::string> fake_engine_runs(const std::filesystem::path& path);

// The process ids of those runs.
std::vector<pid_t> fake_engine_pids(const std::filesystem::path& path);

// Whether a process with this id still runs (a zombie counts as gone).
bool process_alive(pid_t pid);

// Lets the stand-in at `path`, installed with the `listen_gate` mode, listen: writes the file named
// like it with ".listen" appended.
void open_listen_gate(const std::filesystem::path& path);

// Lets the streams of the stand-in at `path`, installed with the `gate_stream` mode, go on past
// their first event: writes the file named like it with ".go" appended.
void open_stream_gate(const std::filesystem::path& path);

// Waits (real time, polling every 10 ms, at most `limit_ms`) until `path` has at least `n` runs.
bool wait_for_runs(const std::filesystem::path& path, std::size_t n, int limit_ms = 10000);

}  // namespace vurn_test
