// The dialog "File organizer" driven with real key and mouse events: the
// stored settings it opens with, its texts, Defaults, OK and Cancel, the
// interval warning, the example line, and a run over real MP3 files (tags
// written by eyeD3) started and stopped from it.
#include "ui/OrganizeFrm.h"

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/Helpers_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "ui/WindowWait.h"
#include "tags/Tags_kv.h"
#include "ui/CommandsDM.h"

// Drives the organizer dialog with synthetic input and checks the outcome in the widgets, in the
// Organizer() singleton and in the settings registry. Most tests get the dialog from the fixture's
// Open(), act on it through Choose, Type and Click, and leave it to TearDown, which removes the
// dialog before the singletons are freed. Settings and tracks that a test needs are put into the
// shared singletons first, by StoreNonDefaults, MakeLibrary or AddMissingFiles. Runs go on after
// the starting call returns, so tests wait for Running() to turn false before they look at the
// files.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The whole log is read on each call, so earlier messages are still in it. A test that expects one
// new warning compares counts taken before and after the action.
QString Messages() { return kvtest::ReadTextFile(kvtest::TempRoot() + "/messages.log"); }

QString StoredText(const QString& name) {
  auto reg = OpenSettingsRegistry(true);
  if (!reg->OpenKey("\\DBMaintainer", false) || !reg->ValueExists(name)) return "<none>";
  return reg->GetDataType(name) == kvreg::ValueType::String ? reg->ReadString(name)
                                                             : QString::number(reg->ReadInteger(name));
}

// Picks an item of a closed combo box with the keyboard.
void Choose(QComboBox& box, int index) {
  // Home goes to entry 0 whatever was selected before, so the number of Down presses equals the
  // wanted index.
  box.setFocus();
  QTest::keyClick(&box, Qt::Key_Home);
  for (int i = 0; i < index; ++i) QTest::keyClick(&box, Qt::Key_Down);
  // A fatal assertion in a helper leaves only the helper. The calling test runs on and is marked
  // as failed.
  ASSERT_EQ(box.currentIndex(), index);
}

// Replaces a field's text by typing.
void Type(QWidget& field, const QString& text) {
  field.setFocus();
  // Select all and Delete empty the field first, or the new text would be added to the old. With
  // an empty text the field is simply left empty.
  QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&field, Qt::Key_Delete);
  QTest::keyClicks(&field, text);
}

// Clicks a check box on its box, as a person does (the widget is wider than
// its box and caption).
void Click(QCheckBox& box) {
  // The style computes where the indicator lies from the widget's current state. Without a
  // position, mouseClick would aim at the middle of the widget, which may lie beyond the caption.
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  QTest::mouseClick(&box, Qt::LeftButton, {}, indicator.center());
}

// Keeps the order of the entries, so comparing the list also pins down the indexes that Choose is
// called with.
QStringList Items(const QComboBox& box) {
  QStringList items;
  for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
  return items;
}

class OrganizeFormTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallTagHooks(); }
  void TearDown() override {
    // The pointer is already null when a test closed the dialog with OK or Cancel. Otherwise
    // deleteLater only queues the deletion, so the test waits for it here: the dialog works with
    // Organizer() and must not outlive FreeSingletons below.
    if (m_form) {
      m_form->deleteLater();
      EXPECT_TRUE(kvtest::Gone(m_form));
    }
    FreeSingletons();
  }

  // Opens the dialog and waits until it is up and active.
  TkvOrganizeForm& Open() {
    // Kept in the fixture so that TearDown can remove the dialog even when a test stops early.
    m_form = TkvOrganizeForm::Open(nullptr);
    EXPECT_TRUE(kvtest::WaitFor([this] { return !m_form->FirstShowPending(); }));
    m_form->activateWindow();
    // A widget has the keyboard focus only while its window is active, so the focus checks and the
    // Tab round depend on this wait.
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_form.data()));
    return *m_form;
  }

  // Does not own the dialog. It turns null when the dialog is destroyed, which is how tests tell a
  // closed dialog from one that stayed open.
  QPointer<TkvOrganizeForm> m_form;
};

