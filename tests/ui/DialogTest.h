// Shared steps of the settings dialogs' tests: the dialog is shown as a
// person meets it, driven with real mouse and key events, and what it
// broadcasts and warns is recorded.
#pragma once

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QCheckBox>
#include <QRadioButton>
#include <QComboBox>
#include <QFile>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

#include "core/Classes_kv.h"
#include "support/TestEnv.h"
#include "ui/ApplyFrm.h"

namespace kvtest {

// Records the program messages of one number broadcast on the bus.
class TkvBusRecorder : public TKivoObject {
 public:
  explicit TkvBusRecorder(quint32 message) {
    SetHandler(message, [this](TkvMessage& m) { Messages.push_back(m); });
  }
  std::vector<TkvMessage> Messages;
};

// The message boxes recorded so far, one line each ("Warning\ttext").
inline QStringList MessageBoxLines() {
  QFile file(TempRoot() + QLatin1String("/messages.log"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline void OpenForm(TkvApplyForm& form) {
  form.Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  // The after-show step has run: the form may close from here on.
  ASSERT_TRUE(WaitFor([&form] { return !form.FirstShowPending(); }, 2000));
}

// Clicks a button; check boxes and radio buttons on their box, since a wide
// one takes clicks only on its box and caption.
inline void Click(QWidget* widget) {
  ASSERT_NE(widget, nullptr);
  const bool box = qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget);
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier,
                    box ? QPoint(8, widget->height() / 2) : widget->rect().center());
}

// Clicks the tab of page index, as a person chooses a page.
inline void ClickPage(TkvApplyForm& form, int index) {
  QTabBar* bar = form.Pages()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
  ASSERT_EQ(form.PageIndex(), index);
}

// Clicks into a text or number field and replaces its text by typing.
inline void TypeInto(QWidget* field, const QString& text) {
  ASSERT_NE(field, nullptr);
  QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, QPoint(8, field->height() / 2));
  ASSERT_TRUE(WaitFor([field] { return field->hasFocus(); }, 1000));
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, text);
}

// The text of the label that names a control for screen readers.
inline QString LabelOf(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  for (const auto& [label, relation] : accessible->relations(QAccessible::Label)) {
    Q_UNUSED(relation);
    return label->text(QAccessible::Name);
  }
  return {};
}

// Every control a person can act on carries a name for screen readers and
// takes the focus from the keyboard; every page tab has a name.
inline void ExpectAccessible(QWidget* root) {
  int checked = 0;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    // A widget that hands its focus on is checked through the one it hands
    // it to; the tab bar through its tabs.
    if (widget->focusPolicy() == Qt::NoFocus || widget->focusProxy() || qobject_cast<QTabBar*>(widget)) continue;
    // The editors inside spin and combo boxes are parts of them.
    if (qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) || qobject_cast<QComboBox*>(widget->parentWidget()))
      continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr) << widget->metaObject()->className();
    // On this desktop a combo box is named by its current text and labelled
    // by the relation to its label.
    EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty() && LabelOf(widget).isEmpty())
        << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus) << widget->metaObject()->className();
    ++checked;
  }
  EXPECT_GT(checked, 0);
  for (QTabWidget* pages : root->findChildren<QTabWidget*>()) {
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(pages->tabBar());
    ASSERT_NE(bar, nullptr);
    ASSERT_GE(bar->childCount(), pages->count());
    for (int i = 0; i < pages->count(); ++i)
      EXPECT_FALSE(bar->child(i)->text(QAccessible::Name).isEmpty()) << i;
  }
}

}  // namespace kvtest
