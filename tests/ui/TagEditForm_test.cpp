// The tag editor and the filename-to-tag wizard on real widgets, driven with
// real mouse and key events, over a real list view, with MP3 files made by
// lame and eyeD3 and read back with mutagen.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/Classes_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/FilenameMaskCases.h"
#include "tags/Tags_kv.h"
#include "ui/CommandsDM.h"
#include "ui/FilenameTagWizardFrm.h"
#include "ui/QueueFrm.h"
#include "ui/TagEditFrm.h"

using namespace kvtest;

namespace {

// The path comes from the environment on every call, so KIVO_MESSAGE_LOG has to be set before the
// first test runs.
QString MessageLogPath() { return QString::fromLocal8Bit(qgetenv("KIVO_MESSAGE_LOG")); }
// One message is one line, and empty parts are dropped so that a closing newline adds no entry. A
// line feed inside a message is logged as a backslash and an "n" while its carriage return stays
// as it is, which is why the expected texts below are written "\r\\n".
QStringList MessageLog() { return ReadTextFile(MessageLogPath()).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }


// A field left empty gets no frame in the file, rather than a frame with empty text; see the
// lambda in MakeMp3.
struct FileTags {
  QString Artist, Title, Album, Year;
};

// An MP3 by lame with an ID3v2.3 tag written by mutagen.
QString MakeMp3(const QString& path, const FileTags& tags) {
  // The wizard test puts each file in a numbered folder that does not exist yet.
  QDir().mkpath(QFileInfo(path).absolutePath());
  // QFile::copy refuses to overwrite, so a file already at this path has to go first.
  QFile::remove(path);
  EXPECT_TRUE(QFile::copy(TaggedMasterMp3(), path));
  // A copy takes over the permissions of its source. Without owner write access the script below
  // could not put a tag into a copy of a read-only master.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  QJsonArray frames;
  auto add = [&frames](const char* id, const QString& text) {
    if (!text.isEmpty()) frames.append(QJsonObject{{"id", id}, {"text", QJsonArray{text}}});
  };
  add("TPE1", tags.Artist);
  add("TIT2", tags.Title);
  add("TALB", tags.Album);
  add("TYER", tags.Year);
  // The frames go to the script as one compact JSON argument. EXPECT is used because ASSERT needs
  // a function that returns void: a failed copy or write marks the test as failed, but the path is
  // still returned and the test goes on.
  EXPECT_EQ(RunProgram(QStringLiteral("/usr/bin/python3"),
                       {Id3ToolScript(), "write", path, "3", QString::fromUtf8(QJsonDocument(frames).toJson(QJsonDocument::Compact))}),
            0);
  return path;
}

// Gives the first text value of the frame. A frame without text values yields an empty string
// through Qt's undefined JSON values, so an empty result does not tell a missing frame from an
// empty one.
QString FrameText(const QString& path, const char* id) {
  return Id3Frame(path, QString::fromLatin1(id)).value("text").toArray().at(0).toString();
}

// A test normally runs MakeFiles, Open, Select, Type and SaveAndWait in that order, then compares
// the files on disk with the tracks in memory. The queue is the program's own shared one, so row i
// matches files[i] only because each test starts with an empty queue.
class TagEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the log and the answer outlive a test: the log is a file and the variable belongs to
    // the process. Without this reset, the "yes" set by one test would answer the questions of the
    // next.
    QFile::remove(MessageLogPath());
    qunsetenv("KIVO_MESSAGE_ANSWER");
    InstallTagHooks();
    // What the files get is exactly what was typed.
    TagSettings().SetUseWordRules(false);
    // The maintainer is configured before LoadLists, so that its automatic work does not mix with
    // the writes a test triggers and checks.
    TkvDBMaintainer& maintainer = DBMaintainer();
    maintainer.SetAutoSave(false);
    maintainer.SetFileCheck(false);
    maintainer.SetTagRefresh(false);
    // A file that cannot be written is not tried again during a test.
    maintainer.SetRetryDelays(60000, 60000);
    maintainer.LoadLists();
    // LoadLists may still be working when it returns. Adding tracks before it is done would mix
    // them with the lists being loaded.
    ASSERT_TRUE(WaitFor([&] { return maintainer.Loaded() && !maintainer.Busy(); }));
    m_folder = FreshFolder();
  }

  void TearDown() override {
    // The editor and the view live inside the host, and a QWidget deletes its children. They have
    // to go first, or the host would delete objects these pointers still own. The singletons go
    // last because the forms work on the queue they hold.
    m_editor.reset();
    m_view.reset();
    m_host.reset();
    FreeSingletons();
  }

  // Files in the queue, tags read as the program reads them.
  void AddFiles(const QStringList& files) {
    // The update guard lives until the function ends, so all the files are added within a single
    // update of the queue.
    TkvTrackList& queue = PublicData().Queue();
    TkvListUpdate update(queue);
    for (const QString& file : files) {
      // The name has to be set before the tags are read, since ReadTrackTags is given only the
      // queue and the track, not the path.
      TkvTrack* track = queue.AddNew();
      track->SetFileName(file);
      ReadTrackTags(&queue, *track);
    }
  }

  // The callback gets an index from 0, while the file names count from 1 with two digits: index 0
  // becomes 01.mp3 and index 9 becomes 10.mp3. The files enter the queue in the same order.
  QStringList MakeFiles(int count, const std::function<FileTags(int)>& tags) {
    QStringList files;
    for (int i = 0; i < count; ++i)
      files << MakeMp3(m_folder + QStringLiteral("/%1.mp3").arg(i + 1, 2, 10, QLatin1Char('0')), tags(i));
    AddFiles(files);
    return files;
  }

  // The queue view and, beside it, the editor hosted as the main window does.
  void Open() {
    m_host = std::make_unique<QWidget>();
    m_host->resize(1200, 800);
    m_view = std::make_unique<TkvQueueForm>();
    // Parenting happens before the host is shown, so the view appears together with it. Changing
    // the parent of a visible widget would hide it until it is shown again.
    m_view->setParent(m_host.get());
    m_view->setGeometry(0, 0, 800, 800);
    auto* page = new QWidget(m_host.get());  // owned by the host
    page->setGeometry(800, 0, 400, 800);
    m_editor.reset(CreateHostedForm<TkvTagEditForm>(page));
    m_host->show();
    m_host->activateWindow();
    // Focus and shortcuts work only in the active window, so typing and Alt+W depend on both
    // waits. A failing ASSERT in a helper like this leaves only the helper; the calling test
    // carries on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_host.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_host.get()));
    ProcessEventsFor(50);
  }

  void ClickRow(int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    TkvGridView* grid = m_view->Grid();
    // The column only provides a cell to click in; the row is what matters.
    const QModelIndex at = grid->model()->index(row, 2);
    ASSERT_TRUE(at.isValid());
    // The rectangle of a row outside the visible area lies outside the viewport, and a click on
    // its centre would miss, so the row is scrolled into view first.
    grid->scrollTo(at);
    // visualRect is in viewport coordinates, and item views take their mouse events on the
    // viewport, not on the outer widget.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, mods, grid->visualRect(at).center());
  }

  // Selects rows from..to in the view and waits for the editor to show them.
  void Select(int from, int to) {
    // A plain click drops the earlier selection and sets the anchor; the click with Shift then
    // extends the range to the last row. Rows 0 to 9 make a count of 10.
    ClickRow(from);
    if (to != from) ClickRow(to, Qt::ShiftModifier);
    const size_t count = size_t(to - from + 1);
    // Only the number of tracks is compared. Going from one single row to another would pass at
    // once with the old track still shown, so the tests that do this wait for Tracks().front()
    // instead.
    ASSERT_TRUE(WaitFor([&] { return m_editor->Tracks().size() == count; }, 5000))
        << m_editor->Tracks().size() << " tracks shown";
  }

  // Ctrl+A selects the old text so that the first key replaces it. With an empty text no key is
  // sent and the old content stays, so this helper cannot clear a field.
  void Type(TkvTagEditForm::TkvField field, const QString& text) {
    QLineEdit* edit = m_editor->Edit(field);
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(edit->isEnabled());
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
  }

  void SaveAndWait() {
    // The spy is connected before the click, so a save that finishes quickly is not missed. The
    // signal tells only that the save has ended: the tests with locked files wait here too and
    // check the outcome themselves.
    QSignalSpy finished(m_editor.get(), &TkvTagEditForm::SaveFinished);
    ASSERT_TRUE(m_editor->btnSave()->isEnabled());
    QTest::mouseClick(m_editor->btnSave(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }, 30000));
  }

  // The lock covers the lookup only. The pointer stays good while the queue keeps the track, and
  // no test here removes one.
  TkvTrack* Track(int row) const {
    TkvListLocker lock;
    return PublicData().Queue().Get(row);
  }

  QString m_folder;
  // Members are destroyed in reverse order of declaration, so the host, declared before its two
  // children, goes after them, just as in TearDown.
  std::unique_ptr<QWidget> m_host;
  std::unique_ptr<TkvQueueForm> m_view;
  std::unique_ptr<TkvTagEditForm> m_editor;
};

