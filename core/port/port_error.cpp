// The calling thread's last error, optionally printed with the system's text
// for it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/port/port_internal.hpp"

namespace {

constexpr size_t kMessageLimit = 255;

// The text for an error number, at most kMessageLimit characters.
void describe(int code, char (&text)[kMessageLimit + 1]) {
  // The GNU strerror_r may return a static string instead of filling `text`.
  const char *message = strerror_r(code, text, sizeof text);
  if (message != text) {
    std::strncpy(text, message != nullptr ? message : "", kMessageLimit);
    text[kMessageLimit] = '\0';
  }
}

}  // namespace

extern "C" {

QOR_API int32_t port_Print_Last_Error(uint32_t print, int32_t line, uint32_t /*reserved*/,
                                      const char *function_name) {
  const int code = errno;  // before anything here can change it
  if (print != 0) {
    char text[kMessageLimit + 1] = {};
    describe(code, text);
    // The system's texts end without a line break; one is added.
    std::printf("Function <%s> - Line %d - Error code %d: %s\n",
                function_name != nullptr ? function_name : "", static_cast<int>(line), code,
                text);
    std::fflush(stdout);
  }
  errno = code;
  return code;
}

}  // extern "C"