// Each value differs from what the Defaults button fills in, for example 45 minutes against 30 and
// smart mode off against on. A test can therefore tell loaded settings from default ones.
void StoreNonDefaults(const QString& root) {
  TkvOrganizer& o = Organizer();
  TkvOrganizeSettings s;
  s.RootDir = root;
  s.DirPart = odpGenreSubArtist_Album;
  s.FilePart1 = ofpTitle;
  s.FilePart2 = ofpNone;
  s.FilePart3 = ofpGenre;
  s.SmartMode = false;
  o.SetSettings(s);
  // The organizer keeps its interval in milliseconds while the dialog shows minutes: 45 * 60000 =
  // 2700000 appears as 45.
  o.SetOrganizeInterval(45 * 60000);
  o.SetOrganize(true);
  o.SaveSettings();
}

TEST_F(OrganizeFormTest, ShowsItsTextsAndTheStoredSettings) {
  // Must come before Open(), because the dialog takes over the settings when it opens.
  StoreNonDefaults("/srv/music");
  TkvOrganizeForm& f = Open();
  EXPECT_EQ(f.windowTitle(), "File organizer");
  EXPECT_EQ(f.windowModality(), Qt::ApplicationModal);
  QStringList groups;
  // The groups are compared as a complete list, so an extra or reordered one fails. The labels
  // below only have to be present, in whatever order.
  for (QGroupBox* g : f.findChildren<QGroupBox*>()) groups << g->title();
  EXPECT_EQ(groups, QStringList({" General ", " Schedule ", " Progress "}));
  QStringList labels;
  for (QLabel* l : f.findChildren<QLabel*>()) labels << l->text();
  for (const char* text :
       {"The organizer creates subdirectories and renames and/or moves your music files. Any empty directories that "
        "are left behind will be removed.",
        "Root directory ", "Create a subdirectory", "First filename part", "Second filename part",
        "Third filename part", "Example:",
        "In the Smart mode, the tracknumber is only added when an album-name is present. Also, when present, the "
        "album-artist is used instead of the artist for subdirectory creation.",
        "Organize my music files every", "minutes", "The organizer is idle..."})
    EXPECT_TRUE(labels.contains(text)) << text;
  EXPECT_EQ(Items(f.DirPart()), QStringList({"None", "Artist", "Album", "Artist - Album", "Album - Artist",
                                             "Artist\\Album (recom.)", "Genre\\Artist - Album",
                                             "Genre\\Artist\\Album"}));
  // This list has no "None", so its indexes are one lower than in the other two filename parts:
  // "Title" is 2 here and 3 there.
  EXPECT_EQ(Items(f.FilePart1()), QStringList({"Tracknumber (recom.)", "Artist", "Title", "Album", "Genre"}));
  EXPECT_EQ(Items(f.FilePart2()), QStringList({"None", "Tracknumber", "Artist (recom.)", "Title", "Album", "Genre"}));
  EXPECT_EQ(Items(f.FilePart3()), QStringList({"None", "Tracknumber", "Artist", "Title (recom.)", "Album", "Genre"}));
  EXPECT_EQ(f.SmartMode().text(), "Enable smart organizing");
  EXPECT_EQ(f.Schedule().text(), "Enable scheduled organizing");
  QStringList buttons;
  for (QPushButton* b : {&f.DefaultsButton(), &f.OrganizeButton(), &f.OkButton(), &f.CancelButton()})
    buttons << b->text();
  EXPECT_EQ(buttons, QStringList({"Defaults", "Organize", "OK", "Cancel"}));

  EXPECT_EQ(f.RootDir().text(), "/srv/music");
  // Checks the step from the stored enum value to the entry shown: odpGenreSubArtist_Album has to
  // select "Genre\Artist - Album", which is index 6.
  EXPECT_EQ(f.DirPart().currentText(), "Genre\\Artist - Album");
  EXPECT_EQ(f.FilePart1().currentText(), "Title");
  EXPECT_EQ(f.FilePart2().currentText(), "None");
  EXPECT_EQ(f.FilePart3().currentText(), "Genre");
  EXPECT_FALSE(f.SmartMode().isChecked());
  EXPECT_TRUE(f.Schedule().isChecked());
  EXPECT_EQ(f.Interval().value(), 45);
  EXPECT_EQ(f.ProgressBar().value(), 0);
  EXPECT_TRUE(f.OrganizeButton().isEnabled());
}

