// A window of our own controls for the screen-reader tests: a symbol button
// bound to a command, a toggle button, a slider and a label. It reports what
// a person does to it on standard output, one line each.
#include <QAction>
#include <QApplication>
#include <QFont>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

namespace {

void Say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("controls_window"));

  QWidget window;
  window.setWindowTitle(QStringLiteral("Controls"));
  window.setGeometry(50, 50, 300, 120);
  TkvPanel panel(&window);
  panel.setGeometry(0, 0, 300, 120);

  QAction play(QStringLiteral("&Play"));
  play.setStatusTip(QStringLiteral("Start or restart playback"));
  QObject::connect(&play, &QAction::triggered, [] { Say(QStringLiteral("Play")); });
  TkvTextSpeedButton playButton(&panel);
  playButton.setFont(QFont(QStringLiteral("Webdings"), 12));
  playButton.SetCaption(QStringLiteral("4"));
  playButton.SetAction(&play);
  playButton.setGeometry(10, 10, 40, 30);

  TkvTextSpeedButton repeat(&panel);
  repeat.SetCaption(QStringLiteral("Repeat"));
  repeat.setToolTip(QStringLiteral("Repeat current track"));
  repeat.SetCanToggle(true);
  repeat.setGeometry(60, 10, 80, 30);
  QObject::connect(&repeat, &TkvTextSpeedButton::Clicked, [&repeat] {
    repeat.SetIsToggled(!repeat.IsToggled());
    Say(repeat.IsToggled() ? QStringLiteral("Repeat on") : QStringLiteral("Repeat off"));
  });

  TkvSlider volume(&panel);
  volume.setToolTip(QStringLiteral("Volume"));
  volume.SetMax(100);
  volume.SetPosition(30);
  volume.setGeometry(10, 60, 200, 12);
  QObject::connect(&volume, &TkvSlider::Change,
                   [](TkvSlider*, int position, bool) { Say(QStringLiteral("Volume %1").arg(position)); });

  TkvLabel title(QStringLiteral("Some Artist - Some Title"), &panel);
  title.setGeometry(10, 85, 280, 20);

  window.show();
  QTimer::singleShot(0, [] { Say(QStringLiteral("ready")); });
  return app.exec();
}
