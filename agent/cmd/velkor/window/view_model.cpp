#include "velkor/window/view_model.h"

namespace velkor {

namespace {

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Splits `s` into groups of `width` bytes joined by single blanks. Only ASCII texts are split:
// a blank inside a multi-byte character would make the text invalid UTF-8, which the window
// toolkits refuse to show at all.
std::string grouped(std::string_view s, size_t width) {
  if (!ascii(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) {
    if (i) out += ' ';
    out += s.substr(i, width);
  }
  return out;
}

}  // namespace

std::string deviceIDText(std::string_view id) {
  if (id.empty()) return kNoDeviceID;
  if (id.size() == 9) return grouped(id, 3);
  return std::string(id);
}

std::string passwordText(std::string_view password) {
  if (password.size() == 8) return grouped(password, 4);
  return std::string(password);
}

std::string footerText(std::string_view supportPhone) {
  return "Nur starten, wenn Sie mit Quorvane telefonieren · " + std::string(supportPhone);
}

View viewOf(const State& st) {
  const bool session = !st.technician.empty();
  View v;
  v.idText = deviceIDText(st.deviceId);
  v.passwordText = passwordText(st.password);
  v.statusText = st.status;
  v.statusColor = st.error ? kColorError : session ? kColorAccent : kColorMuted;
  v.endTitle = session ? kEndSessionTitle : kEndTitle;
  v.newPasswordEnabled = !session;
  return v;
}

}  // namespace velkor