TEST_F(OrganizeFormTest, EveryControlIsNamedAndReachedByTab) {
  TkvOrganizeForm& f = Open();
  Click(f.Schedule());  // the interval is reached only while it is on
  ASSERT_TRUE(f.Interval().isEnabled());
  std::vector<QWidget*> controls{&f.RootDir(),   &f.BrowseButton(),  &f.DirPart(),        &f.FilePart1(),
                                 &f.FilePart2(), &f.FilePart3(),     &f.SmartMode(),      &f.Schedule(),
                                 &f.Interval(),  &f.DefaultsButton(), &f.OrganizeButton(), &f.OkButton(),
                                 &f.CancelButton()};
  for (QWidget* w : controls) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty()) << w->metaObject()->className();
    EXPECT_TRUE(w->focusPolicy() & Qt::TabFocus) << a->text(QAccessible::Name).toStdString();
  }
  EXPECT_EQ(f.RootDir().accessibleName(), "Root directory");
  EXPECT_EQ(f.DirPart().accessibleName(), "Create a subdirectory");
  EXPECT_EQ(f.OkButton().accessibleName(), "OK");
  // Tab goes through all of them.
  f.RootDir().setFocus();
  // The focused widget is noted before each Tab. With 13 controls there are 26 presses, so a full
  // round is made even if some other widgets take a stop in between. The set ignores repeats, and
  // the order of the stops is not checked.
  QSet<QWidget*> reached;
  for (size_t i = 0; i < controls.size() * 2; ++i) {
    reached.insert(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  for (QWidget* w : controls) EXPECT_TRUE(reached.contains(w)) << w->accessibleName().toStdString();
}

TEST_F(OrganizeFormTest, DefaultsFillTheControlsAndCancelStoresNothing) {
  StoreNonDefaults("/srv/music");
  TkvOrganizeForm& f = Open();
  QTest::mouseClick(&f.DefaultsButton(), Qt::LeftButton);
  EXPECT_EQ(f.RootDir().text(), DefaultOrganizeRoot());
  EXPECT_EQ(f.DirPart().currentText(), "Artist\\Album (recom.)");
  EXPECT_EQ(f.FilePart1().currentText(), "Tracknumber (recom.)");
  EXPECT_EQ(f.FilePart2().currentText(), "Artist (recom.)");
  EXPECT_EQ(f.FilePart3().currentText(), "Title (recom.)");
  EXPECT_TRUE(f.SmartMode().isChecked());
  EXPECT_FALSE(f.Schedule().isChecked());
  // Without the schedule the interval is disabled, yet it still gets its default value.
  EXPECT_FALSE(f.Interval().isEnabled());
  EXPECT_EQ(f.Interval().value(), 30);
  // Nothing is stored by Defaults, nor by Cancel.
  EXPECT_EQ(Organizer().OrganizeRootDir(), "/srv/music");
  // The dialog shows 30 by now while the organizer still holds 45 minutes, so Defaults has changed
  // the controls alone.
  EXPECT_EQ(Organizer().OrganizeInterval(), 45 * 60000);
  QTest::mouseClick(&f.CancelButton(), Qt::LeftButton);
  EXPECT_TRUE(kvtest::Gone(m_form));
  EXPECT_EQ(Organizer().OrganizeRootDir(), "/srv/music");
  EXPECT_EQ(Organizer().Settings().DirPart, odpGenreSubArtist_Album);
  EXPECT_TRUE(Organizer().Organize());
  // The registry is checked besides the singleton, since a write could reach one and not the
  // other.
  EXPECT_EQ(StoredText("OrganizeRootDir"), "/srv/music");
  EXPECT_EQ(StoredText("OrganizeInterval"), QString::number(45 * 60000));
}

TEST_F(OrganizeFormTest, OkStoresEveryControl) {
  TkvOrganizeForm& f = Open();
  Type(f.RootDir(), "/data/sorted");
  // The indexes follow the lists checked in the first test: 3 is "Artist - Album" here, 1 is
  // "Artist" in the first part, 3 is "Title" in the second and 0 is "None" in the third.
  Choose(f.DirPart(), 3);
  Choose(f.FilePart1(), 1);
  Choose(f.FilePart2(), 3);
  Choose(f.FilePart3(), 0);
  // A click toggles. Smart mode starts switched on and the schedule off, so one click each gives
  // the opposite values expected below.
  Click(f.SmartMode());
  // Has to come before the interval is typed, because that field is disabled while the schedule is
  // off.
  Click(f.Schedule());
  Type(f.Interval(), "90");
  QTest::mouseClick(&f.OkButton(), Qt::LeftButton);
  EXPECT_TRUE(kvtest::Gone(m_form)) << "OK closes";
  const TkvOrganizeSettings s = Organizer().Settings();
  EXPECT_EQ(s.RootDir, "/data/sorted");
  EXPECT_EQ(s.DirPart, odpArtist_Album);
  EXPECT_EQ(s.FilePart1, ofpArtist);
  EXPECT_EQ(s.FilePart2, ofpTitle);
  EXPECT_EQ(s.FilePart3, ofpNone);
  EXPECT_FALSE(s.SmartMode);
  EXPECT_TRUE(Organizer().Organize());
  EXPECT_EQ(Organizer().OrganizeInterval(), 90 * 60000);
  EXPECT_EQ(StoredText("OrganizeRootDir"), "/data/sorted");
  // The subdirectory choice is stored under its enum name and the interval as a number of
  // milliseconds, here 5400000.
  EXPECT_EQ(StoredText("OrganizeDirPart"), "odpArtist_Album");
  EXPECT_EQ(StoredText("OrganizeInterval"), QString::number(90 * 60000));
}

TEST_F(OrganizeFormTest, AnIntervalOutOfRangeIsWarnedResetAndKeepsTheFocus) {
  const QString warning = "Warning\tThe organize interval should be between 1 and 120.";
  struct Case {
    const char* typed;
    bool warned;
    int value;
  } cases[] = {{"0", true, 30}, {"121", true, 30}, {"500", true, 30}, {"1", false, 1}, {"120", false, 120}};
  TkvOrganizeForm& f = Open();
  Click(f.Schedule());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const int before = Messages().count(warning);
    Type(f.Interval(), c.typed);
    // Leaving the field is what sets off the check, so Tab is pressed after typing.
    QTest::keyClick(&f.Interval(), Qt::Key_Tab);
    // Exactly one new warning is wanted. Returning the focus to the field must not set off a
    // second one.
    EXPECT_EQ(Messages().count(warning) - before, c.warned ? 1 : 0);
    EXPECT_EQ(f.Interval().value(), c.value);
    if (c.warned) {
      EXPECT_TRUE(f.Interval().hasFocus()) << "the focus goes back to the field";
    }
  }
  // OK with a bad value warns too and stores nothing.
  Type(f.Interval(), "200");
  // Counted again here because the loop above has already logged the same warning several times.
  const int before = Messages().count(warning);
  QTest::mouseClick(&f.OkButton(), Qt::LeftButton);
  EXPECT_EQ(Messages().count(warning) - before, 1);
  EXPECT_EQ(f.Interval().value(), 30);
  EXPECT_FALSE(m_form.isNull()) << "not closed";
  // The schedule box was ticked at the start, so this would be true if OK had stored the controls
  // in spite of the bad interval.
  EXPECT_FALSE(Organizer().Organize());
}

