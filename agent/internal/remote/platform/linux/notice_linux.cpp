// Notices through the desktop's notification service, by its standard command-line client.
#include "remote/platform/linux/platform_linux.h"
#include "remote/platform/spawn.h"

namespace remote {

void LinuxPlatform::notify(const std::string& text, const std::string& title) {
  // "--" ends the options, so a title or text starting with "-" is shown, not parsed. A missing
  // notify-send or notification service leaves the session unaffected.
  (void)spawnDetached({"/usr/bin/notify-send", "--app-name=Quorvane", "--", title, text});
}

}  // namespace remote