TEST_F(TagEditorTest, NothingSelectedDisablesEverything) {
  Open();
  EXPECT_EQ(m_editor->lblHeader()->text(), QStringLiteral("No files selected"));
  // efCount closes the enumeration, so a field added before it is covered here without a change to
  // the test.
  for (int f = 0; f < TkvTagEditForm::efCount; ++f) {
    EXPECT_FALSE(m_editor->Check(TkvTagEditForm::TkvField(f))->isEnabled()) << f;
    EXPECT_FALSE(m_editor->Editor(TkvTagEditForm::TkvField(f))->isEnabled()) << f;
  }
  EXPECT_FALSE(m_editor->btnSave()->isEnabled());
  EXPECT_FALSE(m_editor->btnSaveNext()->isEnabled());
  EXPECT_FALSE(m_editor->btnSwap()->isEnabled());
  EXPECT_FALSE(m_editor->btnFilenameToTag()->isEnabled());
  EXPECT_FALSE(m_editor->btnOnlineInfo()->isEnabled());
}

TEST_F(TagEditorTest, EveryControlIsNamedAndTakesTheFocus) {
  Open();
  // findChildren walks the whole tree, so controls inside nested containers are checked as well.
  // Labels and plain containers are skipped.
  for (QWidget* w : m_editor->findChildren<QWidget*>()) {
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
        !qobject_cast<QPlainTextEdit*>(w))
      continue;
    // The line edit inside an editable combo box is a part of it; the name and the focus are
    // checked on the combo box itself.
    if (w->parentWidget() && qobject_cast<QComboBox*>(w->parentWidget())) continue;
    // For a button the fallback is its caption. For a line edit the "text" property is its
    // content, so an empty one passes only with an accessible name.
    const QString name = w->accessibleName().isEmpty() ? w->property("text").toString() : w->accessibleName();
    EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className();
    // Qt::TabFocus is a single bit that StrongFocus and WheelFocus include. A control that takes
    // focus by click alone gives 0 here and fails.
    EXPECT_NE(w->focusPolicy() & Qt::TabFocus, 0) << name.toStdString();
  }
  EXPECT_EQ(m_editor->btnSave()->text(), QStringLiteral("&Save"));
  EXPECT_EQ(m_editor->btnSave()->toolTip(), QStringLiteral("Save tag"));
  EXPECT_EQ(m_editor->btnSaveNext()->text(), QStringLiteral("Save and &Next"));
  EXPECT_EQ(m_editor->btnSaveNext()->toolTip(), QStringLiteral("Save tags and load next"));
  EXPECT_EQ(m_editor->btnSwap()->shortcut(), QKeySequence(Qt::ALT | Qt::Key_W));
  EXPECT_EQ(m_editor->btnSettings()->shortcut(), QKeySequence(Qt::ALT | Qt::Key_T));
  EXPECT_EQ(m_editor->btnFilenameToTag()->text(), QStringLiteral("&Filename to tag"));
  EXPECT_EQ(m_editor->btnOnlineInfo()->text(), QStringLiteral("&Online info"));
}

