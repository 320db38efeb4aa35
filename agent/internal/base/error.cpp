#include "error.h"

#include <cstring>

namespace base {
namespace {

// strerror_r has two forms, and overloading on its result picks the right reading without a
// platform switch. XSI (macOS): 0 on success with the text in buf; on failure (an unknown number)
// macOS still writes "Unknown error: N" there.
[[maybe_unused]] const char* strerrorText(int rc, const char* buf) {
  return rc == 0 || buf[0] != '\0' ? buf : "Unknown error";
}
// GNU (glibc): returns the text, which may or may not live in buf.
[[maybe_unused]] const char* strerrorText(const char* text, const char*) {
  return text;
}

}  // namespace

Error Error::sys(int err, std::string_view context) {
  char buf[256] = "";
  const char* desc = strerrorText(strerror_r(err, buf, sizeof buf), buf);
  Error e(context.empty() ? std::string(desc) : std::string(context) + ": " + desc);
  e.errno_ = err;
  return e;
}

Error Error::wrap(std::string text, Error inner) {
  Error e(std::move(text));
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace base
