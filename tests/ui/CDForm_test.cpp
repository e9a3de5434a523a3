// The CD view on real widgets with a real disc image as its drive (CUE/BIN
// made from a sox tone, opened by libcdio) and a real CDDB server on
// 127.0.0.1: the tracks listed with their looked-up titles, a disc replaced
// or taken out found by the drive timer, the lookup's failures, the choice
// among several matches, a server that never answers while the view goes
// on, the drive list and a CD track played by the real engine.
#include "ui/CDFrm.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "audiolib/CdAudio.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "encoder/CDDBConnect.h"
#include "library/PublicDM.h"
#include "support/CddbServer.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "ui/CommandsDM.h"

// The test framework finds PrintTo through the namespace of the argument's type, and QString lives
// in the global one, so this overload has to stand outside the unnamed namespace to be used in
// failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

QString MessageLog() { return kvtest::TempRoot() + QStringLiteral("/messages.log"); }
// One line per message box shown: its kind, a tab, then its text. Skipping empty parts drops the
// piece after the last newline, so the size of the list is the number of boxes.
QStringList Boxes() { return kvtest::ReadTextFile(MessageLog()).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// A CUE time of whole seconds: "mm:ss:ff".
QString CueTime(int seconds) {
  // Both fields are padded to two digits and the frames stay 00, so 75 seconds becomes "01:15:00".
  const QLatin1Char zero('0');
  return QStringLiteral("%1:%2:00").arg(seconds / 60, 2, 10, zero).arg(seconds % 60, 2, 10, zero);
}

// A disc image disc.cue/disc.bin in folder: `tracks` tracks of 2 s of a tone
// each, the first a data track when asked. Made aside and moved in, the bin
// first, so that the drive timer never reads half a disc.
QString MakeDisc(const QString& folder, int tracks, bool dataFirst = false, int hz = 440) {
  // The counter gives each image its own work folder, so building a second disc never disturbs the
  // files of the first.
  static int made = 0;
  const QString work = kvtest::FreshFolder(QStringLiteral("disc%1").arg(++made));
  // One tone covers the whole disc and the sheet below only cuts it up: three tracks make 6 s of
  // sound with starts at 00:00:00, 00:02:00 and 00:04:00. The last track has no end mark and runs
  // to the end of the bin.
  kvtest::MakeCdImage(work, kvtest::MakeTone(work + QStringLiteral("/tone.wav"), hz, 2.0 * tracks));
  QString cue = QStringLiteral("FILE \"disc.bin\" BINARY\n");
  for (int i = 0; i < tracks; ++i)
    cue += QStringLiteral("  TRACK %1 %2\n    INDEX 01 %3\n")
               .arg(i + 1, 2, 10, QLatin1Char('0'))
               .arg(dataFirst && i == 0 ? QStringLiteral("MODE1/2352") : QStringLiteral("AUDIO"))
               .arg(CueTime(2 * i));
  kvtest::WriteTextFile(work + QStringLiteral("/disc.cue"), cue);
  QDir().mkpath(folder);
  for (const char* name : {"disc.bin", "disc.cue"}) {
    // QFile::rename does not overwrite, so a disc already in the folder has to go first or the
    // move would fail.
    QFile::remove(folder + QLatin1Char('/') + QLatin1String(name));
    const QString file = QLatin1Char('/') + QLatin1String(name);
    EXPECT_TRUE(QFile::rename(work + file, folder + file));
  }
  return folder + QStringLiteral("/disc.cue");
}

// The disc id the audio layer computes for a drive.
QString DiscIdOf(int drive) { return QString::fromStdString(kva::CdCddbQuery(drive)).section(QLatin1Char(' '), 0, 0); }

// A plain copy of the track fields the tests compare. Duration is in seconds and Drive is the
// index in the list given to SetCdDrives. The initializers are positional, so a change in the
// field order must be carried into Rows and the expected tables.
struct Row {
  QString TrackNo, Artist, Title, Album, Genre, FileName;
  qint32 Duration;
  quint16 Flags;
  qint32 Drive;
  bool operator==(const Row&) const = default;
};

// Stands in the same unnamed namespace as Row, where the framework looks for it, so a failed
// comparison prints the fields instead of raw bytes.
void PrintTo(const Row& r, std::ostream* out) {
  *out << "{" << r.TrackNo.toStdString() << ", " << r.Artist.toStdString() << ", " << r.Title.toStdString() << ", "
       << r.Album.toStdString() << ", " << r.Genre.toStdString() << ", " << r.FileName.toStdString() << ", "
       << r.Duration << ", " << r.Flags << ", " << r.Drive << "}";
}

// Copies the shared CD list under its lock. The result holds its own strings, so callers can
// compare it after the lock is gone and the view has changed the list.
std::vector<Row> Rows() {
  TkvListLocker lock;
  std::vector<Row> rows;
  const TkvTrackList& list = PublicData().CD();
  for (int i = 0; i < list.Count(); ++i) {
    const TkvTrack* t = list.Get(i);
    rows.push_back({t->TrackNo(), t->Artist(), t->Title(), t->Album(), t->Genre(), t->FileName(), t->Duration(),
                    t->Flags(), t->DriveIndex()});
  }
  return rows;
}

QStringList Titles() {
  QStringList titles;
  for (const Row& r : Rows()) titles << r.Title;
  return titles;
}

int CdCount() {
  TkvListLocker lock;
  return PublicData().CD().Count();
}

// A test puts a disc in a folder, names it as drive 0, adds the disc's record to the server and
// then shows the view. The order matters: a record needs the disc id, which is computed from the
// drive, and the view starts its lookup once shown.
class CDFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log outlives a single test, so boxes from an earlier one would be counted here.
    QFile::remove(MessageLog());
    server = std::make_unique<kvtest::CddbServer>(kvtest::FreshFolder(QStringLiteral("server")));
    ASSERT_TRUE(server->Running());
    // The view reads its server from the settings.
    TCDDBConnect settings;
    settings.SetServer(server->Url());
    // In milliseconds. Short enough for the test with the silent server to reach it quickly, and
    // reported to the user there as 2 seconds.
    settings.SetTimeout(1500);
    SaveProperties(&settings, TCDDBConnect::SettingsSection);
    driveFolder = kvtest::FreshFolder(QStringLiteral("drive"));
    PublicData();
  }
  void TearDown() override {
    // The view goes before the singletons, because it works on the shared track list they hold.
    // From here on form points to nothing.
    host.reset();
    FreeSingletons();
    // Only the playback test opens the log, so only then is there one to close.
    if (logOpened) CloseLog();
  }

  // Sets the drives before the form is made, so that it finds them when it fills its drop-down. An
  // empty list stands for a machine without a CD drive.
  void Show(const std::vector<QString>& drives) {
    std::vector<std::string> paths;
    for (const QString& d : drives) paths.push_back(d.toStdString());
    kva::SetCdDrives(paths);
    host = std::make_unique<QWidget>();
    host->resize(1000, 500);
    form = CreateHostedForm<TkvCDForm>(host.get());
    host->show();
    host->activateWindow();
    // A failed ASSERT leaves only this helper; the test body that called it goes on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }

  // The disc's record on the server, under the disc id the layer computes.
  void AddRecord(const QString& dtitle, const QStringList& titles, const QString& category = "rock",
                 const QString& encoding = "utf-8") {
    // DTITLE holds "artist / album". Titles are numbered from 0 on the server, so TTITLE0 belongs
    // to track 01. The record is filed under the id of the disc in drive 0, which must therefore
    // be set and filled before this call.
    QStringList record = {"DTITLE=" + dtitle};
    for (int i = 0; i < titles.size(); ++i) record << QStringLiteral("TTITLE%1=%2").arg(i).arg(titles[i]);
    server->AddDisc(category, DiscIdOf(0), dtitle, record, encoding);
  }

  // The view goes and its list is emptied, for the next case.
  void CloseView() {
    // The view is destroyed first, so no timer tick or lookup of its own can fill the list again
    // after it is cleared.
    host.reset();
    TkvListUpdate update(PublicData().CD());
    PublicData().CD().Clear();
  }

  bool WaitListed(int count, int timeoutMs = 10000) {
    // The count alone is not enough, as rows may stand in the list while titles are still awaited.
    // The wait also asks that the disc was read and that no lookup is running.
    return kvtest::WaitFor([&] { return form->DiscRead() && CdCount() == count && !form->RunningLookup(); }, timeoutMs);
  }

  QString TrackFile(int n) const {
    // A track's file name is the path of the cue sheet with a made-up file below it, numbered from
    // 1: track 2 ends in "disc.cue/Track02.cda". It fits only the disc in driveFolder.
    return QStringLiteral("%1/disc.cue/Track%2.cda").arg(driveFolder).arg(n, 2, 10, QLatin1Char('0'));
  }

  std::unique_ptr<kvtest::CddbServer> server;
  QString driveFolder;
  std::unique_ptr<QWidget> host;
  // Belongs to host and is valid only from Show until host is reset.
  TkvCDForm* form = nullptr;
  bool logOpened = false;
};