TEST_F(TagEditorTest, OneTrackShowsEveryFieldAndSavesWhatWasTyped) {
  const QStringList files = MakeFiles(1, [](int) { return FileTags{"Solo", "First Title", "Debut", "1999"}; });
  Open();
  Select(0, 0);
  EXPECT_EQ(m_editor->lblHeader()->text(), QStringLiteral("1 file selected"));
  for (int f = 0; f < TkvTagEditForm::efCount; ++f) {
    // With one track no values can differ, so each box is ticked and locked while its editor is
    // open. With several tracks the boxes become the means of choosing fields.
    EXPECT_TRUE(m_editor->Check(TkvTagEditForm::TkvField(f))->isChecked()) << f;
    EXPECT_FALSE(m_editor->Check(TkvTagEditForm::TkvField(f))->isEnabled()) << f;
    EXPECT_TRUE(m_editor->Editor(TkvTagEditForm::TkvField(f))->isEnabled()) << f;
  }
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efArtist)->text(), QStringLiteral("Solo"));
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efTitle)->text(), QStringLiteral("First Title"));
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efYear)->text(), QStringLiteral("1999"));
  // Showing a track must not count as a change; Save opens only after the first edit.
  EXPECT_FALSE(m_editor->btnSave()->isEnabled());

  Type(TkvTagEditForm::efTitle, QStringLiteral("Second Title"));
  EXPECT_TRUE(m_editor->Changed());
  EXPECT_TRUE(m_editor->btnSave()->isEnabled());
  EXPECT_TRUE(m_editor->btnSaveNext()->isEnabled());
  // The rating through its list, by key.
  m_editor->cbRating()->setFocus();
  // The entry is found by its data, not by its position, so the order of the list may change.
  // findData returns -1 when there is none, which the assertion catches before the index is used.
  const int five = m_editor->cbRating()->findData(5);
  ASSERT_GE(five, 0);
  m_editor->cbRating()->setCurrentIndex(five);
  SaveAndWait();
  EXPECT_FALSE(m_editor->Changed());
  EXPECT_EQ(FrameText(files[0], "TIT2"), QStringLiteral("Second Title"));
  EXPECT_EQ(FrameText(files[0], "TPE1"), QStringLiteral("Solo"));
  // A tag can hold one POPM frame per user, so the user is part of the lookup. The fallback of -1
  // keeps a missing rating apart from a rating of 0.
  EXPECT_EQ(Id3Frame(files[0], QStringLiteral("POPM"), TkvTags::KivoUser).value("rating").toInt(-1), 5);
  EXPECT_FALSE(Track(0)->HasFlag(tfTagNotSaved));
  EXPECT_TRUE(MessageLog().isEmpty()) << MessageLog().join('\n').toStdString();
}

