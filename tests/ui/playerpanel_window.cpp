// The player panel in a window of its own for the screen-reader tests, on the
// real player (the silent device when no sound server answers). It reports
// on standard output when the engine's mute mark changes, one line each.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "audio/Engine_kv.h"
#include "core/Classes_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Singletons_kv.h"
#include "ui/PlayerFrm.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

class TkvMuteReporter : public TKivoObject {
 public:
  TkvMuteReporter() {
    SetHandler(PM_ENGINESTATE, [this](TkvMessage&) {
      const bool muted = Engine().State() & esMuted;
      if (muted != m_muted) Say(muted ? "muted" : "unmuted");
      m_muted = muted;
    });
  }

 private:
  bool m_muted = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("playerpanel_window"));
  OpenLog(qEnvironmentVariable("KIVO_HOME"));
  TkvServiceOptions options;
  options.Level = TkvServiceLevel::slPlayback;
  StartServices(options);
  int result = 0;
  {
    auto reporter = TKivoObject::Create<TkvMuteReporter>();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Player"));
    window.setGeometry(50, 50, 300, 140);
    CreateHostedForm<TkvPlayerForm>(&window);
    window.show();
    QTimer::singleShot(0, [] { Say("ready"); });
    result = app.exec();
  }
  FreeSingletons();
  CloseLog();
  return result;
}
