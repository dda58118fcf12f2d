/*
 * Turns macros set by the build into plain functions, so that callers need just the header and a
 * link to this object. Each macro must be defined when this file is compiled and expand to a
 * string; a missing one stops the build here and not in a test.
 */
#include "tests/support/built.hpp"

namespace vurn_test::built {

const char* tessaryn() { return VURN_TESSARYN_BINARY; }
const char* fake_engine() { return VURN_FAKE_ENGINE; }
const char* fake_nvml() { return VURN_FAKE_NVML; }
const char* fake_indicator() { return VURN_FAKE_INDICATOR; }
const char* late_indicator_bus() { return VURN_LATE_INDICATOR_BUS; }
const char* lone_env_writes() { return VURN_LONE_ENV_WRITES; }
const char* config_doc_edit() { return VURN_CONFIG_DOC_EDIT; }
const char* update_probe() { return VURN_UPDATE_PROBE; }
const char* kill_at() { return VURN_KILL_AT; }
const char* pause_at_lock() { return VURN_PAUSE_AT_LOCK; }
const char* pidfd_refused() { return VURN_PIDFD_REFUSED; }
const char* log_writer() { return VURN_LOG_WRITER; }
const char* memfd_numbers() { return VURN_MEMFD_NUMBERS; }
const char* screenshot_dir() { return VURN_SCREENSHOT_DIR; }
const char* pages_manifest() { return VURN_PAGES_MANIFEST; }
const char* test_source_dir() { return VURN_TEST_SOURCE_DIR; }

}  // namespace vurn_test::built
