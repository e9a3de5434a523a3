// The program's start-up and end: refuses a second copy, runs the start-up of
// the core, shows the splash and the main window, runs the event loop until
// the main window closes, then saves and frees everything in order.
#include "shell/Startup_kv.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "automation/COMApplication_kv.h"
#include "automation/Mpris_kv.h"
#include "core/Classes_kv.h"
#include "core/Core_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "ui/CommandsDM.h"
#include "ui/MessageBoxFrm.h"
#include "ui/ProgressFrm.h"
#include "ui/SplashFrm.h"

namespace {

int g_signalFds[2] = {-1, -1};

void OnTerminate(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &byte, 1);
  errno = saved;
}

// A termination signal (the end of the desktop session, a plain kill) only
// writes a byte. Installed first thing, so that a signal during start-up is
// kept for the program to act on instead of killing it half started.
void CatchTermination() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFds) != 0) return;
  struct sigaction action = {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

// Acts on a termination request from whichever event loop runs: the main one,
// a message box's, or start-up's own. Boxes waiting for the user are closed
// and no new one is shown; the main window, once it exists, closes as when the
// user closes it, so the same shutdown runs. Before the window, start-up asks
// Requested() and ends cleanly itself.
class TerminationWatch {
 public:
  TerminationWatch() {
    if (g_signalFds[1] < 0) return;
    m_notifier = std::make_unique<QSocketNotifier>(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Check(); });
  }

  // Also reads the signal's byte directly: start-up may not have run the
  // event loop since it came.
  bool Requested() {
    Check();
    return m_requested;
  }

  void SetMainWindow(TkvMainForm* window) {
    m_window = window;
    if (m_requested) CloseWindowSoon();
  }

 private:
  void Check() {
    // Boxes and windows belong to the main thread; elsewhere only the flag counts.
    if (g_signalFds[1] < 0 || QThread::currentThread() != qApp->thread()) return;
    char bytes[16];
    bool came = false;
    while (::read(g_signalFds[1], bytes, sizeof bytes) > 0) came = true;
    if (!came) return;
    m_requested = true;
    CloseBoxes();
    CloseWindowSoon();
  }

  static void CloseBoxes() {
    QWidget* last = nullptr;
    while (QWidget* box = QApplication::activeModalWidget()) {
      if (box == last) break;  // it refuses to close
      last = box;
      if (auto* dialog = qobject_cast<QDialog*>(box)) dialog->reject();
      else box->close();
    }
  }

  // Queued: the box closed above first returns to the code that showed it.
  void CloseWindowSoon() {
    if (!m_window) return;
    QMetaObject::invokeMethod(
        m_window.data(),
        [window = m_window] {
          if (window && !Core().ShuttingDown()) window->close();
        },
        Qt::QueuedConnection);
  }

  std::unique_ptr<QSocketNotifier> m_notifier;
  QPointer<TkvMainForm> m_window;
  std::atomic<bool> m_requested{false};
};

// No error may cross the event loop. The program's own errors are shown in
// its error box; any other is logged and dropped without a message.
class KivoApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const EKivoError& e) {
      ShowError(e.Message());
    } catch (const std::exception& e) {
      Log(QStringLiteral("Error! Dropped: %1").arg(QString::fromUtf8(e.what())), QStringLiteral("KivoV2"));
    } catch (...) {
      Log(QStringLiteral("Error! Dropped an unknown error"), QStringLiteral("KivoV2"));
    }
    return false;
  }
};

// Shows boxes as real windows, except when the program is asked to end: then
// nobody would answer them.
class Presenter : public IkvMessagePresenter {
 public:
  explicit Presenter(TerminationWatch& watch) : m_watch(watch) {}
  bool Present(TkvMessageKind kind, const QString& title, const QString& text) override {
    if (m_watch.Requested()) {
      Log(QStringLiteral("%1 not shown while ending: %2").arg(MessageKindName(kind), text),
          QStringLiteral("KivoV2"));
      return false;
    }
    return m_boxes.Present(kind, title, text);
  }

