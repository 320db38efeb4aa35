// The support window on Linux, built with GTK 3 (gtkmm) on the X11 display. It mirrors the
// macOS window: the same frames (flipped to GTK's top-left origin), colours, fonts and texts.
#include "velkor/window/ui.h"

#include <glib-unix.h>
#include <gtkmm.h>
// After gtkmm: Xlib's macros clash with names in the C++ bindings.
#include <gdk/gdkx.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "velkor/window/wordmark.h"

namespace velkor {

namespace {

std::string cssColor(uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
  return buf;
}

// Font sizes are given in px: AppKit points are pixels on an unscaled screen, while a CSS pt
// would come out a third larger.
std::string windowCss() {
  return base::format(
      ".qv-caption { font-size: %spx; color: %s; }\n"
      ".qv-code { font-family: monospace; font-size: %spx; font-weight: 600; color: %s; }\n"
      ".qv-status { font-size: %spx; }\n"
      // The usual GTK sans faces run wider than the Mac's, and the telephone number must not
      // be cut off.
      ".qv-footer { font-stretch: condensed; }\n"
      ".qv-button { min-height: 0; padding-top: 2px; padding-bottom: 2px; }\n",
      std::to_string(static_cast<int>(kFontCaption)), cssColor(kColorMuted),
      std::to_string(static_cast<int>(kFontCode)), cssColor(kColorBand),
      std::to_string(static_cast<int>(kFontStatus)));
}

void exitNow(const WindowHooks& hooks, int status) {
  if (hooks.exitProcess) {
    hooks.exitProcess(status);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

// A plain filled rectangle (the header band and the accent line).
class FillBox : public Gtk::DrawingArea {
 public:
  explicit FillBox(uint32_t rgb) : rgb_(rgb) {}

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    cr->set_source_rgb(((rgb_ >> 16) & 0xFF) / 255.0, ((rgb_ >> 8) & 0xFF) / 255.0,
                       (rgb_ & 0xFF) / 255.0);
    cr->paint();
    return true;
  }

 private:
  uint32_t rgb_;
};

// The wordmark scaled to its frame on both axes independently; null when the asset cannot be
// decoded (the window is then built without it).
Glib::RefPtr<Gdk::Pixbuf> loadWordmark() {
  try {
    auto loader = Gdk::PixbufLoader::create("png");
    auto png = wordmarkPng();
    loader->write(png.data(), png.size());
    loader->close();
    auto pixbuf = loader->get_pixbuf();
    if (!pixbuf) return {};
    return pixbuf->scale_simple(kFrameWordmark.w, kFrameWordmark.h, Gdk::INTERP_BILINEAR);
  } catch (const Glib::Error& e) {
    base::logf("Oberfläche: Wortmarke: %s", e.what());
    return {};
  }
}

// The window and its controller. Main thread only, except postRefresh.
class SupportWindow : public Gtk::Window {
 public:
  SupportWindow(const WindowOptions& options, base::Clock& clock, Glib::RefPtr<Glib::MainLoop> loop)
      : options_(options),
        clock_(clock),
        loop_(std::move(loop)),
        band_(kColorBand),
        accent_(kColorAccent) {
    set_title(kWindowTitle);
    set_resizable(false);
    set_position(Gtk::WIN_POS_CENTER);
    fixed_.set_size_request(kContentWidth, kContentHeight);
    add(fixed_);

    place(band_, kFrameBand);
    if (auto wordmark = loadWordmark()) {
      wordmark_.set(wordmark);
      place(wordmark_, kFrameWordmark);
    }
    place(accent_, kFrameAccent);
    label(captionID_, kCaptionID, "qv-caption", kFrameCaptionID);
    label(id_, kNoDeviceID, "qv-code", kFrameID);
    label(captionPassword_, kCaptionPassword, "qv-caption", kFrameCaptionPassword);
    label(password_, "", "qv-code", kFramePassword);
    label(status_, "", "qv-status", kFrameStatus);
    id_.set_selectable(true);
    password_.set_selectable(true);
    status_.set_line_wrap(true);
    status_.set_line_wrap_mode(Pango::WRAP_WORD);
    status_.set_lines(kStatusMaxLines);
    status_.get_style_context()->add_provider(statusCss_,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    setStatusColor(kColorMuted);
    button(newPassword_, kNewPasswordTitle, kFrameNewPassword);
    button(end_, kEndTitle, kFrameEnd);
    label(footer_, footerText(options_.supportPhone), "qv-caption", kFrameFooter);
    footer_.get_style_context()->add_class("qv-footer");

    newPassword_.signal_clicked().connect([this] { onNewPassword(); });
    end_.signal_clicked().connect([this] { onEnd(); });
    refreshes_.connect([this] { refresh(); });
    signal_realize().connect([this] { watchPaints(); }, true);
    fixed_.show_all();
  }

  ~SupportWindow() override {
    if (frameClock_) {
      g_signal_handler_disconnect(frameClock_, afterPaint_);
      g_object_unref(frameClock_);
    }
  }

  void attach(WindowClient* client) { client_ = client; }

  // Any thread: asks the main loop for one refresh. Every call posts one.
  void postRefresh() { refreshes_.emit(); }

  // Brings every control up to date from one snapshot of the state.
  void refresh() {
    if (!client_) return;
    View v = viewOf(client_->state());
    id_.set_text(v.idText);
    password_.set_text(v.passwordText);
    status_.set_text(v.statusText);
    setStatusColor(v.statusColor);
    end_.set_label(v.endTitle);
    newPassword_.set_sensitive(v.newPasswordEnabled);
  }

  void startTask(std::function<void(std::stop_token)> body) { tasks_.start(std::move(body)); }

  // The quit path: ends a running session first, waiting at most kQuitWait on the main thread,
  // then ends the main loop. Runs once, however many close requests come in.
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    if (client_) {
      auto done = std::make_shared<Done>();
      tasks_.start([client = client_, done](std::stop_token) {
        client->endSession();
        done->fire();
      });
      quitTimedOut_ = !done->waitUntil(clock_, clock_.now() + kQuitWait);
    }
    loop_->quit();
  }

  // The session's end was still under way when quitting stopped waiting for it.
  bool quitTimedOut() const { return quitTimedOut_; }

  // After the main loop: gives the tasks a short grace to end. False when some did not.
  bool finishTasks() { return tasks_.stopAndWait(clock_, kTaskGrace); }

 protected:
  bool on_delete_event(GdkEventAny*) override {
    quit();
    return true;  // the window goes with runGtkWindow
  }

 private:
  void place(Gtk::Widget& w, const Frame& f) {
    w.set_size_request(f.w, f.h);
    fixed_.put(w, f.x, f.top());
  }

  void label(Gtk::Label& l, const std::string& text, const char* cssClass, const Frame& f) {
    l.set_text(text);
    l.get_style_context()->add_class(cssClass);
    l.set_xalign(0);
    l.set_yalign(0);
    // Ellipsizing lets the label be narrower than its text, so it keeps its frame like an
    // AppKit label does instead of pushing into its neighbour.
    l.set_ellipsize(Pango::ELLIPSIZE_END);
    place(l, f);
  }

  void button(Gtk::Button& b, const char* title, const Frame& f) {
    b.set_label(title);
    b.get_style_context()->add_class("qv-button");
    place(b, f);
  }

  void setStatusColor(uint32_t rgb) {
    if (rgb == statusColor_) return;
    statusColor_ = rgb;
    statusCss_->load_from_data("label { color: " + cssColor(rgb) + "; }");
  }

  void onNewPassword() {
    if (!client_) return;
    tasks_.start([client = client_](std::stop_token) { client->newPassword(); });
  }

  void onEnd() {
    if (!client_) return;
    if (!client_->state().technician.empty()) {
      tasks_.start([client = client_](std::stop_token) { client->endSession(); });
      return;
    }
    // At once afterwards: the quit path is not taken, and no other task is waited for.
    tasks_.start([client = client_, &hooks = options_.hooks](std::stop_token) {
      client->endSession();
      exitNow(hooks, 0);
    });
  }

  // Reports painted frames to the test hook once they have reached the X server.
  void watchPaints() {
    if (!options_.hooks.painted) return;
    signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          drew_ = true;
          return false;
        },
        false);
    frameClock_ = gdk_window_get_frame_clock(get_window()->gobj());
    if (!frameClock_) return;
    g_object_ref(frameClock_);
    afterPaint_ = g_signal_connect(frameClock_, "after-paint", G_CALLBACK(onAfterPaint), this);
  }

