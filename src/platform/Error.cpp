/*
 * Maps errno to the project error: ENOENT and ENOTDIR become kNotFound, every other value
 * kIOError, and the strerror text is appended only on request.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace corvane {

TCorvaneError ErrnoError(const std::string& message, int err, bool with_errno) {
  ErrorKind kind = ErrorKind::kIOError;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::kNotFound;
  std::string text = message;
  if (with_errno) {
    text += ": ";
    text += std::strerror(err);
  }
  return TCorvaneError(text, kind);
}

}  // namespace corvane
