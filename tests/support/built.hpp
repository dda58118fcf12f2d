#pragma once

// Where this build put the programs and libraries the tests start or load, and the tests' own
// source folder. They are kept out of the test files' compile commands, which then name no path
// of one checkout: the compiler cache serves every checkout's test files the same objects, and
// only built.cpp is compiled for each.

namespace vurn_test::built {

const char* tessaryn();         // the agent's program
const char* fake_engine();      // the engine programs' stand-in
const char* fake_nvml();        // the GPU management library's stand-in
const char* fake_indicator();   // the tray indicator library's stand-in
const char* late_indicator_bus();  // brings the indicator library its bus after its look for the watcher
const char* lone_env_writes();     // ends a program at an environment write made beside another thread
const char* config_doc_edit();  // the configuration-document driver
const char* update_probe();     // the installed program of another version
const char* pause_at_lock();    // holds a command at its first wait for connect.lock
const char* pidfd_refused();    // runs a program with pidfd_open refused (seccomp)
const char* kill_at();          // the library that ends a program at its Nth file operation
const char* log_writer();       // logs through the agent's file sink, then dies as told
const char* memfd_numbers();    // the library that gives in-memory files numbers of their own
const char* screenshot_dir();   // where the desktop tests leave their screenshots
const char* pages_manifest();   // the built pages' manifest; empty where the pages weren't built
const char* test_source_dir();  // tests/ in the checkout

}  // namespace vurn_test::built
