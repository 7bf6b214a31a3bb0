#pragma once
// The one exception type of the project. It carries the user-visible message
// text (the exact wording the logs and replies use) and a small category so
// that engines choose a reply by kind, never by parsing text.
#include <stdexcept>
#include <string>

namespace corvane {

enum class ErrorKind {
  kGeneral,          // anything else
  kNotFound,         // missing file, unknown message
  kCorruption,       // damaged base, packet or configuration file
  kInvalidArgument,  // bad input from a client or a caller
  kIOError,          // the system refused a read, write, bind, ...
  kNotSupported,
};

class TCorvaneError : public std::runtime_error {
 public:
  explicit TCorvaneError(const std::string& message, ErrorKind kind = ErrorKind::kGeneral)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind Kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Turns errno (as left by a failed system call) and a path into the project
// error with the given message prefix: "<message>" for the client-visible
// part; the errno text is appended after ": " only when with_errno is true.
TCorvaneError ErrnoError(const std::string& message, int err, bool with_errno = false);

}  // namespace corvane
