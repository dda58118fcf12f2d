/*
 * Builds errors and renders them as text. Each factory sets a kind and the payload that kind uses,
 * leaving the other fields at their defaults; append_to and the is_ tests later choose fields by
 * that kind. Payload stays separate from the fixed words around it, which are added only when text
 * is asked for. Equality compares kind and payload instead of rendered text, since different kinds
 * can read alike.
 */
#include "core/foundation/error.hpp"

#include <cerrno>
#include <ostream>

namespace vurn_core {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Json: return "Json";
    case ErrorKind::ChecksumMismatch: return "ChecksumMismatch";
    case ErrorKind::SizeMismatch: return "SizeMismatch";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::BrennixApi: return "BrennixApi";
    case ErrorKind::Zenoh: return "Zenoh";
    case ErrorKind::InvalidCommand: return "InvalidCommand";
    case ErrorKind::Onboarding: return "Onboarding";
    case ErrorKind::UnsupportedSessionSchema: return "UnsupportedSessionSchema";
    case ErrorKind::NotOnboarded: return "NotOnboarded";
    case ErrorKind::UnsupportedPlatform: return "UnsupportedPlatform";
    case ErrorKind::ArtifactStore: return "ArtifactStore";
    case ErrorKind::NoArtifact: return "NoArtifact";
    case ErrorKind::Other: return "Other";
    case ErrorKind::AppChange: return "AppChange";
  }
  // The switch has no default, so a compiler can warn about a kind without a name. This line
  // serves values outside the enumeration, which a cast can produce.
  return "?";
}

CoreError CoreError::io(std::error_code code) {
  CoreError e(ErrorKind::Io, code.message());
  e.code_ = code;
  return e;
}

CoreError CoreError::io_errno(int errno_value) {
  // errno values are POSIX numbers; under the generic category they compare equal to the std::errc
  // names used below.
  return io(std::error_code(errno_value, std::generic_category()));
}

// Only the wording is replaced: is_not_found and its siblings still judge by the code.
CoreError CoreError::io(std::error_code code, std::string message) {
  CoreError e(ErrorKind::Io, std::move(message));
  e.code_ = code;
  return e;
}

CoreError CoreError::http(HttpFailure failure) {
  CoreError e(ErrorKind::Http, std::move(failure.message));
  e.causes_ = std::move(failure.causes);
  // The reason shares code_ with Io errors, which is why the is_ tests check the kind first: an
  // Http failure never passes them.
  e.code_ = failure.reason;
  return e;
}

CoreError CoreError::json(std::string message) { return CoreError(ErrorKind::Json, std::move(message)); }

CoreError CoreError::checksum_mismatch(std::string what) {
  return CoreError(ErrorKind::ChecksumMismatch, std::move(what));
}

