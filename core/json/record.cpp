/*
 * Turns JSON values into typed results, and builds the message and offset of the error when a
 * value does not fit. A RecordReader gets its rules first and is then asked for one field after
 * another; faults are stored rather than returned, so a record's reader runs through its whole
 * list before finish() picks the one to report. For objects that choice follows the members'
 * places in the document, not the order of asking. Scalars, variants and tags are read by
 * functions that return their first fault directly. A value without a position gives an error
 * without one.
 */
#include "core/json/record.hpp"


#include "core/json/write.hpp"

namespace vurn_core::json {

namespace {

// Value marks a missing position with its own 32-bit sentinel, which Error would take for a real
// offset if it were passed on unchanged.
std::size_t off(std::uint32_t p) { return p == Value::no_pos ? Error::npos : p; }

// With `singular` false the plural stays even for one: "struct X with 1 elements".
std::string elements_text(std::string_view expected, std::size_t n, bool singular = true) {
  return std::string(expected) + " with " + std::to_string(n) + (singular && n == 1 ? " element" : " elements");
}

// "trailing characters" placed at the first byte of `at`, as the parser would report it.
Error trailing_at(const Value& at) {
  std::size_t o = off(at.begin_offset());
  // The offset lies one past the first byte, so a value starting at 7 gives 8. npos is passed
  // through untouched, because npos + 1 would no longer mean "no position".
  return make_error("trailing characters", o == Error::npos ? o : o + 1);
}

}  // namespace

std::string quoted_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s, Quoting::Message);
  return out;
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
      // Non-negative integers go through as_u64, since those above the int64 maximum would not fit
      // as_i64.
      return "integer `" + (v.is_negative() ? std::to_string(v.as_i64()) : std::to_string(v.as_u64())) + "`";
    case Kind::Float:
      // An integer too wide for 64 bits has Kind::Float, so it is caught here and shown with its
      // own digits, not as a rounded floating point number.
      if (v.is_wide_integer()) return "integer `" + std::string(v.wide_integer_text()) + "`";
      return "floating point `" + format_double(v.as_double()) + "`";
    case Kind::String:
      return "string " + quoted_text(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Needs at least one name: an empty list would give "one of " with nothing after it, so
// unknown_field and unknown_variant test for that before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::size_t type_error_offset(const Value& v) {
  if (v.is_array() || v.is_object()) return off(v.begin_offset());
  return off(v.end_offset());
}

Error invalid_type(const Value& found, std::string_view expected) {
  return make_error("invalid type: " + unexpected(found) + ", expected " + std::string(expected),
                    type_error_offset(found));
}

Error invalid_value(const Value& found, std::string_view expected) {
  return make_error("invalid value: " + unexpected(found) + ", expected " + std::string(expected),
                    type_error_offset(found));
}

Error missing_field(std::string_view name, std::size_t offset) {
  return make_error("missing field `" + std::string(name) + "`", offset);
}

Error duplicate_field(std::string_view name, std::size_t offset) {
  return make_error("duplicate field `" + std::string(name) + "`", offset);
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected, std::size_t offset) {
  std::string m = "unknown field `" + std::string(name) + "`, ";
  m += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return make_error(std::move(m), offset);
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected, std::size_t offset) {
  std::string m = "unknown variant `" + std::string(name) + "`, ";
  m += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return make_error(std::move(m), offset);
}

Error invalid_length(std::size_t n, std::string_view expected, std::size_t offset) {
  return make_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected), offset);
}

Error value_fault(const Value& at, std::string_view message) {
  std::size_t o = off(at.begin_offset());
  return make_error(std::string(message), o == Error::npos ? o : o + 1);
}

Error error_at(std::string message, const Value& at) { return make_error(std::move(message), off(at.end_offset())); }

// ---- Decoders -----------------------------------------------------------------------------------

Result<bool, Error> Decoder<bool>::read(const Value& v) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string, Error> Decoder<std::string>::read(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::string(v.as_string());
}

Result<double, Error> Decoder<double>::read(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.as_double();
}

Result<float, Error> Decoder<float>::read(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  // Narrowing from double rounds to the nearest precision float has, without a fault.
  return static_cast<float>(v.as_double());
}