  static void onAfterPaint(GdkFrameClock*, gpointer self) {
    static_cast<SupportWindow*>(self)->afterPaint();
  }

  void afterPaint() {
    if (!drew_) return;
    drew_ = false;
    auto gdkWindow = get_window();
    gdk_display_sync(gdkWindow->get_display()->gobj());
    options_.hooks.painted(gdk_x11_window_get_xid(gdkWindow->gobj()), shownView());
  }

  // What the controls hold, read back from the widgets.
  View shownView() {
    return View{.idText = id_.get_text(),
                .passwordText = password_.get_text(),
                .statusText = status_.get_text(),
                .statusColor = statusColor_,
                .endTitle = end_.get_label(),
                .newPasswordEnabled = newPassword_.get_sensitive()};
  }

  const WindowOptions& options_;
  base::Clock& clock_;
  Glib::RefPtr<Glib::MainLoop> loop_;
  WindowClient* client_ = nullptr;
  TaskGroup tasks_;
  bool quitting_ = false;
  bool quitTimedOut_ = false;

  Gtk::Fixed fixed_;
  FillBox band_;
  Gtk::Image wordmark_;
  FillBox accent_;
  Gtk::Label captionID_, id_, captionPassword_, password_, status_, footer_;
  Gtk::Button newPassword_, end_;
  Glib::RefPtr<Gtk::CssProvider> statusCss_ = Gtk::CssProvider::create();
  uint32_t statusColor_ = 0xFFFFFFFF;
  Glib::Dispatcher refreshes_;

