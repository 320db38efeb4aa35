// The customer-facing notices of a host session: a system notification when a technician has
// connected and another when the connection has ended. Each is posted at most once per process.
#pragma once

#include <atomic>
#include <string>

#include "remote/platform/platform.h"

namespace remote {

inline constexpr const char* kNoticeConnectTitle = "Quorvane-Fernwartung aktiv";
inline constexpr const char* kNoticeEndTitle = "Quorvane-Fernwartung beendet";
inline constexpr const char* kNoticeEndText = "Die Verbindung wurde beendet.";

// One per host process (runHost owns it for the process's only session). `platform` must outlive
// it. showNotice and hideNotice may run at the same time on different threads (the reader task
// and runHost's thread); the atomic exchange on noticeShown posts each notice at most once.
class Notices {
 public:
  explicit Notices(Platform& platform) : platform_(platform) {}

  // Posts "<technician> ist mit diesem Mac verbunden." ("Quorvane" for an empty name) unless a
  // connect notice is already showing. Never blocks on the notification tool.
  void showNotice(const std::string& technician);
  // Posts the end notice if a connect notice was posted and not yet ended.
  void hideNotice();
  bool noticeShown() const { return noticeShown_.load(); }

 private:
  Platform& platform_;
  std::atomic<bool> noticeShown_{false};
};

// The connect notice's text for a technician name.
std::string connectNoticeText(const std::string& technician);

}  // namespace remote