TEST_F(OrganizeFormTest, TheExampleFollowsEveryChoice) {
  TkvOrganizeForm& f = Open();
  // Starts from known choices, so that the expected paths do not depend on the settings the dialog
  // opened with.
  QTest::mouseClick(&f.DefaultsButton(), Qt::LeftButton);
  Type(f.RootDir(), "/music/r");
  EXPECT_EQ(f.Example().text(), "/music/r/Artist/Album/01 - Artist - Title");
  struct Case {
    QComboBox* box;
    int index;
    // The rows build on each other, since a choice stays in force for the rows after it. Once the
    // subdirectory is set to 7, the first part 4 turns "01" into "Rock", and the second part 0
    // then drops "Artist" together with its separator. Moving a row changes what the later ones
    // must show. Subdirectory 5 is missing because it is the default checked just above.
    const char* example;
  } cases[] = {
      {&f.DirPart(), 0, "/music/r/01 - Artist - Title"},
      {&f.DirPart(), 1, "/music/r/Artist/01 - Artist - Title"},
      {&f.DirPart(), 2, "/music/r/Album/01 - Artist - Title"},
      {&f.DirPart(), 3, "/music/r/Artist - Album/01 - Artist - Title"},
      {&f.DirPart(), 4, "/music/r/Album - Artist/01 - Artist - Title"},
      {&f.DirPart(), 6, "/music/r/Rock/Artist - Album/01 - Artist - Title"},
      {&f.DirPart(), 7, "/music/r/Rock/Artist/Album/01 - Artist - Title"},
      {&f.FilePart1(), 4, "/music/r/Rock/Artist/Album/Rock - Artist - Title"},
      {&f.FilePart2(), 0, "/music/r/Rock/Artist/Album/Rock - Title"},
      {&f.FilePart3(), 4, "/music/r/Rock/Artist/Album/Rock - Album"},
      {&f.FilePart1(), 3, "/music/r/Rock/Artist/Album/Album - Album"},
      {&f.FilePart2(), 1, "/music/r/Rock/Artist/Album/Album - 01 - Album"},
  };
  for (const Case& c : cases) {
    Choose(*c.box, c.index);
    EXPECT_EQ(f.Example().text(), c.example) << c.box->accessibleName().toStdString() << " " << c.index;
  }
  Type(f.RootDir(), "/other");
  EXPECT_EQ(f.Example().text(), "/other/Rock/Artist/Album/Album - 01 - Album");
  // With every sample value present, smart mode changes nothing.
  Click(f.SmartMode());
  EXPECT_EQ(f.Example().text(), "/other/Rock/Artist/Album/Album - 01 - Album");
}

