#pragma once

// The core library's one error type. Every failure of the library reaches its callers as a
// CoreError: a kind, the payload that kind needs, and a one-line text (text()) that is the form in
// which errors reach users and logs.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>


namespace vurn_core {

// The kinds, in declaration order.
enum class ErrorKind : std::uint8_t {
  Io,
  Http,
  Json,
  ChecksumMismatch,
  SizeMismatch,
  Cancelled,
  BrennixApi,
  Zenoh,
  InvalidCommand,
  Onboarding,
  UnsupportedSessionSchema,
  NotOnboarded,
  UnsupportedPlatform,
  ArtifactStore,
  NoArtifact,
  Other,
  AppChange,
};

// The name of a kind as written in code ("Io", "SizeMismatch", ...), for diagnostics and tests.
std::string_view kind_name(ErrorKind kind) noexcept;

// What the HTTP client hands over when one of its failures becomes a CoreError: its own text and
// its chain of causes, nearest cause first.
struct HttpFailure {
  std::string message;
  std::vector<std::string> causes;
  // What kind of transport failure it was, where that matters to a caller: timed_out,
  // connection_refused or host_unreachable; empty otherwise.
  std::error_code reason{};
};

class CoreError {
 public:
  // An empty `Other` error; exists so that results can hold a default error.
  CoreError() = default;

  // --- Io: a file-system or socket error of the operating system ---------------------------
  static CoreError io(std::error_code code);
  // An errno value as reported by a system call.
  static CoreError io_errno(int errno_value);
  // An I/O failure whose own text is `message` (the code stays for callers that test it).
  static CoreError io(std::error_code code, std::string message);

  // --- Http: the HTTP client's failure with its chain of causes ------------------------------
  static CoreError http(HttpFailure failure);

  // --- Json: a failure of the JSON reader or writer, given as its own text (json::Error::text(),
  // with its position when it has one) -------------------------------------------------------
  static CoreError json(std::string message);

  static CoreError checksum_mismatch(std::string what);
  static CoreError size_mismatch(std::string what, std::uint64_t expected, std::uint64_t got);
  static CoreError cancelled();
  static CoreError brennix_api(std::uint16_t status, std::string text);
  static CoreError zenoh(std::string text);
  static CoreError invalid_command(std::string text);
  static CoreError onboarding(std::string text);
  static CoreError unsupported_session_schema(std::string schema);
  static CoreError not_onboarded();
  // `what` names the missing facility; it is a fixed text of the program.
  static CoreError unsupported_platform(const char* what);
  static CoreError artifact_store(std::string text);
  static CoreError no_artifact(std::string text);
  static CoreError other(std::string text);
  // `category` is a fixed analytics word ("config_unreadable", "config_write_failed", ...).
  static CoreError app_change(const char* category, std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind k) const noexcept { return kind_ == k; }

  // The rendered one-line text, e.g. "io: No such file or directory".
  std::string text() const;
  // Appends the rendered text to `out`.
  void append_to(std::string& out) const;

  // --- payload access ----------------------------------------------------------------------
  // Io: the operating system's error code; Http: the failure's reason (HttpFailure::reason);
  // empty for other kinds.
  std::error_code io_code() const noexcept { return code_; }
  // True for an Io error that says the file or folder does not exist.
  bool is_not_found() const noexcept;
  // True for an Io error that says the disk (or this account's quota on it) is full.
  bool is_disk_full() const noexcept;
  // True for an Io error that says this account may not do it: no access, or a read-only disk.
  bool is_not_allowed() const noexcept;
  // The main text of the payload: the what of ChecksumMismatch/SizeMismatch, the text of the
  // text-carrying kinds, the HTTP client's own message, the AppChange message, the Io text.
  const std::string& detail() const noexcept { return text_; }
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  std::uint16_t status() const noexcept { return status_; }
  // AppChange: the analytics category; UnsupportedPlatform: the missing facility.
  const char* category() const noexcept { return category_ ? category_ : ""; }

  friend bool operator==(const CoreError& a, const CoreError& b);

 private:
  CoreError(ErrorKind k, std::string text) : kind_(k), text_(std::move(text)) {}

  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
  std::vector<std::string> causes_;
  std::error_code code_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::uint16_t status_ = 0;
  const char* category_ = nullptr;
};

inline std::string to_string(const CoreError& e) { return e.text(); }
std::ostream& operator<<(std::ostream& os, const CoreError& e);

}  // namespace vurn_core

template <>
struct fmt::formatter<vurn_core::CoreError> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vurn_core::CoreError& e, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", e.text());
  }
};
