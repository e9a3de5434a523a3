// The folder browser on Qt's own file dialog, driven while it runs: the
// folder shown first, OK following the caller's check, the status text, the
// folder confirmed and a cancel.
#include "ui/FolderBrowser_kv.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "support/TestEnv.h"

namespace {

// Runs step once the browser's dialog is open (from the dialog's own loop);
// a dialog the step left open is closed, so a failing test never hangs.
template <class Step>
void WhenOpen(TkvFolderBrowser& browser, Step step) {
  // Call this before Execute, whose event loop then fires the zero timer. The step is copied, but
  // the browser is held by reference and has to outlive both timers.
  QTimer::singleShot(0, [&browser, step] {
    // A failed ASSERT returns only from this inner lambda, so the closing timer below is started
    // even when the step breaks off early.
    [&] {
      ASSERT_TRUE(kvtest::WaitFor([&] { return browser.Dialog() && browser.Dialog()->isVisible(); }));
      step(*browser.Dialog());
    }();
    // Leaves 100 ms for a dialog the step has ended to go away; a null Dialog() then means there
    // is nothing left to close.
    QTimer::singleShot(100, [&browser] {
      if (browser.Dialog()) {
        ADD_FAILURE() << "the dialog stayed open " << QApplication::activeModalWidget()->metaObject()->className() << " "
                      << browser.Dialog()->selectedFiles().join(",").toStdString();
        browser.Dialog()->reject();
      }
    });
  });
}

// Makes a path absolute and drops redundant separators and dots, so two spellings of one folder
// compare equal as strings. Symbolic links are not resolved.
QString Clean(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

TEST(FolderBrowser, OkFollowsTheCallersCheckAndGivesTheChosenFolder) {
  const QString root = kvtest::FreshFolder();
  const QString good = root + "/good";
  const QString bad = root + "/bad";
  QDir().mkpath(good);
  QDir().mkpath(bad);
  QWidget owner;
  TkvFolderBrowser browser(&owner);
  browser.Title = "Pick the music";
  browser.Folder = bad;
  QStringList asked;
  // Only "bad" writes to the two out parameters; for any other folder they keep the values the
  // browser passed in.
  browser.OnChangeFolder = [&](const QString& folder, int& enabledOK, QString& status) {
    asked << Clean(folder);
    if (QFileInfo(folder).fileName() == "bad") {
      enabledOK = 0;
      status = "Not this one";
    }
  };
  // Each flag starts as the opposite of what is expected below, so a step that never ran cannot
  // pass.
  struct Seen {
    QString title, shown;
    bool okAtBad = true, okAtGood = false, statusShownAtBad = false, statusShownAtGood = true;
    QString statusAtBad;
  } seen;
  WhenOpen(browser, [&](QFileDialog& dialog) {
    seen.title = dialog.windowTitle();
    seen.shown = Clean(dialog.directory().absolutePath());
    QLabel* status = dialog.findChild<QLabel*>("statusText");
    ASSERT_NE(status, nullptr);
    ASSERT_NE(browser.OkButton(), nullptr);
    seen.okAtBad = browser.OkButton()->isEnabled();
    seen.statusShownAtBad = status->isVisible();
    seen.statusAtBad = status->text();
    dialog.setDirectory(good);
    // Lets the change of folder reach the check, the button and the label before they are read
    // again.
    QApplication::processEvents();
    seen.okAtGood = browser.OkButton()->isEnabled();
    seen.statusShownAtGood = status->isVisible();
    // Accepting ends the dialog's loop, which is what lets Execute return true below.
    QTest::mouseClick(browser.OkButton(), Qt::LeftButton);
  });
  ASSERT_TRUE(browser.Execute());
  EXPECT_EQ(seen.title, "Pick the music");
  EXPECT_EQ(seen.shown, Clean(bad)) << "the given folder is shown first";
  EXPECT_FALSE(seen.okAtBad) << "the check holds OK back";
  EXPECT_TRUE(seen.statusShownAtBad);
  EXPECT_EQ(seen.statusAtBad, "Not this one");
  EXPECT_TRUE(seen.okAtGood) << "and lets it go for a folder it takes";
  EXPECT_FALSE(seen.statusShownAtGood);
  EXPECT_TRUE(asked.contains(Clean(bad)));
  EXPECT_TRUE(asked.contains(Clean(good)));
  EXPECT_EQ(Clean(browser.Folder), Clean(good));
  EXPECT_EQ(browser.Dialog(), nullptr);
}

TEST(FolderBrowser, CancelKeepsTheFolder) {
  const QString root = kvtest::FreshFolder();
  TkvFolderBrowser browser;
  EXPECT_EQ(browser.Title, "Select folder");
  browser.Folder = root;
  browser.OnChangeFolder = [](const QString&, int&, QString&) {};
  QString title;
  WhenOpen(browser, [&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    QTest::keyClick(&dialog, Qt::Key_Escape);
  });
  EXPECT_FALSE(browser.Execute());
  EXPECT_EQ(title, "Select folder");
  // Compared without Clean, because a cancel must leave the string exactly as it was set.
  EXPECT_EQ(browser.Folder, root);
}

}  // namespace
