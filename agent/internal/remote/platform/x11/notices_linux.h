// Notices through the desktop's notification service.
#pragma once

#include <string>

namespace remote::x11 {

// Shows `text` under `title` by the service's standard command-line client, started detached. A
// missing client or service is ignored: a notice never affects the session.
void showNotice(const std::string& text, const std::string& title);

}  // namespace remote::x11