TEST_F(OrganizeFormTest, OrganizeIsEnabledOnlyWithARootAndTheBrowserFillsIt) {
  const QString chosen = kvtest::FreshFolder();
  TkvOrganizeForm& f = Open();
  Type(f.RootDir(), "");
  EXPECT_FALSE(f.OrganizeButton().isEnabled());
  // Queued before the click on Browse, because that click does not return until the file dialog is
  // closed. The function runs inside the file dialog's own event loop.
  QTimer::singleShot(0, [&] {
    // The organizer dialog is modal as well, so it can be the active modal widget at first. The
    // cast gives null until the file dialog has taken over.
    ASSERT_TRUE(kvtest::WaitFor([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }));
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    dialog->setDirectory(chosen);
    QDialogButtonBox* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    // Found by its standard role and not by its caption, which can differ.
    QPushButton* ok = box->button(QDialogButtonBox::Open);
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  QTest::mouseClick(&f.BrowseButton(), Qt::LeftButton);
  // Both paths are cleaned so that a trailing or doubled separator does not count as a difference.
  EXPECT_EQ(QDir::cleanPath(f.RootDir().text()), QDir::cleanPath(chosen));
  EXPECT_TRUE(f.OrganizeButton().isEnabled());
}

// Real files: three tagged by eyeD3 and read by the program, the rest copies
// whose tags the library holds.
struct Library {
  // The folder the files start in and the one they are sorted into. Both lie below the same fresh
  // folder.
  QString in, root;
  // Holds the target path of each track in the order of creation, so expected[0] belongs to the
  // first track in the database.
  QStringList expected;
};

Library MakeLibrary(int count) {
  Library lib;
  const QString dir = kvtest::FreshFolder();
  lib.in = dir + "/in";
  lib.root = dir + "/sorted";
  QDir().mkpath(lib.in);
  // Lies beside the "in" folder and not inside it. Otherwise a file would be left there after the
  // run and the folder would not be removed as empty.
  const QString base = kvtest::MakeTone(dir + "/base.mp3", 440, 0.2);
  TkvTrackList& db = PublicData().Database();
  for (int i = 0; i < count; ++i) {
    const QString file = lib.in + QString("/file%1.mp3").arg(i);
    EXPECT_TRUE(QFile::copy(base, file));
    // Three artists take turns, which gives three artist folders. For i = 4 the track is "Song 4"
    // by "Artist 1" with number "05", expected at "Artist 1/Album/05 - Artist 1 - Song 4.mp3"
    // below the root.
    const QString artist = QString("Artist %1").arg(i % 3);
    const QString title = QString("Song %1").arg(i);
    const QString number = QString("%1").arg(i + 1, 2, 10, QChar('0'));
    TkvTrack* track = db.AddNew();
    track->SetFileName(file);
    if (i < 3) {
      EXPECT_EQ(kvtest::RunProgram("eyeD3", {"-Q", "--to-v2.3", "-a", artist, "-A", "Album", "-t", title, "-n",
                                             QString::number(i + 1), file}),
                0);
      ReadTrackTags(&db, *track);
      EXPECT_EQ(track->Artist(), artist);
      // The tag was written with the plain number, such as 1. The padded text "01" is set here so
      // that the track holds the same number the expected path is built from.
      track->SetTrackNo(number);
    } else {
      track->SetArtist(artist);
      track->SetAlbum("Album");
      track->SetTitle(title);
      track->SetTrackNo(number);
    }
    // Clears the flags, among them tfTagNotSaved, with which the organizer refuses to start.
    track->SetFlags(0);
    lib.expected << QString("%1/%2/Album/%3 - %2 - %4.mp3").arg(lib.root, artist, number, title);
  }
  return lib;
}

TEST_F(OrganizeFormTest, OrganizeMovesTheFilesAndTheBarMoves) {
  const Library lib = MakeLibrary(40);
  TkvOrganizeForm& f = Open();
  // The expected paths follow the default pattern, so the defaults are chosen before the root is
  // typed. In the other order Defaults would overwrite the root.
  QTest::mouseClick(&f.DefaultsButton(), Qt::LeftButton);
  Type(f.RootDir(), lib.root);
  std::vector<int> bar;
  QObject::connect(&f.ProgressBar(), &QProgressBar::valueChanged, [&bar](int v) { bar.push_back(v); });
  QTest::mouseClick(&f.OrganizeButton(), Qt::LeftButton);
  EXPECT_TRUE(Organizer().Running());
  EXPECT_EQ(f.ProgressLabel().text(), "The organizer is running...");
  EXPECT_EQ(f.OrganizeButton().text(), "Stop");
  EXPECT_EQ(Organizer().OrganizeRootDir(), lib.root) << "stored before the run";
  ASSERT_TRUE(kvtest::WaitFor([] { return !Organizer().Running(); }, 60000));
  // Lets pending events reach the dialog before its bar, label and button are read.
  kvtest::ProcessEventsFor(50);
  for (const QString& file : lib.expected) EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  EXPECT_EQ(PublicData().Database().Get(0)->FileName(), lib.expected[0]);
  EXPECT_FALSE(QDir(lib.in).exists()) << "the emptied folder is removed";
  ASSERT_FALSE(bar.empty());
  const int highest = *std::max_element(bar.begin(), bar.end());
  EXPECT_GE(highest, 50) << "the bar moved with the run";
  // The last recorded value is the reset to 0, so it is left out. A series such as 10, 40, 90, 0
  // passes.
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end() - 1)) << "forward only until the end";
  EXPECT_EQ(f.ProgressBar().value(), 0);
  EXPECT_EQ(f.ProgressLabel().text(), "The organizer is idle...");
  EXPECT_EQ(f.OrganizeButton().text(), "Organize");
}