TEST_F(CDFormTest, ListsTheDiscWithTitlesFromTheServer) {
  const QString cue = MakeDisc(driveFolder, 3);
  kva::SetCdDrives({cue.toStdString()});
  // Two titles for three tracks; the second names its own artist.
  AddRecord("Disc Artist / Disc Album", {"One", "Guest / Two"});
  Show({cue});
  ASSERT_TRUE(WaitListed(3));
  const quint16 flags = tfTagNotSupported;
  // "Guest / Two" is split into an artist and a title for that track alone. Track 3 has no title
  // on the server, so it gets the disc's artist and the name Track03. The genre is the server's
  // category.
  const std::vector<Row> expected = {
      {"01", "Disc Artist", "One", "Disc Album", "rock", TrackFile(1), 2, flags, 0},
      {"02", "Guest", "Two", "Disc Album", "rock", TrackFile(2), 2, flags, 0},
      {"03", "Disc Artist", "Track03", "Disc Album", "rock", TrackFile(3), 2, flags, 0},
  };
  EXPECT_EQ(Rows(), expected);
  {
    TkvListLocker lock;
    // The track by Guest still carries the disc's artist as its album artist.
    EXPECT_EQ(PublicData().CD().Get(1)->AlbumArtist(), "Disc Artist");
    EXPECT_EQ(PublicData().CD().Get(0)->TypeKey(), ".cda");
  }
  // The next tick tells what the drive holds.
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->StatusLabel()->text() == "Door closed - CD found"; }));
  EXPECT_EQ(form->DriveBox()->currentText(), "disc.cue: " + cue);
  EXPECT_TRUE(form->DriveBox()->isEnabled());
  EXPECT_TRUE(form->DriveTimer()->isActive());
  EXPECT_TRUE(Boxes().isEmpty());
  // The grid shows them.
  QAbstractItemModel* model = form->Grid()->model();
  ASSERT_EQ(model->rowCount(), 3);
  EXPECT_EQ(model->index(1, form->DataSource()->ColumnOf(fkTitle)).data().toString(), "Two");
  // Listed once: the next ticks leave the disc alone.
  kvtest::ProcessEventsFor(600);
  // Two requests make up one whole lookup. The wait before spans about three ticks of the 200 ms
  // timer, and a disc listed again would have raised the number.
  EXPECT_EQ(server->Requests().size(), 2);
}