TEST_F(TagEditorTest, SeveralTracksChangeOnlyTheFieldsTouchedAndMixedFieldsStayDifferent) {
  // The artist is the same in all three files while title, album and year differ, which gives both
  // a ticked and an unticked field to look at.
  const QStringList files = MakeFiles(3, [](int i) {
    return FileTags{"Same Artist", QStringLiteral("Title %1").arg(i + 1), QStringLiteral("Album %1").arg(i + 1),
                    QString::number(2001 + i)};
  });
  Open();
  Select(0, 2);
  EXPECT_EQ(m_editor->lblHeader()->text(), QStringLiteral("3 files selected"));
  // The shared artist is shown; the different titles are not.
  EXPECT_TRUE(m_editor->Check(TkvTagEditForm::efArtist)->isChecked());
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efArtist)->text(), QStringLiteral("Same Artist"));
  // An unticked box means "leave this field alone in each file". Its editor is blank and closed,
  // so that blank cannot be taken for a value to write.
  EXPECT_FALSE(m_editor->Check(TkvTagEditForm::efTitle)->isChecked());
  EXPECT_TRUE(m_editor->Edit(TkvTagEditForm::efTitle)->text().isEmpty());
  EXPECT_FALSE(m_editor->Edit(TkvTagEditForm::efTitle)->isEnabled());
  EXPECT_FALSE(m_editor->Check(TkvTagEditForm::efPicture)->isChecked());
  EXPECT_TRUE(m_editor->Check(TkvTagEditForm::efTitle)->isEnabled());

  // Ticking the album box opens the field; only the album is typed.
  QTest::mouseClick(m_editor->Check(TkvTagEditForm::efAlbum), Qt::LeftButton);
  ASSERT_TRUE(m_editor->Edit(TkvTagEditForm::efAlbum)->isEnabled());
  Type(TkvTagEditForm::efAlbum, QStringLiteral("One Album"));
  // Even with a pending change, saving and moving on is not offered while several tracks are
  // selected.
  EXPECT_FALSE(m_editor->btnSaveNext()->isEnabled());
  SaveAndWait();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Album is the one field that becomes equal. The titles and years must keep their own values,
    // such as "Title 3" and 2003 for index 2; a blank written from an unticked field would show up
    // here.
    EXPECT_EQ(FrameText(files[i], "TALB"), QStringLiteral("One Album"));
    EXPECT_EQ(FrameText(files[i], "TIT2"), QStringLiteral("Title %1").arg(i + 1));
    EXPECT_EQ(FrameText(files[i], "TPE1"), QStringLiteral("Same Artist"));
    EXPECT_EQ(FrameText(files[i], "TYER"), QString::number(2001 + i));
  }
  EXPECT_TRUE(MessageLog().isEmpty()) << MessageLog().join('\n').toStdString();
}

TEST_F(TagEditorTest, ACommonTrackNumberCountsAsANumber) {
  const QStringList files = MakeFiles(3, [](int i) { return FileTags{"A", QStringLiteral("T%1").arg(i), "", ""}; });
  {
    // The numbers are changed in memory only, not in the files. The block ends the update before
    // the editor opens and reads the tracks.
    TkvListUpdate update(PublicData().Queue());
    Track(0)->SetTrackNo(QStringLiteral("3"));
    Track(1)->SetTrackNo(QStringLiteral("03"));
    Track(2)->SetTrackNo(QStringLiteral("0003"));
  }
  Open();
  Select(0, 2);
  // "3", "03" and "0003" differ as text but are all the number 3, so the field counts as common.
  EXPECT_TRUE(m_editor->Check(TkvTagEditForm::efTrackNo)->isChecked());
  {
    TkvListUpdate update(PublicData().Queue());
    // Three equal texts of "0" are still not a common track number: zero counts as no number, so
    // the box must be unticked.
    for (int i = 0; i < 3; ++i) Track(i)->SetTrackNo(QStringLiteral("0"));
  }
  // The selection itself has not changed, so nothing would make the editor read the tracks again;
  // the reload is asked for directly.
  m_editor->LoadActiveSelection();
  EXPECT_FALSE(m_editor->Check(TkvTagEditForm::efTrackNo)->isChecked());
}

