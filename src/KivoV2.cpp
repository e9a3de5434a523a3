// KivoV2: the program entry. Refuses a second copy, runs the start-up of the
// core, shows the splash and the main window, runs the event loop until the
// main window closes, then saves and frees everything in order.
#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Core_kv.h"
#include "core/Singletons_kv.h"
#include "ui/MainFrm.h"
#include "ui/MessageBoxFrm.h"
#include "ui/SplashFrm.h"

namespace {

int g_signalFds[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &byte, 1);
}

// A termination signal (the end of the desktop session, a plain kill) only
// writes a byte; the main window reads it from the event loop and closes, so
// the same shutdown runs as when the user closes it. Installed first thing, so
// a signal during start-up waits for the window instead of killing the
// program half started.
void CatchTermination() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) return;
  struct sigaction action = {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

void CloseOnTermination(QMainWindow* window) {
  if (g_signalFds[1] < 0) return;
  auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window, notifier] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(g_signalFds[1], &byte, 1);
    notifier->setEnabled(false);
    window->close();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display the window still opens, on the offscreen platform.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  CatchTermination();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KivoV2"));
  QApplication::setQuitOnLastWindowClosed(false);
  TkvMessageBoxPresenter boxes;
  SetMessagePresenter(&boxes);

  TkvCore& core = Core();  // ends here when another copy runs
  core.SetAppTitle(QStringLiteral("KivoV2"));
  core.Startup();

  QPointer<TkvSplashForm> splash = new TkvSplashForm();
  splash->show();
  QApplication::processEvents();

  auto mainForm = std::make_unique<TkvMainForm>();
  QObject::connect(&app, &QGuiApplication::commitDataRequest, mainForm.get(),
                   [&mainForm](QSessionManager&) { mainForm->close(); });
  CloseOnTermination(mainForm.get());
  mainForm->show();
  mainForm->raise();
  mainForm->activateWindow();
  if (splash) splash->CloseSoon();

  // The loop ends when the main window has closed.
  QObject::connect(mainForm.get(), &TkvMainForm::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  const int exitCode = app.exec();

  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  mainForm.reset();
  delete splash.data();
  core.Finish();
  FreeSingletons();
  SetMessagePresenter(nullptr);
  return exitCode;
}