  GdkFrameClock* frameClock_ = nullptr;
  gulong afterPaint_ = 0;
  bool drew_ = false;
};

// The client's way to the window: state changes from the client's tasks reach the window only
// while it exists. Thread-safe.
class RefreshLink {
 public:
  void attach(SupportWindow* w) {
    std::lock_guard lock(mu_);
    window_ = w;
  }
  void post() {
    std::lock_guard lock(mu_);
    if (window_) window_->postRefresh();
  }

 private:
  std::mutex mu_;
  SupportWindow* window_ = nullptr;
};

// Routes SIGINT, SIGTERM and SIGHUP to the window's quit path for as long as it lives, so that a
// terminal's Ctrl-C or a log-out also ends a running session before the process goes.
class QuitSignals {
 public:
  explicit QuitSignals(SupportWindow& w) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      ids_.push_back(g_unix_signal_add(
          sig,
          +[](gpointer w) -> gboolean {
            static_cast<SupportWindow*>(w)->quit();
            return G_SOURCE_CONTINUE;
          },
          &w));
    }
  }
  ~QuitSignals() {
    for (guint id : ids_) g_source_remove(id);
  }

 private:
  std::vector<guint> ids_;
};

}  // namespace

std::optional<int> runGtkWindow(const NewWindowClient& newClient, WindowOptions options) {
  // X11 only: the window's test seams speak X11, and Wayland sessions get the console view. Once
  // per process, as GDK keeps the setting (and drops the previous one without freeing it).
  static std::once_flag backends;
  std::call_once(backends, [] { gdk_set_allowed_backends("x11"); });
  // GTK keeps its display for the life of the process, so this succeeds or fails the same way
  // on every call.
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  Gtk::Main::init_gtkmm_internals();
  base::Clock& clock = options.clock ? *options.clock : base::Clock::real();
  if (!options.permissions.requestPermissions) options.permissions = systemPermissions();

  auto settings = Gtk::Settings::get_default();
  // A selectable label would otherwise select its whole text whenever the window gets focus.
  settings->property_gtk_label_select_on_focus() = false;
  // Controls change state at once, as on the Mac; without this a button that becomes usable
  // again fades in over a fifth of a second, and a screenshot may catch it half grey.
  settings->property_gtk_enable_animations() = false;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(windowCss());
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  auto loop = Glib::MainLoop::create();
  auto link = std::make_shared<RefreshLink>();
  // Declared before the window so that it outlives the window's tasks, which use it.
  std::unique_ptr<WindowClient> client;
  const int status = 0;
  {
    SupportWindow window(options, clock, loop);
    link->attach(&window);
    client = newClient([link] { link->post(); });
    window.attach(client.get());
    window.refresh();
    QuitSignals signals(window);
    window.show();
    window.present();
    // Nothing has the keyboard focus at first: a focused selectable label would show a caret
    // next to the ID.
    window.unset_focus();
    window.startTask([c = client.get()](std::stop_token st) { c->run(st); });
    window.startTask([&options, &clock](std::stop_token st) {
      requestPermissionsAtStart(options.permissions, clock, st);
    });
    loop->run();
    window.hide();
    link->attach(nullptr);
    if (window.quitTimedOut() || !window.finishTasks()) {
      // A task is still under way (the session's end, a send): the window has done what
      // quitting promises, so the process goes without waiting for it any longer.
      base::logLine("Oberfläche: Aufgaben laufen noch, Programm endet trotzdem");
      exitNow(options.hooks, status);
    }
  }
  return status;
}

}  // namespace velkor
