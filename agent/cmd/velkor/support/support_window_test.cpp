// The support role end to end on this machine: the GTK window with the real support client
// against the in-process test service, and the velkor executable itself under Xvfb.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "testing/test_service.h"
#include "velkor/client/client.h"
#include "velkor/support/support_role.h"
#include "velkor/window/ui.h"
#include "velkor/window/xdriver_test_util.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvwindow.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The "type" of a signalling message, or the read error's text.
std::string typeOf(const base::Result<std::string>& text) {
  if (!text) return "(" + text.error().message() + ")";
  auto v = base::json::parseObject(*text);
  std::string type;
  if (!v || !base::json::readString(*v, "type", type)) return "(kein JSON: " + *text + ")";
  return type;
}

std::string field(const std::string& text, const char* name) {
  auto v = base::json::parseObject(text);
  std::string out;
  if (v) (void)base::json::readString(*v, name, out);
  return out;
}

// Reads messages until one that is not a keep-alive ping.
base::Result<std::string> next(agenttest::Peer& peer) {
  for (;;) {
    auto text = peer.readText();
    if (!text || typeOf(text) != "ping") return text;
  }
}

class SupportWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agenttest::trustTestCA();
    ensureXvfb();
  }

  // The support role as runUI wires it, with the client pointed at the test service and a host
  // supervision that lasts until the session is ended.
  NewWindowClient clientFactory() {
    return [this](std::function<void()> changed) -> std::unique_ptr<WindowClient> {
      ClientOptions o;
      o.serviceUrl = service_.baseUrl();
      o.downloadUrl = "https://example.invalid/download";
      o.devicePath = home_.path() + "/device.json";
      o.runHost = [](std::stop_token st, const remote::HostConfig&) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });
      };
      o.hostname = [] { return std::string("testrechner"); };
      o.osVersion = [] { return std::string("Linux"); };
      o.localUser = [] { return std::string("erika"); };
      return newClient([changed = std::move(changed)](State) { changed(); }, std::move(o));
    };
  }

  WindowOptions windowOptions() {
    return WindowOptions{
        .supportPhone = "+49 30 1234567",
        .clock = nullptr,
        .permissions = {.screenCaptureAllowed = [] { return true; },
                        .inputAllowed = [] { return true; },
                        .requestPermissions = [] { return base::Status(); }},
        .hooks = {.exitProcess = {},
                  .painted = [this](unsigned long xid, const View& v) { shown_.add(xid, v); }}};
  }

  TempDir home_;
  agenttest::TestService service_;
  PaintLog shown_;
};

TEST_F(SupportWindowTest, ShowsTheServicesIDAndAnswersButtonsAndClosing) {
  std::jthread service([&] {
    auto peer = service_.accept();
    ASSERT_TRUE(peer) << peer.error().message();
    auto hello = next(**peer);
    ASSERT_EQ(typeOf(hello), "hello");
    ASSERT_TRUE((*peer)->sendText(R"({"type":"welcome","deviceId":"123456789"})"));

    // The ID from the welcome and the password from the hello, as the customer reads them.
    const std::string password = field(*hello, "password");
    XWindow w = shown_.waitFor([&](const View& v) {
      return v.idText == "123 456 789" && v.passwordText == passwordText(password) &&
             v.statusText == "Bereit – nennen Sie Quorvane ID und Passwort.";
    });
    ASSERT_NE(w, 0u);

    XDriver x;
    auto [nx, ny] = centre(kFrameNewPassword);
    x.click(w, nx, ny);
    auto fresh = next(**peer);
    ASSERT_EQ(typeOf(fresh), "password");
    const std::string newPassword = field(*fresh, "password");
    EXPECT_NE(newPassword, password);
    EXPECT_NE(
        shown_.waitFor([&](const View& v) { return v.passwordText == passwordText(newPassword); }),
        0u);

    ASSERT_TRUE((*peer)->sendText(
        R"({"type":"session.start","sessionId":"s-1","technician":"Anna","remote":{"server":")" +
        service_.baseUrl() + R"(","token":"geheim"}})"));
    EXPECT_EQ(typeOf(next(**peer)), "session.ready");
    EXPECT_NE(shown_.waitFor([](const View& v) {
      return v.endTitle == "Sitzung beenden" && !v.newPasswordEnabled &&
             v.statusColor == kColorAccent;
    }),
              0u);

    // Closing the window during the session: the service hears of the end first.
    x.requestClose(w);
    auto end = next(**peer);
    EXPECT_EQ(typeOf(end), "session.end");
    EXPECT_EQ(field(*end, "sessionId"), "s-1");
    EXPECT_EQ(typeOf(next(**peer)), "password");
  });
  auto status = runGtkWindow(clientFactory(), windowOptions());
  service.join();
  EXPECT_EQ(status, std::optional<int>(0));
}

// The executable on a desktop with a window manager: it opens its window, and "Beenden" without
// a session ends it with status 0 at once. The click goes where a user clicks, once the window
// shows its buttons.
TEST(SupportProcess, OpensItsWindowAndEndsOnBeenden) {
  ensureXvfb();
  TempDir home;
  XDriver x;
  Child wm({JWM_PATH, "-f", DESKTOP_JWMRC}, {});
  ASSERT_TRUE(x.waitForWindowManager(kPatience));
  Child velkor({VELKOR_PATH},
               {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                // Nobody listens there: the window shows the reconnect text.
                "QUORVANE_SERVICE_URL=https://127.0.0.1:9", childSanitizerOptions(home.path())});
  // Its own window: the one of the test above may still be on the display.
  XWindow w = x.waitForWindow(kWindowTitle, kPatience, velkor.pid());
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(x.waitPainted(w, kFrameEnd, kPatience));
  auto [ex, ey] = centre(kFrameEnd);
  x.click(w, ex, ey);
  EXPECT_EQ(velkor.waitExit(kPatience), std::optional<int>(0));
}

}  // namespace
}  // namespace velkor