TEST_F(TagEditorTest, APictureLoadedForTenFilesReachesAllTen) {
  const QStringList files = MakeFiles(10, [](int i) { return FileTags{"A", QStringLiteral("T%1").arg(i), "", ""}; });
  const QString picture = m_folder + QStringLiteral("/cover.png");
  QImage image(300, 200, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(picture));
  Open();
  Select(0, 9);
  // The hook stands in for the file dialog, which would otherwise block the test waiting for a
  // person.
  m_editor->ChoosePicture = [picture] { return picture; };
  QTest::mouseClick(m_editor->btnLoadPicture(), Qt::LeftButton);
  EXPECT_TRUE(m_editor->Check(TkvTagEditForm::efPicture)->isChecked());
  // Fitted into 150 x 150 as a tag keeps it.
  EXPECT_EQ(m_editor->Picture().size(), QSize(150, 100));
  SaveAndWait();
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    const QJsonObject apic = Id3Frame(file, QStringLiteral("APIC"));
    // Only the presence of the frame is checked, not the image in it. The artist is read as well,
    // to show that adding a picture leaves the other frames in place.
    EXPECT_FALSE(apic.isEmpty());
    EXPECT_EQ(FrameText(file, "TPE1"), QStringLiteral("A"));
  }
  EXPECT_TRUE(MessageLog().isEmpty()) << MessageLog().join('\n').toStdString();
}

TEST_F(TagEditorTest, ADroppedNonPictureIsIgnoredAndAPictureSetsChanged) {
  MakeFiles(1, [](int) { return FileTags{"A", "T", "", ""}; });
  const QString text = m_folder + QStringLiteral("/notes.txt");
  WriteTextFile(text, QStringLiteral("not a picture"));
  const QString picture = m_folder + QStringLiteral("/cover.jpg");
  QImage image(100, 100, QImage::Format_RGB32);
  image.fill(Qt::blue);
  ASSERT_TRUE(image.save(picture));
  Open();
  Select(0, 0);
  // Both files come in through the load button and this hook. The text file cannot be read as an
  // image, so it must leave neither a picture nor a pending change, which would make the editor
  // ask to save later.
  m_editor->ChoosePicture = [text] { return text; };
  QTest::mouseClick(m_editor->btnLoadPicture(), Qt::LeftButton);
  EXPECT_FALSE(m_editor->Changed());
  m_editor->ChoosePicture = [picture] { return picture; };
  QTest::mouseClick(m_editor->btnLoadPicture(), Qt::LeftButton);
  EXPECT_TRUE(m_editor->Changed());
  EXPECT_FALSE(m_editor->Picture().isNull());
}

TEST_F(TagEditorTest, AReadOnlyFileReportsTheWriterErrorAndNothingElseChanges) {
  const QStringList files = MakeFiles(1, [](int) { return FileTags{"A", "Old", "", ""}; });
  Open();
  Select(0, 0);
  // The bytes are read before anything is typed; comparing whole files also catches a half-written
  // tag that a single frame would not show.
  const QByteArray before = ReadBytes(files[0]);
  // The immutable attribute stops even root, which permission bits do not, so the write fails
  // whoever runs the tests. The guard has to stay alive until the checks are done. Where the
  // attribute cannot be set, the test is skipped.
  ImmutableFile locked(files[0]);
  if (!locked.On) GTEST_SKIP() << "chattr +i does not work here";
  Type(TkvTagEditForm::efTitle, QStringLiteral("New"));
  SaveAndWait();
  EXPECT_EQ(ReadBytes(files[0]), before);
  const QStringList log = MessageLog();
  // One file gives exactly one message, the writer's own error. The summary of saved and waiting
  // files appears only in the test with ten files.
  ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("Error\tUnable to write the ID3V2x tags (") + files[0] + QLatin1Char(')')))
      << log[0].toStdString();
  // The flag records that the track in memory holds tags its file does not have.
  EXPECT_TRUE(Track(0)->HasFlag(tfTagNotSaved));
}

