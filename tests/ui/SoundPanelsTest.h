// Shared steps of the sound panels' tests: a host standing in for the
// player's side panel, a panel opened in it as the main window opens one, and
// a listener that counts the services' change notices.
#pragma once

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/Classes_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Singletons_kv.h"
#include "support/TestEnv.h"
#include "ui/SettingsPanelFrm.h"
#include "ui/controls/BaseFrm.h"

namespace kvtest {

// Counts program messages by number, as a window on the bus sees them.
class TkvNoticeCounter : public TKivoObject {
 public:
  explicit TkvNoticeCounter(std::initializer_list<quint32> messages) {
    for (quint32 m : messages) SetHandler(m, [this, m](TkvMessage&) { ++counts[m]; });
  }
  int Count(quint32 message) const {
    const auto it = counts.find(message);
    return it == counts.end() ? 0 : it->second;
  }
  std::map<quint32, int> counts;
};

// The side panel's page: the panel sits at its bottom.
struct TkvPanelHost {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QVBoxLayout* layout = new QVBoxLayout(window.get());  // owned by the window

  TkvPanelHost() {
    window->setGeometry(100, 100, 320, 640);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
  }

  // Makes the panel as the main window does, shows the page and waits until
  // the panel's first show has run; with finish, its opening slide ends at once.
  template <class T>
  T* Open(bool finish = true) {
    T* panel = CreateHostedForm<T>(window.get());
    layout->addWidget(panel);
    if (!window->isVisible()) {
      window->show();
      window->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    EXPECT_TRUE(WaitFor([panel] { return !panel->FirstShowPending(); }, 2000));
    if (finish) {
      panel->FinishAnimation();
      // The page lays the panel out again at its new height.
      EXPECT_TRUE(WaitFor([this, panel] { return panel->geometry().bottom() == window->height() - 1; }, 2000));
    }
    return panel;
  }
};

// The name a screen reader gives the widget.
inline QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(QAccessible::Name) : QString();
}

// Saves every service's settings and frees the services, so that the next
// use reads them from the store again.
inline void StoreAndFreeServices() {
  SendToAll(PM_SHUTDOWN);
  FreeSingletons();
}

}  // namespace kvtest
