// Writes to standard output what the agent hands the pages for a status snapshot with every member
// of every status record set, as the pages' window receives it; the pages' check of their record
// types (app/web/tests/records/) compares its keys with the types' members.
#include <cstdio>
#include <string>

#include "core/json/write.hpp"
#include "core/status/problem_words.hpp"
#include "tests/support/status_snapshots.hpp"

int main() {
  const std::string text = vurn_core::json::write_pretty(
      vurn_core::status::status_json_for_windows(vurn_test::every_field_status_snapshot()));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return std::ferror(stdout) ? 1 : 0;
}