CoreError CoreError::size_mismatch(std::string what, std::uint64_t expected, std::uint64_t got) {
  CoreError e(ErrorKind::SizeMismatch, std::move(what));
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

CoreError CoreError::cancelled() { return CoreError(ErrorKind::Cancelled, {}); }

CoreError CoreError::brennix_api(std::uint16_t status, std::string text) {
  CoreError e(ErrorKind::BrennixApi, std::move(text));
  e.status_ = status;
  return e;
}

CoreError CoreError::zenoh(std::string text) { return CoreError(ErrorKind::Zenoh, std::move(text)); }
CoreError CoreError::invalid_command(std::string text) {
  return CoreError(ErrorKind::InvalidCommand, std::move(text));
}
CoreError CoreError::onboarding(std::string text) { return CoreError(ErrorKind::Onboarding, std::move(text)); }
CoreError CoreError::unsupported_session_schema(std::string schema) {
  return CoreError(ErrorKind::UnsupportedSessionSchema, std::move(schema));
}
CoreError CoreError::not_onboarded() { return CoreError(ErrorKind::NotOnboarded, {}); }

CoreError CoreError::unsupported_platform(const char* what) {
  // A null `what` becomes empty text, as building a std::string from null is undefined.
  CoreError e(ErrorKind::UnsupportedPlatform, what ? what : "");
  // Only the pointer is kept, so the text must outlive the error and its copies, as a string
  // literal does.
  e.category_ = what;
  return e;
}

CoreError CoreError::artifact_store(std::string text) {
  return CoreError(ErrorKind::ArtifactStore, std::move(text));
}
CoreError CoreError::no_artifact(std::string text) { return CoreError(ErrorKind::NoArtifact, std::move(text)); }
CoreError CoreError::other(std::string text) { return CoreError(ErrorKind::Other, std::move(text)); }

// The message is owned but `category` is kept as a pointer, so it needs the same lifetime as a
// literal. Rendering shows only the message; the category is read through category().
CoreError CoreError::app_change(const char* category, std::string message) {
  CoreError e(ErrorKind::AppChange, std::move(message));
  e.category_ = category;
  return e;
}

bool CoreError::is_not_found() const noexcept {
  // Comparing with std::errc goes through the code's category, so a matching system_category code
  // counts as well as a generic one.
  return kind_ == ErrorKind::Io && code_ == std::errc::no_such_file_or_directory;
}

bool CoreError::is_disk_full() const noexcept {
  // std::errc has no name for EDQUOT, so the quota case is tested by number.
  return kind_ == ErrorKind::Io && (code_ == std::errc::no_space_on_device || code_.value() == EDQUOT);
}

bool CoreError::is_not_allowed() const noexcept {
  return kind_ == ErrorKind::Io &&
         (code_ == std::errc::permission_denied || code_ == std::errc::operation_not_permitted ||
          code_ == std::errc::read_only_file_system);
}

void CoreError::append_to(std::string& out) const {
  switch (kind_) {
    case ErrorKind::Io:
      out += "io: ";
      out += text_;
      return;
    case ErrorKind::Http: {
      // Each layer of the chain once: a cause whose text is already present adds nothing.
      std::string joined = text_;
      // The search covers all text joined so far: "send failed: timed out" with causes "timed out"
      // and "no route" gives "send failed: timed out: no route". An empty cause is found in any
      // text and adds nothing.
      for (const auto& cause : causes_) {
        if (joined.find(cause) != std::string::npos) continue;
        joined += ": ";
        joined += cause;
      }
      // Joining happened in a separate string, so text already in `out` could not hide a cause.
      out += "http: ";
      out += joined;
      return;
    }
    case ErrorKind::Json:
      out += "json: ";
      out += text_;
      return;
    case ErrorKind::ChecksumMismatch:
      out += "checksum mismatch for ";
      out += text_;
      return;
    // For "a.bin" with sizes 100 and 80 this reads "size mismatch for a.bin: expected 100, got
    // 80".
    case ErrorKind::SizeMismatch:
      out += "size mismatch for ";
      out += text_;
      out += ": expected ";
      out += std::to_string(expected_);
      out += ", got ";
      out += std::to_string(got_);
      return;
    case ErrorKind::Cancelled:
      out += "cancelled";
      return;
    case ErrorKind::BrennixApi:
      out += "control api: ";
      out += std::to_string(status_);
      out += ' ';
      out += text_;
      return;
    case ErrorKind::Zenoh:
      out += "zenoh: ";
      out += text_;
      return;
    case ErrorKind::InvalidCommand:
      out += "invalid command: ";
      out += text_;
      return;
    case ErrorKind::Onboarding:
      out += "onboarding: ";
      out += text_;
      return;
    case ErrorKind::UnsupportedSessionSchema:
      out += "unsupported session schema: ";
      out += text_;
      return;
    case ErrorKind::NotOnboarded:
      out += "not onboarded";
      return;
    case ErrorKind::UnsupportedPlatform:
      out += "unsupported on this platform: ";
      out += text_;
      return;
    // Both kinds read the same; callers tell them apart by kind().
    case ErrorKind::ArtifactStore:
    case ErrorKind::NoArtifact:
      out += "artifact store: ";
      out += text_;
      return;
    // These carry a complete message of their own, so no prefix is added.
    case ErrorKind::Other:
    case ErrorKind::AppChange:
      out += text_;
      return;
  }
}

std::string CoreError::text() const {
  std::string out;
  append_to(out);
  return out;
}

bool operator==(const CoreError& a, const CoreError& b) {
  // Error codes are equal only if number and category both match, which is stricter than the
  // std::errc comparisons above.
  if (a.kind_ != b.kind_ || a.text_ != b.text_ || a.causes_ != b.causes_ || a.code_ != b.code_ ||
      a.expected_ != b.expected_ || a.got_ != b.got_ || a.status_ != b.status_)
    return false;
  // Comparing characters instead of pointers makes equal words at different addresses equal. A
  // null category counts as an empty one.
  std::string_view ca = a.category(), cb = b.category();
  return ca == cb;
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.text(); }

}  // namespace vurn_core