TEST_F(TagEditorTest, AFailureOnTheFifthOfTenLeavesFourWrittenTheFifthWholeAndTheRestPending) {
  const QStringList files = MakeFiles(10, [](int i) { return FileTags{"A", QStringLiteral("T%1").arg(i), "Old", ""}; });
  Open();
  Select(0, 9);
  std::vector<QByteArray> before;
  // The originals are kept for all ten files, so that those after the failing one can be shown to
  // be untouched byte for byte.
  for (const QString& file : files) before.push_back(ReadBytes(file));
  // Index 4 is the fifth file: 0 to 3 come before it and 5 to 9 after it.
  ImmutableFile locked(files[4]);
  if (!locked.On) GTEST_SKIP() << "chattr +i does not work here";
  // All ten albums are "Old", so the field is common and open without a click on its box.
  ASSERT_TRUE(m_editor->Check(TkvTagEditForm::efAlbum)->isChecked());
  Type(TkvTagEditForm::efAlbum, QStringLiteral("New"));
  SaveAndWait();
  // Files are saved in queue order, so the four before the locked one are on disk and their flags
  // are clear.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(FrameText(files[i], "TALB"), QStringLiteral("New")) << i;
    EXPECT_FALSE(Track(i)->HasFlag(tfTagNotSaved)) << i;
  }
  // From the failure on, nothing reaches the disk, yet the tracks hold the new album and carry the
  // flag. The typed text is kept in memory for a later try.
  for (int i = 4; i < 10; ++i) {
    EXPECT_EQ(ReadBytes(files[i]), before[size_t(i)]) << i;
    EXPECT_TRUE(Track(i)->HasFlag(tfTagNotSaved)) << i;
    EXPECT_EQ(Track(i)->Album(), QStringLiteral("New")) << i;
  }
  const QString log = MessageLog().join('\n');
  EXPECT_TRUE(log.contains(QStringLiteral("Error\tUnable to write the ID3V2x tags (") + files[4] + QLatin1Char(')')))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("The tags of ") + files[4] + QStringLiteral(" could not be saved")))
      << log.toStdString();
  // The counts add up: 4 saved, 1 failed and 5 waiting make the 10 selected. Only the first name
  // of each list, and the very last file, are looked for.
  EXPECT_TRUE(log.contains(QStringLiteral("Saved (4):\r\\n") + files[0])) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("tried again later (5):\r\\n") + files[5])) << log.toStdString();
  EXPECT_TRUE(log.contains(files[9])) << log.toStdString();
  // They wait for the maintainer's next try, not a second from now.
  ProcessEventsFor(1500);
  // The retry delays in SetUp are 60000 ms, so 1500 ms of events must bring neither a new write
  // nor a third message.
  for (int i = 4; i < 10; ++i) EXPECT_EQ(ReadBytes(files[i]), before[size_t(i)]) << i;
  EXPECT_EQ(MessageLog().size(), 2);
}

TEST_F(TagEditorTest, LeavingAChangedSelectionAsksAndNoDiscards) {
  const QStringList files = MakeFiles(2, [](int i) { return FileTags{"A", QStringLiteral("T%1").arg(i), "", ""}; });
  Open();
  Select(0, 0);
  Type(TkvTagEditForm::efTitle, QStringLiteral("Discarded"));
  ClickRow(1);
  // One track is shown both before and after the click, so the wait looks at which track it is,
  // not at how many there are.
  ASSERT_TRUE(WaitFor([&] { return !m_editor->Tracks().empty() && m_editor->Tracks().front() == Track(1); }));
  // No answer is set in the environment at this point, and the question then counts as answered
  // with No. The comparison with the whole log also shows that it was asked only once.
  EXPECT_EQ(MessageLog(), QStringList{QStringLiteral(
                              "Question\tThe tags are changed\r\\n\r\\nDo you want to save the changes now?")});
  // The typed title must not have reached the track in memory either, so there is nothing left to
  // be written later.
  EXPECT_EQ(Track(0)->Title(), QStringLiteral("T0"));
  EXPECT_FALSE(Track(0)->HasFlag(tfTagNotSaved));
  EXPECT_FALSE(m_editor->Changed());

  // Yes saves.
  qputenv("KIVO_MESSAGE_ANSWER", "yes");
  Type(TkvTagEditForm::efTitle, QStringLiteral("Kept"));
  ClickRow(0);
  ASSERT_TRUE(WaitFor([&] { return !m_editor->Tracks().empty() && m_editor->Tracks().front() == Track(0); }));
  // The editor may already show row 0 while row 1 is still being written, so the file itself is
  // polled until the new title is there.
  ASSERT_TRUE(WaitFor([&] { return FrameText(files[1], "TIT2") == QStringLiteral("Kept"); }, 30000));
}

TEST_F(TagEditorTest, SaveAndNextSavesAndShowsTheNextRow) {
  const QStringList files = MakeFiles(2, [](int i) { return FileTags{"A", QStringLiteral("T%1").arg(i), "", ""}; });
  Open();
  Select(0, 0);
  Type(TkvTagEditForm::efTitle, QStringLiteral("Next One"));
  // SaveAndWait presses the other button, so this test sets up its own spy, again before the
  // click.
  QSignalSpy finished(m_editor.get(), &TkvTagEditForm::SaveFinished);
  QTest::mouseClick(m_editor->btnSaveNext(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }, 30000));
  EXPECT_EQ(FrameText(files[0], "TIT2"), QStringLiteral("Next One"));
  // The move to the next row is awaited separately, since the end of the save does not prove that
  // the selection has moved.
  ASSERT_TRUE(WaitFor([&] { return !m_editor->Tracks().empty() && m_editor->Tracks().front() == Track(1); }));
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efTitle)->text(), QStringLiteral("T1"));
}

