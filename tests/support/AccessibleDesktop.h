// A desktop as a person with a screen reader meets it, for tests: a virtual X
// display (Xvfb), a private session bus and the accessibility bus on it.
// Programs started with Environment() draw on that display and publish their
// windows on the accessibility bus; Tree() reads one program's windows from
// there, as a screen reader does, and Click() sends a real X click. Everything
// started here is stopped by process id.
#pragma once

#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "SessionBus.h"

class QProcess;

namespace kvtest {

// One object of the accessible tree.
struct AccessibleNode {
  int Depth = 0;
  QString Role;  // as AT-SPI names it: "push button", "slider", "label"...
  QString Name;
  QString Description;
  QString Value, Minimum, Maximum;  // empty without a value
  QRect Extents;                    // on the screen
  QStringList States;               // "checked", "selected", "showing"...
  QString Text;                     // of a text object (a label, an edit box)

  bool Has(const char* state) const { return States.contains(QLatin1String(state)); }
};

class AccessibleDesktop {
 public:
  AccessibleDesktop();
  ~AccessibleDesktop();
  AccessibleDesktop(const AccessibleDesktop&) = delete;
  AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

  // Starts the display and both buses; false (with the reason in Error())
  // when one of them does not come up.
  bool Start();
  QString Error() const { return m_error; }

  // For programs to start on this desktop, with accessibility on.
  QProcessEnvironment Environment() const;

  // The accessible tree of the running program of that name, empty when the
  // accessibility bus does not know it.
  std::vector<AccessibleNode> Tree(const QString& applicationName) const;

  // A real left click at a point of the screen; count 2 double-clicks.
  bool Click(QPoint screenPoint, int count = 1) const;
  // A real drag with the left button held, from one point to another.
  bool Drag(QPoint from, QPoint to) const;
  // Real key presses to the focused window, in xdotool's names ("ctrl+a",
  // "F2", "Return"), and text typed key by key.
  bool Keys(const QStringList& keys) const;
  bool Type(const QString& text) const;

  // The shown top-level window of that process and size (0 when none), and
  // what a window manager does to it: resize it, or ask it to close as the
  // close button of its frame does (WM_DELETE_WINDOW).
  unsigned long Window(qint64 pid, QSize size) const;
  bool Resize(unsigned long window, QSize size) const;
  bool Close(unsigned long window) const;

 private:
  void Stop();
  bool Xdotool(const QStringList& args, QByteArray* out = nullptr) const;
  bool MoveTo(QPoint screenPoint) const;
  std::unique_ptr<QProcess> StartDaemon(const QString& program, const QStringList& args);

  SessionBus m_bus;
  QString m_display;
  QString m_runtimeDir;
  QString m_error;
  std::unique_ptr<QProcess> m_xvfb;
  std::unique_ptr<QProcess> m_a11yLauncher;
};

}  // namespace kvtest