// Many tracks whose files are gone: each costs a folder made and removed, so
// a run over them lasts a while.
void AddMissingFiles(int count) {
  TkvTrackList& db = PublicData().Database();
  for (int i = 0; i < count; ++i) {
    TkvTrack* t = db.AddNew();
    t->SetFileName(QString("/nonexistent/folder/f%1.mp3").arg(i));
    t->SetArtist("A");
    t->SetTitle(QString("T%1").arg(i));
    t->SetFlags(0);
  }
}

TEST_F(OrganizeFormTest, AScheduledRunShowsInTheOpenDialog) {
  AddMissingFiles(5000);
  Organizer().SetOrganizeRootDir(kvtest::FreshFolder());
  TkvOrganizeForm& f = Open();
  // Started at the organizer and not by the button, so the dialog has to notice the run by itself.
  // That is why its label is waited for and not read at once.
  Organizer().StartOrganizing();
  ASSERT_TRUE(Organizer().Running());
  EXPECT_TRUE(kvtest::WaitFor([&] { return f.ProgressLabel().text() == "The organizer is running..."; }));
  EXPECT_EQ(f.OrganizeButton().text(), "Stop");
  ASSERT_TRUE(kvtest::WaitFor([] { return !Organizer().Running(); }, 60000));
  EXPECT_TRUE(kvtest::WaitFor([&] { return f.ProgressLabel().text() == "The organizer is idle..."; }));
  EXPECT_EQ(f.OrganizeButton().text(), "Organize");
  EXPECT_FALSE(Messages().contains("The organizer had errors")) << "a scheduled run keeps no error log";
}

