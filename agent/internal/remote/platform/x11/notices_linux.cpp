#include "remote/platform/x11/notices_linux.h"

#include "base/os/process.h"

namespace remote::x11 {

void showNotice(const std::string& text, const std::string& title) {
  // "--" ends the options, so a title or text starting with "-" is shown, not parsed.
  (void)base::os::spawnDetached({"/usr/bin/notify-send", "--app-name=Quorvane", "--", title, text});
}

}  // namespace remote::x11