TEST_F(CDFormTest, TitlesSentInLatin1OrUtf8AreListedRight) {
  const QString cue = MakeDisc(driveFolder, 2);
  kva::SetCdDrives({cue.toStdString()});
  for (const char* encoding : {"latin-1", "utf-8"}) {
    SCOPED_TRACE(encoding);
    // Each round has a new server with its own address, so the settings are saved again before the
    // view is shown.
    server = std::make_unique<kvtest::CddbServer>(kvtest::FreshFolder(encoding));
    TCDDBConnect settings;
    settings.SetServer(server->Url());
    SaveProperties(&settings, TCDDBConnect::SettingsSection);
    // The first title has no artist of its own and the second has one, so accented letters pass
    // through both ways of reading a title.
    AddRecord(QStringLiteral("Motörhead / Café Olé"), {QStringLiteral("Ça ira"), QStringLiteral("Björk / Jóga")},
              "misc", encoding);
    Show({cue});
    ASSERT_TRUE(WaitListed(2));
    const std::vector<Row> rows = Rows();
    EXPECT_EQ(rows[0].Artist, QStringLiteral("Motörhead"));
    EXPECT_EQ(rows[0].Album, QStringLiteral("Café Olé"));
    EXPECT_EQ(rows[0].Title, QStringLiteral("Ça ira"));
    EXPECT_EQ(rows[1].Artist, QStringLiteral("Björk"));
    EXPECT_EQ(rows[1].Title, QStringLiteral("Jóga"));
    EXPECT_EQ(rows[1].Genre, "misc");
    CloseView();
  }
}

