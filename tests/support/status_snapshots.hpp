#pragma once

// Status snapshots for the tests: the smallest one the agent publishes, one with every record
// filled (the golden JSON forms are written from it), and one with every member of every status
// record set, for the checks that compare what the agent writes with what its readers expect.

#include "core/status/records.hpp"

namespace vurn_test {

vurn_core::status::StatusSnapshot minimal_status_snapshot();
vurn_core::status::StatusSnapshot full_status_snapshot();
// The full snapshot with what it leaves at its defaults set too: every member that the JSON form
// may leave out is written.
vurn_core::status::StatusSnapshot every_field_status_snapshot();

}  // namespace vurn_test