TEST_F(TagEditorTest, SwapArtistAndTitleAndTheSettingsPageIsKept) {
  // The values start in each other's place: FileTags takes the artist first, so "The Title" is the
  // artist until the swap.
  const QStringList files = MakeFiles(1, [](int) { return FileTags{"The Title", "The Artist", "", ""}; });
  Open();
  Select(0, 0);
  // The key goes to a line edit, not to the button, so this also shows that the shortcut works
  // while a field has the focus.
  QTest::keyClick(m_editor->Edit(TkvTagEditForm::efTitle), Qt::Key_W, Qt::AltModifier);
  // A button's shortcut clicks it from the event loop.
  ASSERT_TRUE(WaitFor([&] { return m_editor->Changed(); }, 2000));
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efArtist)->text(), QStringLiteral("The Artist"));
  EXPECT_EQ(m_editor->Edit(TkvTagEditForm::efTitle)->text(), QStringLiteral("The Title"));
  EXPECT_TRUE(m_editor->Changed());
  SaveAndWait();
  EXPECT_EQ(FrameText(files[0], "TPE1"), QStringLiteral("The Artist"));
  EXPECT_EQ(FrameText(files[0], "TIT2"), QStringLiteral("The Title"));

  std::vector<int> pages;
  // The hook gets the page to open and returns the page that was last shown. The first click
  // passes 0; the 2 returned then is what the second click passes.
  m_editor->ShowTagSettings = [&pages](int page) {
    pages.push_back(page);
    return 2;
  };
  QTest::mouseClick(m_editor->btnSettings(), Qt::LeftButton);
  QTest::mouseClick(m_editor->btnSettings(), Qt::LeftButton);
  EXPECT_EQ(pages, (std::vector<int>{0, 2}));
}

TEST_F(TagEditorTest, OnlineInfoAndCloseGoToTheMainWindow) {
  MakeFiles(1, [](int) { return FileTags{"Artist", "Title", "Album", ""}; });
  Open();
  Select(0, 0);
  // A track is selected, but no handler is installed yet, so the button stays closed. Setting the
  // handler does not update it; the reload further down does.
  EXPECT_FALSE(m_editor->btnOnlineInfo()->isEnabled());
  QString artist, album;
  size_t count = 0;
  m_editor->OnlineInfoRequested = [&](const QString& a, const QString& b, const std::vector<TkvTrack*>& tracks) {
    artist = a;
    album = b;
    count = tracks.size();
  };
  m_editor->LoadActiveSelection();
  ASSERT_TRUE(m_editor->btnOnlineInfo()->isEnabled());
  QTest::mouseClick(m_editor->btnOnlineInfo(), Qt::LeftButton);
  EXPECT_EQ(artist, QStringLiteral("Artist"));
  EXPECT_EQ(album, QStringLiteral("Album"));
  EXPECT_EQ(count, 1u);
  int closed = 0;
  m_editor->CloseRequested = [&closed] { ++closed; };
  QTest::mouseClick(m_editor->btnClose(), Qt::LeftButton);
  EXPECT_EQ(closed, 1);
}

// ---------------------------------------------------------------------------
// The wizard, on the table of cases kvtool is tested with

TEST_F(TagEditorTest, TheWizardPreviewsTheTableOfCasesAndSavesWhatItShowed) {
  // Each case gets its own folder, /0/, /1/ and so on, so cases with the same file name do not
  // overwrite each other.
  int index = 0;
  for (const FilenameMaskCase& c : kFilenameMaskCases) {
    SCOPED_TRACE(c.Name);
    // Every field the name gives is a change.
    const QString file = MakeMp3(m_folder + QStringLiteral("/%1/").arg(index++) + QString::fromUtf8(c.File),
                                 {QString(), QStringLiteral("Old Title"), QString(), QString()});
    AddFiles({file});
    TkvTrackList& queue = PublicData().Queue();
    // The queue keeps the tracks of the earlier cases, so the new one is the last.
    TkvTrack* track = Track(queue.Count() - 1);
    TkvFilenameTagWizardForm wizard(&queue, {track});
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Filename to tag wizard - 1 file(s) selected"));
    EXPECT_EQ(wizard.edFileName()->text(), file);
    QLineEdit* mask = wizard.cbMask()->lineEdit();
    mask->setFocus();
    // A new wizard can start with a stored mask. Delete is sent as well as Ctrl+A, so that the
    // field is cleared even before a case with an empty mask.
    QTest::keyClick(mask, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(mask, Qt::Key_Delete);
    QTest::keyClicks(mask, QString::fromUtf8(c.Mask));
    // A click toggles the box, so this relies on both boxes being unticked in a new wizard.
    if (c.IncludePath) QTest::mouseClick(wizard.chkIncludePath(), Qt::LeftButton);
    if (c.Underscores) QTest::mouseClick(wizard.chkUnderscores(), Qt::LeftButton);
    ASSERT_EQ(wizard.grdPreview()->rowCount(), 1);
    // What the preview shows is kept, because the saved file is compared with it and not only with
    // the table of cases.
    QStringList shown;
    for (int column = 0; column < 7; ++column) {
      shown << wizard.grdPreview()->item(0, column)->text();
      EXPECT_EQ(shown.back().toStdString(), std::string(c.Expected[column])) << "column " << column;
    }
    QSignalSpy finished(&wizard, &TkvFilenameTagWizardForm::SaveFinished);
    QTest::mouseClick(wizard.btnSave(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }, 30000));
    // The frames stand in the order of the preview columns: column 0 is checked against TRCK and
    // column 6 against TYER. Changing the columns means changing this list too.
    const char* frames[7] = {"TRCK", "TPE1", "TIT2", "TALB", "TPE2", "TCON", "TYER"};
    for (int column = 0; column < 7; ++column)
      if (!shown[column].isEmpty()) {
        // An empty column means the mask gave no value for the field, so only filled columns are
        // looked up in the file.
        EXPECT_EQ(FrameText(file, frames[column]), shown[column]) << frames[column];
      }
    wizard.close();
  }
  EXPECT_TRUE(MessageLog().isEmpty()) << MessageLog().join('\n').toStdString();
}