TEST_F(CDFormTest, TheViewHasTheColumnsAndMenuOfTheCdList) {
  const QString cue = MakeDisc(driveFolder, 1);
  Show({cue});
  struct Column {
    int key;
    const char* caption;
    int width;
    bool readOnly;
  };
  const Column columns[] = {{fkTrackNo, "#", 35, false},       {fkArtist, "Artist", 150, false},
                            {fkTitle, "Title", 150, false},     {fkAlbum, "Album", 150, false},
                            {fkDuration, "Duration", 50, true}, {fkFileName, "FileName", 250, true}};
  // The loop below indexes the form's columns by the size of this table, so the sizes must agree
  // before it runs.
  ASSERT_EQ(form->GridColumns().size(), std::size(columns));
  for (size_t i = 0; i < std::size(columns); ++i) {
    EXPECT_EQ(form->GridColumns()[i].Key, columns[i].key);
    EXPECT_EQ(form->GridColumns()[i].Caption, columns[i].caption);
    EXPECT_EQ(form->GridColumns()[i].Width, columns[i].width);
    EXPECT_EQ(form->GridColumns()[i].ReadOnly, columns[i].readOnly);
  }
  EXPECT_EQ(form->GridColumns()[0].Editor, TkvGridDelegate::edSpin);
  EXPECT_EQ(form->ViewCaption(), "CD");
  EXPECT_EQ(form->EmptyText(), "<No CD tracks available>");
  EXPECT_EQ(form->SettingsKey(), "CDForm");
  const QList<QAction*> actions = form->PopupMenu()->actions();
  // Compared by address: the menu must hold the shared command objects themselves, not actions
  // with the same text.
  EXPECT_TRUE(actions.contains(&Commands().actSelectionToEncoder));
  EXPECT_TRUE(actions.contains(&Commands().actOnlineInfo));
  EXPECT_EQ(Commands().actSelectionToEncoder.text(), "Copy selection to Encode&r...");
  // The drop-down and its label as a screen reader reads them.
  EXPECT_EQ(form->DriveBox()->accessibleName(), "CD Drive");
  EXPECT_EQ(form->DriveBox()->focusPolicy(), Qt::StrongFocus);
}

TEST_F(CDFormTest, ADiscReplacedOrTakenOutIsFoundByTheTimer) {
  const QString cue = MakeDisc(driveFolder, 3);
  kva::SetCdDrives({cue.toStdString()});
  AddRecord("First / Disc", {"a", "b", "c"});
  Show({cue});
  ASSERT_TRUE(WaitListed(3));
  EXPECT_EQ(Titles(), QStringList({"a", "b", "c"}));

  // Another disc in the same drive: listed afresh, looked up again.
  MakeDisc(driveFolder, 2, false, 660);
  // The id follows from the disc in the drive, so this record can only be added once the new disc
  // has been moved in.
  AddRecord("Second / Disc", {"x", "y"}, "jazz");
  ASSERT_TRUE(kvtest::WaitFor([] { return Titles() == QStringList({"x", "y"}); }, 10000))
      << Titles().join(",").toStdString();
  EXPECT_EQ(Rows()[0].Genre, "jazz");

  // Taken out: the list empties.
  QFile::remove(driveFolder + "/disc.cue");
  QFile::remove(driveFolder + "/disc.bin");
  ASSERT_TRUE(kvtest::WaitFor([] { return CdCount() == 0; }, 5000));
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->StatusLabel()->text() == "Door closed - No CD in drive"; }));

  // Put back: asked for again.
  const int asked = int(server->Requests().size());
  MakeDisc(driveFolder, 2, false, 660);
  ASSERT_TRUE(kvtest::WaitFor([] { return Titles() == QStringList({"x", "y"}); }, 10000));
  EXPECT_GT(server->Requests().size(), asked);
  EXPECT_TRUE(Boxes().isEmpty()) << Boxes().join("\n").toStdString();
}

TEST_F(CDFormTest, AFailedLookupListsTheDiscWithTrackTitles) {
  struct Case {
    const char* mode;
    const char* box;  // the start of the box shown
  };
  // No record is added in this test, so even a server in normal mode finds nothing. The three
  // cases are thus an unknown disc, an error in the protocol's answer and an error in the HTTP
  // answer.
  const Case cases[] = {
      {"normal", "Warning\tThis disc isn't listed in de FreeDB database... Sorry about that!"},
      {"cddb-error", "Error\tCDDB returned unexpected response - Server error."},
      {"http-error", "Error\tUnable to connect to the CDDB server"},
  };
  const QString cue = MakeDisc(driveFolder, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    QFile::remove(MessageLog());
    server->SetMode(c.mode);
    Show({cue});
    ASSERT_TRUE(WaitListed(2));
    // Without a record the artist, album and genre stay empty, yet the disc is listed in full.
    const std::vector<Row> expected = {
        {"01", "", "Track01", "", "", TrackFile(1), 2, tfTagNotSupported, 0},
        {"02", "", "Track02", "", "", TrackFile(2), 2, tfTagNotSupported, 0},
    };
    EXPECT_EQ(Rows(), expected);
    const QStringList boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1);
    // Only the start is compared, since the text may go on with details of the error.
    EXPECT_TRUE(boxes[0].startsWith(c.box)) << boxes[0].toStdString();
    CloseView();
  }
}