namespace detail {

// An integer written beyond the 64-bit range is out of every integer type's range.
Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  // Tested before is_integer, because a wide integer has Kind::Float and would otherwise be
  // reported as a wrong type instead of a value out of range. With a max of 255, 256 and -1 are
  // invalid values while 1.5 is an invalid type.
  if (v.is_wide_integer()) return fail(invalid_value(v, name));
  if (!v.is_integer()) return fail(invalid_type(v, name));
  if (v.is_negative() || v.as_u64() > max) return fail(invalid_value(v, name));
  return v.as_u64();
}

Result<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (v.is_wide_integer()) return fail(invalid_value(v, name));
  if (!v.is_integer()) return fail(invalid_type(v, name));
  if (v.is_negative()) {
    if (v.as_i64() < min) return fail(invalid_value(v, name));
    return v.as_i64();
  }
  // Compared as unsigned before the cast: 9223372036854775808 would turn negative if it were cast
  // first and so slip under max.
  if (v.as_u64() > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, name));
  return static_cast<std::int64_t>(v.as_u64());
}

// On success `name` points into `v`, nothing is copied, so `v` must outlive its use. Success only
// means the name was found; whether it is in the list is settled by the caller, which reports an
// unknown variant or uses its fallback.
std::optional<Error> locate_variant(const Value& v, const Value*& name, std::span<const std::string_view> names) {
  const bool text = v.has_position();
  if (v.is_string()) {
    name = &v;
    return std::nullopt;
  }
  if (v.is_object()) {
    auto ms = v.members();
    if (text) {
      if (ms.empty()) return make_error("expected value", off(v.end_offset()));
    } else if (ms.size() != 1) {
      return make_error("invalid value: map, expected map with a single key");
    }
    // The variant's name comes first: an unknown one is reported before the shape of the rest.
    std::string_view key = ms[0].key();
    bool known = false;
    for (auto n : names) known = known || n == key;
    if (known) {
      if (!ms[0].value.is_null()) return invalid_type(ms[0].value, "unit");
      // Reached only for text, as a plain value with more than one member has been refused above.
      // The fault lies just after the first member's value, where the object should have closed.
      if (ms.size() > 1) return make_error("expected value", off(ms[0].value.end_offset()));
    }
    name = &ms[0].name;
    return std::nullopt;
  }
  if (text) return value_fault(v, "expected value");
  return invalid_type(v, "string or map");
}

}  // namespace detail

Result<std::size_t, Error> read_word(const Value& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return fail(invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is what Words casts to its enumeration, so the order of `names` matters to
    // callers.
    if (names[i] == v.as_string()) return i;
  }
  return fail(unknown_variant(v.as_string(), names, off(v.end_offset())));
}

// ---- RecordReader -------------------------------------------------------------------------------

void RecordReader::start(std::string_view name) {
  from_text_ = v_.has_position();
  expected_ = name.find(' ') == std::string_view::npos ? "struct " + std::string(name) : std::string(name);
  if (v_.is_object()) {
    // One flag per member, set once a field claims it. An empty known_ means that nothing is
    // tracked, which take(), skip() and finish() rely on.
    if (unknown_ == Unknown::Refuse) known_.assign(v_.size(), 0);
  } else if (v_.is_array() && form_ == Form::ObjectOrArray) {
    array_ = true;
  } else {
    shape_ = invalid_type(v_, expected_);
  }
}

