/*
 * Turns connects and disconnects into system notifications, with one atomic flag deciding which
 * calls post.
 */
#include "remote/session/notice.h"

namespace remote {

std::string connectNoticeText(const std::string& technician) {
  return (technician.empty() ? std::string("Quorvane") : technician) +
         " ist mit diesem Mac verbunden.";
}

void Notices::showNotice(const std::string& technician) {
  // Set before posting, so a second call returns even while the first is inside notify.
  if (noticeShown_.exchange(true)) return;
  platform_.notify(connectNoticeText(technician), kNoticeConnectTitle);
}

void Notices::hideNotice() {
  if (!noticeShown_.exchange(false)) return;
  platform_.notify(kNoticeEndText, kNoticeEndTitle);
}

}  // namespace remote