TEST_F(CDFormTest, ADataTrackIsNamedAndHasNoDuration) {
  const QString cue = MakeDisc(driveFolder, 3, true);
  Show({cue});
  ASSERT_TRUE(WaitListed(3));
  const std::vector<Row> rows = Rows();
  // The data track keeps its place in the list, so the audio tracks after it are still numbered
  // from 02.
  EXPECT_EQ(Titles(), QStringList({"(data)", "Track02", "Track03"}));
  EXPECT_EQ(rows[0].Duration, 0);
  EXPECT_EQ(rows[1].Duration, 2);
}

TEST_F(CDFormTest, ANeverAnsweringServerLeavesTheViewWorking) {
  server->SetMode("hang");
  const QString cue = MakeDisc(driveFolder, 2);
  Show({cue});
  // The lookup starts from the event loop after the view is shown, so the test waits for it before
  // looking at the state in between.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->RunningLookup() != nullptr; }));
  EXPECT_EQ(form->StatusLabel()->text(), "Querying freedb...");
  EXPECT_FALSE(form->DiscRead());
  EXPECT_EQ(form->cursor().shape(), Qt::BusyCursor);
  // The window takes input while the server is silent: the grid gets the
  // focus and the keyboard reaches it.
  form->Grid()->setFocus();
  QTest::keyClick(form->Grid(), Qt::Key_Down);
  EXPECT_TRUE(form->Grid()->hasFocus());
  // The timeout ends it, reported, with the tracks listed.
  ASSERT_TRUE(WaitListed(2, 8000));
  EXPECT_EQ(Titles(), QStringList({"Track01", "Track02"}));
  EXPECT_NE(form->cursor().shape(), Qt::BusyCursor);
  const QStringList boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1);
  // In the log a line feed is written as a backslash and an n, so that a box stays on one line,
  // while the carriage return is kept as it is.
  EXPECT_EQ(boxes[0], "Error\tUnable to connect to the CDDB server\r\\n\r\\nReturned error: The server did not answer "
                      "within 2 seconds");
}

TEST_F(CDFormTest, SeveralMatchesAreChosenInTheDialog) {
  struct Case {
    bool choose;
    QStringList titles;
  };
  // Choosing takes the titles of the picked record. Cancelling lists the disc with track names
  // and, unlike a failed lookup, shows no box.
  const Case cases[] = {{true, {"b1", "b2"}}, {false, {"Track01", "Track02"}}};
  const QString cue = MakeDisc(driveFolder, 2);
  kva::SetCdDrives({cue.toStdString()});
  const QString id = DiscIdOf(0);
  // Only the jazz record carries this disc's id; the other two have made-up ones. It stands
  // second, so a view that simply took the first match would fail.
  server->AddDisc("rock", "11111111", "A / First", {"DTITLE=A / First", "TTITLE0=a1"}, "utf-8", true);
  server->AddDisc("jazz", id, "B / Second", {"DTITLE=B / Second", "TTITLE0=b1", "TTITLE1=b2"}, "utf-8", true);
  server->AddDisc("misc", "33333333", "C / Third", {"DTITLE=C / Third", "TTITLE0=c1"}, "utf-8", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choose);
    Show({cue});
    ASSERT_TRUE(kvtest::WaitFor([&] { return form->MatchesDialog() && form->MatchesDialog()->isVisible(); }));
    TCDDBMultipleMatchesForm* dialog = form->MatchesDialog();
    EXPECT_EQ(dialog->windowTitle(), "Multiple matches found");
    QListWidget* list = dialog->List();
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(1)->text(), "B / Second");
    // Nothing is selected at first, so the dialog cannot be accepted until a row is clicked.
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
    if (c.choose) {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
      ASSERT_TRUE(dialog->OkButton()->isEnabled());
      QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
    } else {
      QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(WaitListed(2));
    EXPECT_EQ(Titles(), c.titles);
    EXPECT_EQ(Rows()[0].Genre, c.choose ? "jazz" : "");
    EXPECT_TRUE(Boxes().isEmpty());
    CloseView();
  }
}