 private:
  TerminationWatch& m_watch;
  TkvMessageBoxPresenter m_boxes;
};

// What automation clients may do with the main window.
// The window members of the automation interface run the same commands as
// the menus and the tray. A command runs only when its update leaves it
// enabled, as when a person picks it.
class AutomationWindow : public IkvAutomationWindow {
 public:
  explicit AutomationWindow(TkvMainForm* window) : m_window(window) {}
  void Minimize() override { Execute(Commands().actHideKivo); }
  void Restore() override { Execute(Commands().actShowKivo); }
  bool IsMinimized() const override { return m_window && m_window->isMinimized(); }
  void Exit() override {
    if (!Core().ShuttingDown()) Execute(Commands().actExitKivo);
  }

 private:
  static void Execute(QAction& command) {
    Commands().UpdateCommands();
    if (command.isEnabled()) command.trigger();
  }

  QPointer<TkvMainForm> m_window;
};

// The automation object and the media-player interfaces, on the session bus
// while the program runs. Without a session bus the program runs without them.
struct Automation {
  Automation() : Server(std::make_unique<TkvApplication>()), Mpris(std::make_unique<TkvMpris>(*Server)) {
    if (!SessionBusAvailable()) {
      Log(QStringLiteral("Warning! No session bus, automation is off"), QStringLiteral("Automation"));
      return;
    }
    // A second copy on the same bus leaves both names to the first.
    if (Server->Publish(QDBusConnection::sessionBus())) Mpris->Publish(QDBusConnection::sessionBus());
  }
  void SetWindow(IkvAutomationWindow* window) {
    Server->SetWindow(window);
    Mpris->SetWindow(window);
  }
  std::unique_ptr<TkvApplication> Server;
  std::unique_ptr<TkvMpris> Mpris;
};

// Ends before the main window exists, saving what is loaded.
int EndBeforeTheWindow(TkvCore& core, std::unique_ptr<Automation>& automation) {
  core.Shutdown();
  automation.reset();
  core.Finish();
  FreeSingletons();
  SetMessagePresenter(nullptr);
  return 0;
}

}  // namespace

int RunKivo(int argc, char** argv, TkvStartupHooks hooks) {
  // Without a display the window still opens, on the offscreen platform.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  CatchTermination();
  KivoApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KivoV2"));
  QApplication::setQuitOnLastWindowClosed(false);
  TerminationWatch termination;
  Presenter boxes(termination);
  SetMessagePresenter(&boxes);

  TkvCore& core = Core();  // ends here when another copy runs
  core.SetAppTitle(QStringLiteral("KivoV2"));
  core.MakeProgressDisplay = [] { return std::make_unique<TkvProgressForm>(); };
  core.Startup();
  auto automation = std::make_unique<Automation>();
  if (termination.Requested()) return EndBeforeTheWindow(core, automation);

  QPointer<TkvSplashForm> splash = new TkvSplashForm();
  splash->show();
  QApplication::processEvents();
  if (termination.Requested()) {
    delete splash.data();
    return EndBeforeTheWindow(core, automation);
  }

  auto mainForm = std::make_unique<TkvMainForm>(std::move(hooks.Hosted));
  QObject::connect(&app, &QGuiApplication::commitDataRequest, mainForm.get(),
                   [&mainForm](QSessionManager&) { mainForm->close(); });
  termination.SetMainWindow(mainForm.get());
  AutomationWindow automationWindow(mainForm.get());
  automation->SetWindow(&automationWindow);
  mainForm->show();
  mainForm->raise();
  mainForm->activateWindow();
  if (splash) splash->CloseSoon();
  if (hooks.WindowShown) hooks.WindowShown(*mainForm);

  // The loop ends when the main window has closed.
  QObject::connect(mainForm.get(), &TkvMainForm::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  const int exitCode = app.exec();

  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  // BeforeShutdown has gone out by now; the names go with the objects.
  automation.reset();
  mainForm.reset();
  delete splash.data();
  core.Finish();
  FreeSingletons();
  SetMessagePresenter(nullptr);
  return exitCode;
}
