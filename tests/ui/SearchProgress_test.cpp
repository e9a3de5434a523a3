// The search progress window on a real search of real MP3 files: its texts,
// the count and folder it shows, Cancel and Escape keeping what was found,
// and the window closing itself when the search ends.
#include "ui/SearchProgressFrm.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "core/Helpers_kv.h"
#include "core/Singletons_kv.h"
#include "library/FileLookout_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "ui/WindowWait.h"
#include "tags/Tags_kv.h"
#include "ui/CommandsDM.h"

namespace {

QString LogText() { return kvtest::ReadTextFile(ProgramFolder() + "logs/Application.log"); }

// File i goes to folder i / perFolder, so 12 files at 4 a folder fill sub0 to sub2, while 40 at 10
// fill sub0 to sub3. The number in the file name runs on across folders. QFile::copy refuses to
// overwrite, so the root has to be fresh; a test that calls this twice passes a different suffix
// each time.
QString FolderOfMp3s(int count, int perFolder = 10, const QString& suffix = QString()) {
  const QString root = kvtest::FreshFolder(suffix);
  for (int i = 0; i < count; ++i) {
    const QString folder = root + QString("/sub%1").arg(i / perFolder);
    QDir().mkpath(folder);
    EXPECT_TRUE(QFile::copy(kvtest::TaggedMasterMp3(), folder + QString("/f%1.mp3").arg(i)));
  }
  return root;
}

// Waits until the first show is done, so that focus and texts can be checked straight after. A
// non-void function cannot use ASSERT_TRUE, so a timeout is recorded and the form is still
// returned. Callers keep the result in a QPointer, which turns null when the window is deleted.
TkvSearchProgressForm* OpenWindow() {
  TkvSearchProgressForm* form = TkvSearchProgressForm::ShowFor(FileLookout(), nullptr);
  EXPECT_TRUE(kvtest::WaitFor([form] { return !form->FirstShowPending(); }));
  return form;
}

class SearchProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallTagHooks(); }
  // The file search, the database and the commands are reached through global accessors; freeing
  // the singletons after each test keeps one test's search from reaching into the next.
  void TearDown() override { FreeSingletons(); }
};