TEST_F(CDFormTest, WithoutDrivesTheDropDownSaysSo) {
  Show({});
  // The view counts as read even when there is no drive to read, so this wait ends.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->DiscRead(); }));
  EXPECT_EQ(form->DriveBox()->currentText(), "No CD-Players found");
  EXPECT_FALSE(form->DriveBox()->isEnabled());
  EXPECT_FALSE(form->DriveTimer()->isActive());
}

TEST_F(CDFormTest, TheTimerRunsWhileShownAndPausesWhileTheDropDownIsOpen) {
  const QString cue = MakeDisc(driveFolder, 1);
  Show({cue});
  ASSERT_TRUE(WaitListed(1));
  EXPECT_EQ(form->DriveTimer()->interval(), 200);
  EXPECT_TRUE(form->DriveTimer()->isActive());
  form->DriveBox()->setFocus();
  // Alt+Down opens the list, whereas Down alone would change the drive, as the next test does.
  QTest::keyClick(form->DriveBox(), Qt::Key_Down, Qt::AltModifier);  // opens the list
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->DriveBox()->view()->isVisible(); }));
  EXPECT_FALSE(form->DriveTimer()->isActive());
  QTest::keyClick(form->DriveBox()->view(), Qt::Key_Escape);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->DriveTimer()->isActive(); }));
  host->hide();
  // Checked without a wait: hiding stops the timer, and showing starts it, within the call itself.
  EXPECT_FALSE(form->DriveTimer()->isActive());
  host->show();
  EXPECT_TRUE(form->DriveTimer()->isActive());
}

TEST_F(CDFormTest, ChoosingAnotherDriveListsItsDisc) {
  const QString first = MakeDisc(driveFolder, 1);
  const QString other = kvtest::FreshFolder(QStringLiteral("other"));
  // The discs differ in their number of tracks, so the wait for three rows cannot be met by the
  // first disc.
  const QString second = MakeDisc(other, 3, false, 880);
  Show({first, second});
  ASSERT_TRUE(WaitListed(1));
  ASSERT_EQ(form->DriveBox()->count(), 2);
  EXPECT_EQ(form->DriveBox()->itemText(1), "disc.cue: " + second);
  form->DriveBox()->setFocus();
  QTest::keyClick(form->DriveBox(), Qt::Key_Down);
  ASSERT_EQ(form->DriveBox()->currentIndex(), 1);
  ASSERT_TRUE(WaitListed(3));
  for (const Row& r : Rows()) EXPECT_EQ(r.Drive, 1);
  // TrackFile is built on driveFolder and does not fit the second disc, so the path is put
  // together here.
  EXPECT_EQ(Rows()[2].FileName, second + "/Track03.cda");
}

TEST_F(CDFormTest, ACdTrackPlaysThroughTheEngine) {
  // Points the sound client at a socket that does not exist, so the test plays without a sound
  // server. It must be set before the services start the engine.
  qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
  OpenLog(kvtest::HomeFolder());
  logOpened = true;
  TkvServiceOptions options;
  options.Level = TkvServiceLevel::slPlayback;
  StartServices(options);
  Engine().SetBufferLength(200);
  const QString cue = MakeDisc(driveFolder, 2);
  kva::SetCdDrives({cue.toStdString()});
  AddRecord("Artist / Album", {"Opening", "Closing"});
  Show({cue});
  ASSERT_TRUE(WaitListed(2));
  // Enter on the second row plays it.
  TkvGridView* grid = form->Grid();
  // Row 1 is the second track and column 2 its title, after the number and the artist.
  const QModelIndex second = grid->model()->index(1, 2);
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(second).center());
  QTest::keyClick(grid, Qt::Key_Return);
  // State is a set of flags, so the playing bit is tested alone.
  ASSERT_TRUE(kvtest::WaitFor([] { return (Engine().State() & esPlaying) != 0; }, 8000));
  EXPECT_EQ(PlayingTrack().Kind(), skCD);
  EXPECT_EQ(PlayingTrack().Title(), "Closing");
  // Stops the engine while the track and the services are still there, before TearDown frees them.
  Player().Stop();
}

}  // namespace