TEST_F(TagEditorTest, TheWizardKeepsItsMasksAndStepsThroughTheTracks) {
  MakeFiles(3, [](int i) { return FileTags{"A", QStringLiteral("T%1").arg(i), "", ""}; });
  // The masks file outlives the wizard, so masks left by an earlier run would upset the exact
  // comparisons below.
  QFile::remove(TkvFilenameTagWizardForm::MasksFile());
  std::vector<TkvTrack*> tracks{Track(0), Track(1), Track(2)};
  {
    // The wizard lives in a block of its own: the file is read only after it has been closed and
    // destroyed.
    TkvFilenameTagWizardForm wizard(&PublicData().Queue(), tracks);
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Filename to tag wizard - 3 file(s) selected"));
    EXPECT_FALSE(wizard.btnSaveNext()->isEnabled());
    // The variable labels add to the mask.
    QTest::mouseClick(wizard.VariableButton(mfTrackNo), Qt::LeftButton);
    EXPECT_EQ(wizard.cbMask()->currentText(), QStringLiteral("%5"));
    QLineEdit* mask = wizard.cbMask()->lineEdit();
    // The focus goes back to the mask before the separator is typed, since the label was just
    // clicked; the next variable is then added after the " - ".
    mask->setFocus();
    QTest::keyClicks(mask, QStringLiteral(" - "));
    QTest::mouseClick(wizard.VariableButton(mfTitle), Qt::LeftButton);
    EXPECT_EQ(wizard.cbMask()->currentText(), QStringLiteral("%5 - %2"));
    // Return puts the typed mask into the stored list; clicking the labels alone does not.
    QTest::keyClick(mask, Qt::Key_Return);
    EXPECT_EQ(wizard.Masks(), QStringList{QStringLiteral("%5 - %2")});
    // The preview names every file; the arrows and a row click step through them.
    EXPECT_EQ(wizard.grdPreview()->rowCount(), 3);
    EXPECT_EQ(wizard.edFileName()->text(), tracks[0]->FileName());
    QTest::mouseClick(wizard.btnNext(), Qt::LeftButton);
    EXPECT_EQ(wizard.edFileName()->text(), tracks[1]->FileName());
    QTest::mouseClick(wizard.btnPrevious(), Qt::LeftButton);
    EXPECT_EQ(wizard.edFileName()->text(), tracks[0]->FileName());
    // The rectangle is in viewport coordinates, so the click goes to the viewport. Row 2 stands
    // for tracks[2], as the preview keeps the order of the tracks passed in.
    const QRect cell = wizard.grdPreview()->visualItemRect(wizard.grdPreview()->item(2, 0));
    QTest::mouseClick(wizard.grdPreview()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    EXPECT_EQ(wizard.edFileName()->text(), tracks[2]->FileName());
    QTest::mouseClick(wizard.btnClose(), Qt::LeftButton);
  }
  // The file holds one mask per line, ended by a carriage return and a line feed.
  EXPECT_EQ(ReadTextFile(TkvFilenameTagWizardForm::MasksFile()), QStringLiteral("%5 - %2\r\n"));
  {
    TkvFilenameTagWizardForm wizard(&PublicData().Queue(), tracks);
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    EXPECT_EQ(wizard.Masks(), QStringList{QStringLiteral("%5 - %2")});
    // The stored mask is not only listed but also set as the current one, so Delete has something
    // to work on without a choice being made first.
    EXPECT_EQ(wizard.cbMask()->currentText(), QStringLiteral("%5 - %2"));
    QTest::mouseClick(wizard.btnDeleteMask(), Qt::LeftButton);
    EXPECT_TRUE(wizard.Masks().isEmpty());
    QTest::mouseClick(wizard.btnClose(), Qt::LeftButton);
  }
  // Deleting the last mask must reach the disk too, or it would come back with the next wizard.
  EXPECT_TRUE(ReadTextFile(TkvFilenameTagWizardForm::MasksFile()).isEmpty());
}

}  // namespace