TEST_F(SearchProgressTest, ShowsItsTextsAndEveryControlIsNamed) {
  QPointer<TkvSearchProgressForm> form = OpenWindow();
  EXPECT_EQ(form->windowTitle(), "Search progress");
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  QStringList texts;
  for (QLabel* label : form->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Found files:"));
  EXPECT_TRUE(texts.contains("Scanning Directory:"));
  EXPECT_TRUE(texts.contains(
      "You can interrupt the search process at any time by pressing the cancel button. The files which have been "
      "found so far will be added to the database."));
  EXPECT_EQ(form->FoundValue().text(), "0");
  EXPECT_EQ(form->CancelButton().text(), "Cancel");
  EXPECT_TRUE(form->CancelButton().focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(form->CancelButton().hasFocus());
  // The casts give the braced list a single element type, without which the loop would not
  // compile.
  for (QWidget* w : {static_cast<QWidget*>(&form->CancelButton()), static_cast<QWidget*>(&form->FoundValue()),
                     static_cast<QWidget*>(&form->FolderValue())}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << w->metaObject()->className();
  }
  EXPECT_EQ(form->FoundValue().accessibleName(), "Found files:");
  QTest::mouseClick(&form->CancelButton(), Qt::LeftButton);
  EXPECT_TRUE(kvtest::Gone(form));
}

TEST_F(SearchProgressTest, ShowsTheCountAndFolderAndClosesWhenTheSearchEnds) {
  const QString folder = FolderOfMp3s(12, 4);
  QPointer<TkvSearchProgressForm> form = OpenWindow();
  QStringList counts, folders;
  // Collects the label's text and not the service's number, so the test sees what the window
  // shows. The form is the context object, so Qt drops the connection with it and the lambda
  // cannot touch a deleted window. Both connections are made before the search starts, so the
  // first signals are caught too.
  QObject::connect(&FileLookout(), &TkvFileLookout::CountChanged, form, [&] { counts << form->FoundValue().text(); });
  QObject::connect(&FileLookout(), &TkvFileLookout::FolderChanged, form, [&] { folders << form->Folder(); });
  ASSERT_TRUE(FileLookout().StartSearch(PublicData().Database(), folder));
  EXPECT_TRUE(form->isVisible());
  ASSERT_TRUE(kvtest::Gone(form, 60000)) << "closed by the end of the search";
  EXPECT_FALSE(FileLookout().Searching());
  EXPECT_EQ(PublicData().Database().Count(), 12);
  ASSERT_FALSE(counts.isEmpty());
  // The elapsed seconds vary from run to run, so the pattern fixes just the count and the wording,
  // as in "12  in 0 seconds" with two spaces after the count.
  EXPECT_TRUE(QRegularExpression("^12  in \\d+ seconds$").match(counts.last()).hasMatch()) << counts.last().toStdString();
  ASSERT_FALSE(folders.isEmpty());
  EXPECT_TRUE(folders.first().startsWith(QDir::cleanPath(folder)));
  EXPECT_TRUE(LogText().contains("Finished searching for new files, found: 12"));
}

// Cancel and Escape both stop the search at once; the files found so far stay.
TEST_F(SearchProgressTest, CancelAndEscapeKeepWhatWasFound) {
  // Both rounds run within one test, so TearDown does not come between them and the second round
  // works on the database the first has filled.
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    const QString folder = FolderOfMp3s(40, 10, escape ? "escape" : "cancel");
    TkvTrackList& database = PublicData().Database();
    // The baseline for this round: if Cancel left 3 files and Escape then finds 5, the database
    // holds 8 and 8 - 3 matches the 5 of the search.
    const int before = database.Count();
    QPointer<TkvSearchProgressForm> form = OpenWindow();
    bool pressed = false;
    // Pressed as soon as the first file shows, with the search still going.
    QObject::connect(&FileLookout(), &TkvFileLookout::CountChanged, form, [&] {
      if (pressed) return;
      // Set before the key or click is sent, because QTest delivers it within this call and a
      // further count signal could come in before it returns.
      pressed = true;
      if (escape)
        QTest::keyClick(form.data(), Qt::Key_Escape);
      else
        QTest::mouseClick(&form->CancelButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(FileLookout().StartSearch(database, folder));
    // Waits for the search itself, not the window, since the cancelled state and the count below
    // are read from the service once it has stopped.
    ASSERT_TRUE(kvtest::WaitFor([&] { return !FileLookout().Searching(); }, 60000));
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(FileLookout().Cancelled());
    const int found = FileLookout().Count();
    // The press waits for the first count, so at least one file is in. How many more get in before
    // the stop depends on timing, so no exact number is expected.
    EXPECT_GE(found, 1);
    EXPECT_EQ(database.Count() - before, found) << "what was found stays";
    EXPECT_TRUE(kvtest::Gone(form));
  }
  EXPECT_FALSE(LogText().contains("Finished searching"));
}

TEST_F(SearchProgressTest, TheSearchCommandShowsTheWindow) {
  const QString folder = FolderOfMp3s(3);
  QWidget main;
  main.resize(800, 600);
  main.show();
  Commands().SetMainWindow(&main);
  // Stands in for the folder dialog, which would otherwise wait for a person to choose.
  Commands().ChooseSearchFolder = [&](const QString&) { return folder; };
  QPointer<TkvSearchProgressForm> shown;
  // Looks for the window at the moment the search starts. If it were shown later, the pointer
  // would still be null when trigger() returns and the check below it would fail.
  QObject::connect(&FileLookout(), &TkvFileLookout::SearchStarted, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* form = qobject_cast<TkvSearchProgressForm*>(w)) shown = form;
  });
  Commands().actSearchMusic.trigger();
  ASSERT_FALSE(shown.isNull());
  EXPECT_TRUE(shown->isVisible());
  ASSERT_TRUE(kvtest::WaitFor([] { return !FileLookout().Searching(); }, 60000) && kvtest::Gone(shown));
  EXPECT_EQ(PublicData().Database().Count(), 3);
  // The main window lives on this function's stack, so the commands have to let go of it before it
  // is destroyed.
  Commands().SetMainWindow(nullptr);
}

}  // namespace