TEST_F(OrganizeFormTest, StopEndsTheRun) {
  const QString root = kvtest::FreshFolder();
  // Enough tracks to keep the run going until the second click. If it ended earlier, that click
  // would start a new run.
  AddMissingFiles(5000);
  TkvOrganizeForm& f = Open();
  Type(f.RootDir(), root);
  QTest::mouseClick(&f.OrganizeButton(), Qt::LeftButton);
  ASSERT_EQ(f.OrganizeButton().text(), "Stop");
  QTest::mouseClick(&f.OrganizeButton(), Qt::LeftButton);
  // Checked without waiting: the run has to be over when the click on Stop returns.
  EXPECT_FALSE(Organizer().Running());
  EXPECT_EQ(f.OrganizeButton().text(), "Organize");
  EXPECT_EQ(f.ProgressLabel().text(), "The organizer is idle...");
  EXPECT_EQ(f.ProgressBar().value(), 0);
}

TEST_F(OrganizeFormTest, UnsavedTagsKeepTheRunFromStarting) {
  const Library lib = MakeLibrary(1);
  // Set after MakeLibrary, which clears the flags of its tracks.
  PublicData().Database().Get(0)->SetFlags(tfTagNotSaved);
  TkvOrganizeForm& f = Open();
  Type(f.RootDir(), lib.root);
  QTest::mouseClick(&f.OrganizeButton(), Qt::LeftButton);
  EXPECT_FALSE(Organizer().Running());
  EXPECT_TRUE(Messages().contains(
      "Warning\tYou can't organize now because the database contains unsaved tags, try again later."));
  EXPECT_EQ(f.OrganizeButton().text(), "Organize");
  EXPECT_TRUE(QFileInfo::exists(lib.in + "/file0.mp3"));
}

TEST_F(OrganizeFormTest, TheCommandOpensTheDialogOverTheMainWindow) {
  QWidget main;
  main.setGeometry(100, 100, 900, 700);
  main.show();
  Commands().SetMainWindow(&main);
  kvtest::ProcessEventsFor(20);
  ASSERT_TRUE(Commands().actOrganize.isEnabled());
  Commands().actOrganize.trigger();
  TkvOrganizeForm* open = nullptr;
  // The command returns no dialog, so it is searched among the top-level windows.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* form = qobject_cast<TkvOrganizeForm*>(w)) open = form;
  ASSERT_NE(open, nullptr);
  // Handed to the fixture so that TearDown removes this dialog like one opened with Open().
  m_form = open;
  EXPECT_TRUE(open->isVisible());
  EXPECT_TRUE(open->isModal());
  // Only the centre of the dialog has to lie within the main window, so its exact position and
  // size are left open.
  EXPECT_TRUE(main.frameGeometry().contains(open->frameGeometry().center()));
  // A second command brings the same dialog forward.
  Commands().actOrganize.trigger();
  int count = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<TkvOrganizeForm*>(w)) ++count;
  EXPECT_EQ(count, 1);
  // The window is a local variable and dies with this test, so the commands must not keep a
  // pointer to it.
  Commands().SetMainWindow(nullptr);
}

}  // namespace
