#include "error.h"

#include <cstring>

namespace base {

Error Error::sys(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* desc = strerror_r(err, buf, sizeof buf);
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
