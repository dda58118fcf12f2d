#pragma once

// Holds a record's field list to the record itself: every member listed exactly once, nothing
// listed that isn't a member. A member added to the record but not to its list would be neither
// written, read nor compared; this is the check that catches it.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/pfr/core.hpp>
#include <boost/pfr/tuple_size.hpp>

#include "core/json/fields.hpp"

namespace vurn_test {

namespace detail {
class FieldSeen : public vurn_core::json::EachField<FieldSeen> {
 public:
  template <class T>
  void field(std::string_view, const T& member) {
    seen.push_back(&member);
  }

  std::vector<const void*> seen;
};
}  // namespace detail

// What is wrong with `fields` as the list of T's members, one line each ("member 3 of 20 is not
// in the list"), members counted from 0 in declaration order; empty when the list is whole.
template <class T, class Fields>
std::vector<std::string> field_list_faults(const Fields& fields) {
  const T record{};
  detail::FieldSeen listed;
  fields(listed, record);
  constexpr std::size_t count = boost::pfr::tuple_size_v<T>;
  std::vector<const void*> members(count);
  boost::pfr::for_each_field(record, [&](const auto& member, std::size_t i) { members[i] = &member; });

  std::vector<std::string> faults;
  const std::string of = " of " + std::to_string(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t times = 0;
    for (const void* p : listed.seen) times += p == members[i] ? 1 : 0;
    if (times == 0) faults.push_back("member " + std::to_string(i) + of + " is not in the list");
    if (times > 1)
      faults.push_back("member " + std::to_string(i) + of + " is listed " + std::to_string(times) + " times");
  }
  for (std::size_t j = 0; j < listed.seen.size(); ++j) {
    bool member = false;
    for (const void* p : members) member = member || p == listed.seen[j];
    if (!member) faults.push_back("entry " + std::to_string(j) + " of the list is no member of the record");
  }
  return faults;
}

}  // namespace vurn_test