// Finds the next field and makes it the current one for note(). In the array form the key is
// ignored and the count of calls so far is the position, so fields must be asked for in their
// declared order. Null means missing, or that the value is no record at all.
const Value* RecordReader::take(std::string_view key, bool is_required, bool required_in_array) {
  if (shape_) return nullptr;
  std::size_t field = fields_++;
  if (array_) {
    auto els = v_.elements();
    if (field < els.size()) {
      current_ = field;
      return &els[field];
    }
    if ((is_required || required_in_array) && missing_at_ == Error::npos) missing_at_ = field;
    return nullptr;
  }
  if (unknown_ == Unknown::Refuse) names_.push_back(key);
  auto ms = v_.members();
  const Value* found = nullptr;
  std::size_t found_at = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].key() != key) continue;
    // Every occurrence is marked, so a repeated member is never also reported as unknown.
    if (!known_.empty()) known_[i] = 1;
    if (!found || !from_text_) {
      // From text the first occurrence is read and a second one refused; a plain value keeps
      // the last.
      found = &ms[i].value;
      found_at = i;
    } else if (i < first_index_) {
      first_index_ = i;
      first_ = duplicate_field(key, off(ms[i].name.end_offset()));
    }
  }
  if (!found) {
    if (is_required && !missing_) missing_ = missing_field(key, off(v_.end_offset()));
    return nullptr;
  }
  current_ = found_at;
  return found;
}

// The key is not added to names_, so a tag does not appear among the expected names of an unknown
// field error.
void RecordReader::skip(std::string_view key) {
  if (shape_) return;
  if (array_) {
    ++fields_;
    return;
  }
  if (known_.empty()) return;
  auto ms = v_.members();
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].key() == key) known_[i] = 1;
  }
}

// Uses current_, so a fault in a member must be noted before the next field is taken. The
// comparison is strict: of two faults in the same member, the first noted stays.
void RecordReader::note(Error e, const Value& at) {
  if (e.offset == Error::npos) e.offset = off(at.end_offset());
  if (current_ < first_index_) {
    first_index_ = current_;
    first_ = std::move(e);
  }
}

std::optional<Error> RecordReader::finish() {
  if (shape_) return shape_;
  if (!array_) {
    if (!known_.empty()) {
      auto ms = v_.members();
      // The scan stops at the earliest stored fault, so an unknown member is reported only if it
      // stands before it. Without a fault first_index_ is the largest size_t and all members are
      // checked. Fields not yet asked for would count as unknown, so finish() comes last.
      for (std::size_t i = 0; i < ms.size() && i < first_index_; ++i) {
        if (!known_[i]) return unknown_field(ms[i].key(), names_, off(ms[i].name.end_offset()));
      }
    }
    if (first_) return first_;
    return missing_;
  }
  if (first_) return first_;
  auto els = v_.elements();
  // Say a and c are required, b is optional and the array is [1]. Lengths::Field reports length 2,
  // the position of c; Lengths::Count reports 1, the values given. Both expect 3 elements, as
  // fields_ counts optional and skipped fields too.
  if (missing_at_ != Error::npos) {
    if (lengths_ == Lengths::Count) {
      return invalid_length(els.size(), elements_text(expected_, fields_, false), off(v_.end_offset()));
    }
    return invalid_length(missing_at_, elements_text(expected_, fields_), off(v_.end_offset()));
  }
  if (els.size() > fields_) {
    if (!from_text_) return invalid_length(els.size(), "fewer elements in array");
    if (lengths_ == Lengths::Count) return make_error("trailing characters", off(v_.end_offset()));
    return trailing_at(els[fields_]);
  }
  return std::nullopt;
}

Result<std::size_t, Error> read_tag(const Value& v, std::string_view expected,
                                    std::span<const std::string_view> variants, std::string_view tag, Form form) {
  if (v.is_array() && form == Form::ObjectOrArray) {
    if (v.empty()) return fail(missing_field(tag, off(v.end_offset())));
    return read_word(v.elements()[0], variants);
  }
  if (!v.is_object()) return fail(invalid_type(v, expected));
  const bool text = v.has_position();
  const Member* found = nullptr;
  const Member* again = nullptr;
  for (const auto& m : v.members()) {
    if (m.key() != tag) continue;
    // Text keeps the first tag and remembers the second; a plain value keeps the last.
    if (!found || !text) {
      found = &m;
    } else if (!again) {
      again = &m;
    }
  }
  if (!found) return fail(missing_field(tag, off(v.end_offset())));
  auto index = read_word(found->value, variants);
  // A repeat is reported only when the first tag reads well, since a fault in that one comes
  // earlier in the document.
  if (index && again) return fail(duplicate_field(tag, off(again->name.end_offset())));
  return index;
}

}  // namespace vurn_core::json
