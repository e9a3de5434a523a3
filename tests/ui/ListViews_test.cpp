// The list views on real widgets, driven with real mouse and key events:
// the group rows model under Qt's own model tester, grouping and the group
// box, column filters, deleting with and without asking, moving queue rows by
// a drop, the state colours, the saved column layout, a list changed by a
// worker, an edit that reaches the file, the bus announcements and the
// random pools that follow the view.
#include "ui/BaseDataFrm.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "audio/NewFileProvider_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Classes_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"
#include "ui/CommandsDM.h"
#include "ui/Graphics_kv.h"
#include "ui/GridUtil_kv.h"
#include "ui/HistoryFrm.h"
#include "ui/QueueFrm.h"
#include "ui/RadioFrm.h"

namespace {

// A library grid over "Database" with the library's columns.
class LibraryGrid : public TkvBaseDataForm {
 public:
  // Initialize is called here and not left to the base constructor, because SetupColumns is
  // virtual: while the base is being constructed, a call would not reach the override in this
  // class.
  LibraryGrid() {
    SetAcceptsFiles(true);
    Initialize();
  }
  ~LibraryGrid() override = default;
  void SetupColumns() override {
    // The tests on this grid look their columns up by key, so columns may be added or moved here
    // without changing them.
    BindList(&PublicData().Database());
    AddColumn({fkTrackNo, "#", 50, false, false, TkvGridDelegate::edSpin});
    AddColumn({fkArtist, "Artist", 150});
    AddColumn({fkTitle, "Title", 150});
    AddColumn({fkAlbum, "Album", 150});
    AddColumn({fkAlbumArtist, "Album Artist", 150});
    AddColumn({fkGenre, "Genre", 100, false, true, TkvGridDelegate::edGenre});
    AddColumn({fkYear, "Year", 50});
    AddColumn({fkRating, "Rating", 75, false, true, TkvGridDelegate::edRating});
    AddColumn({fkDuration, "Duration", 75, true});
    AddColumn({fkBitRate, "BitRate", 75, true});
    AddColumn({fkFormat, "Format", 75, true});
    AddColumn({fkState, "State", 75, true});
    AddColumn({fkFileName, "FileName", 250, true});
  }
  QString ViewCaption() const override { return "Music library"; }
  QString SettingsKey() const override { return "DataBaseForm"; }
  QString EmptyText() const override { return "<No music files available>"; }
};

// Answers the message boxes and remembers them.
class BoxRecorder : public IkvMessagePresenter {
 public:
  struct Box {
    TkvMessageKind Kind;
    QString Title;
    QString Text;
  };
  // The box is noted before it is answered. Answer starts as false, so a box that a test does not
  // expect is declined and nothing is deleted by it.
  bool Present(TkvMessageKind kind, const QString& title, const QString& text) override {
    Boxes.push_back({kind, title, text});
    return Answer;
  }
  bool Answer = false;
  std::vector<Box> Boxes;
};

// Keeps a copy of every message of four kinds in the order heard. The tests compare WParam with
// the view as ToParam gives it, or with 0 when no view is active.
class BusRecorder : public TKivoObject {
 public:
  BusRecorder() {
    for (quint32 msg : {PM_ACTIVEVIEW, PM_GRIDGROUPED, PM_GRIDFILTERED, PM_GRIDSELECTION})
      SetHandler(msg, [this](TkvMessage& m) { Heard.push_back(m); });
  }
  // The order of arrival is kept, so back() is the latest announcement of that kind.
  std::vector<qintptr> Of(quint32 msg) const {
    std::vector<qintptr> found;
    for (const TkvMessage& m : Heard)
      if (m.Msg == msg) found.push_back(m.WParam);
    return found;
  }
  std::vector<TkvMessage> Heard;
};

// With the same default album for every track, grouping by artist and album gives one album group
// within each artist.
struct Spec {
  QString Artist;
  QString Title;
  QString Album = "Album";
};

class ListViewsTest : public ::testing::Test {
 protected:
  // PublicData is called just to have it made before any view or list is used.
  void SetUp() override {
    SetMessagePresenter(&boxes);
    PublicData();
    bus = TKivoObject::Create<BusRecorder>();
  }
  // The recorder is let go before the singletons are freed, and the presenter is taken back
  // because boxes ends with the fixture.
  void TearDown() override {
    bus.reset();
    SetMessagePresenter(nullptr);
    FreeSingletons();
  }

  // The file name is made of artist and title, so two equal pairs would share one name. Clearing
  // the flags last gives each track a plain start, whatever the calls before it have set.
  static void Fill(TkvTrackList& list, const std::vector<Spec>& specs) {
    TkvListUpdate update(list);
    for (const Spec& s : specs) {
      TkvTrack* t = list.AddNew();
      t->SetArtist(s.Artist);
      t->SetTitle(s.Title);
      t->SetAlbum(s.Album);
      t->SetFileName("/music/" + s.Artist + "/" + s.Title + ".mp3");
      t->SetFlags(0);
    }
  }

  // Key events need an active window, so being exposed is not enough. An ASSERT in here leaves
  // only this function; the test that called it goes on.
  static void Show(QWidget& form) {
    form.resize(1000, 500);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // The grid lays its rows out from the event loop.
    kvtest::ProcessEventsFor(20);
  }

  static QStringList Titles(const TkvTrackList& list) {
    TkvListLocker lock;
    QStringList titles;
    for (int i = 0; i < list.Count(); ++i) titles << list.Get(i)->Title();
    return titles;
  }

  // The texts of a column as the grid shows its top-level rows.
  static QStringList Shown(const TkvBaseDataForm& form, int key, const QModelIndex& parent = QModelIndex()) {
    // Goes through the model of the view, not the list, so the texts come filtered, sorted and
    // grouped. With a group's index as parent they are the rows inside that group.
    QAbstractItemModel* model = form.Grid()->model();
    const int column = form.DataSource()->ColumnOf(key);
    QStringList texts;
    for (int r = 0; r < model->rowCount(parent); ++r) texts << model->index(r, column, parent).data().toString();
    return texts;
  }

  // Clicks the cell in column 2 of the row. The row number counts within parent, so without a
  // parent it is a group while the grid is grouped. Scrolling first matters because a row outside
  // the viewport has no place there that a click could hit.
  static void ClickRow(TkvBaseDataForm& form, int row, Qt::KeyboardModifiers mods = Qt::NoModifier,
                       const QModelIndex& parent = QModelIndex()) {
    TkvGridView* grid = form.Grid();
    const QModelIndex at = grid->model()->index(row, 2, parent);
    ASSERT_TRUE(at.isValid());
    grid->scrollTo(at);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, mods, grid->visualRect(at).center());
  }

  BoxRecorder boxes;
  TkvObjectPtr<BusRecorder> bus;
};

// The numbers are padded to two digits, as in "Abba song 00", so that their order as text is also
// their order as numbers.
std::vector<Spec> ThreeArtists(int each) {
  std::vector<Spec> specs;
  for (const char* artist : {"The Beatles", "Abba", "Queen"})
    for (int i = 0; i < each; ++i) specs.push_back({artist, QString("%1 song %2").arg(artist).arg(i, 2, 10, QChar('0'))});
  return specs;
}

TEST_F(ListViewsTest, GroupRowsModelPassesTheModelTesterThroughGroupingFilteringSortingAndListChanges) {
  auto form = std::make_unique<TkvQueueForm>();
  TkvTrackList& queue = PublicData().Queue();
  // In Fatal mode the tester ends the run at the first broken model rule. It is attached before
  // the first row exists, so it watches every change that follows, without further calls from the
  // test.
  QAbstractItemModelTester tester(form->GroupModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  Show(*form);
  Fill(queue, ThreeArtists(5));
  // A change of the list reaches the model by way of the event loop, so each one is waited for. A
  // change made on the form itself, such as grouping or filtering, is checked at once.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->GroupModel()->rowCount() == 15; }));

  form->SetGroupKeys({fkArtist});
  // rowCount without a parent counts the top level: 15 tracks ungrouped, 3 groups now. ShownCount,
  // used further down, counts tracks whatever the grouping.
  EXPECT_EQ(form->GroupModel()->rowCount(), 3);
  form->Grid()->expandAll();
  // Sorting by a header click while grouped.
  QHeaderView* header = form->Grid()->header();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(header->sectionViewportPosition(2) + 10, header->height() / 2));
  form->SetGroupKeys({fkArtist, fkAlbum});
  form->SetColumnFilter(fkTitle, "song 0");
  // The titles run from "song 00" to "song 04", so "song 0" keeps all 15, while "song 01" keeps
  // one for each artist.
  EXPECT_EQ(form->GroupModel()->ShownCount(), 15);
  form->SetColumnFilter(fkTitle, "song 01");
  EXPECT_EQ(form->GroupModel()->ShownCount(), 3);
  form->SetColumnFilter(fkTitle, "");

  // The list changes under the grouped view: added, changed, moved, removed.
  Fill(queue, {{"Abba", "Zz new"}, {"Kraftwerk", "Autobahn"}});
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->GroupModel()->ShownCount() == 17; }));
  {
    TkvListUpdate update(queue);
    // The two tracks just added make 17 tracks and a fourth artist. This one leaves The Beatles
    // for Kraftwerk, which then has two tracks.
    queue.Get(0)->SetArtist("Kraftwerk");
  }
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->GroupModel()->rowCount() == 4; }));
  {
    TkvListUpdate update(queue);
    // Moving keeps the count and deleting takes one away, so 16 tracks are left, in four groups of
    // two or more.
    queue.Move(0, 10);
    queue.Delete(3);
  }
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->GroupModel()->ShownCount() == 16; }));
  // An edit through the grid of the grouped value moves the row to its new group.
  // (artist, then album groups)
  const QModelIndex firstAlbum = form->GroupModel()->index(0, 0, form->GroupModel()->index(0, 0));
  // The path goes down from the first artist to its first album and then to a track. That artist
  // has other tracks too, so its group stays and Zappa makes the fifth.
  const QModelIndex edited = form->GroupModel()->index(0, form->DataSource()->ColumnOf(fkArtist), firstAlbum);
  ASSERT_TRUE(form->GroupModel()->setData(edited, "Zappa"));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->GroupModel()->rowCount() == 5; }));
  // Without group keys the top level is the tracks again, 16 of them, and no longer the groups.
  form->SetGroupKeys({});
  EXPECT_EQ(form->GroupModel()->rowCount(), 16);
  {
    TkvListUpdate update(queue);
    queue.Clear();
  }
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->GroupModel()->rowCount() == 0; }));
}

TEST_F(ListViewsTest, GroupingShowsTheGroupBoxAndCountedGroupRowsAndRemovingItHidesTheBox) {
  Fill(PublicData().Queue(), ThreeArtists(12));
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  EXPECT_FALSE(form->GroupBox()->isVisible());

  form->SetGroupKeys({fkArtist});
  EXPECT_TRUE(form->GroupBox()->isVisible());
  // A group row gives its caption in place of a cell text, so the artist column shows the captions
  // here.
  const QStringList groups = Shown(*form, fkArtist);
  ASSERT_EQ(groups.size(), 3);
  for (const QString& group : groups) EXPECT_TRUE(group.endsWith("(12 Tracks)")) << group.toStdString();
  EXPECT_EQ(groups[0], "Artist: Abba (12 Tracks)");
  // Let the posted announcement arrive.
  ASSERT_TRUE(kvtest::WaitFor([&] { return bus->Of(PM_GRIDGROUPED).size() == 1; }));
  EXPECT_EQ(bus->Of(PM_GRIDGROUPED)[0], ToParam(static_cast<IkvDataView*>(form.get())));

  // A screen reader reads the group row.
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(form->Grid());
  ASSERT_NE(grid, nullptr);
  ASSERT_NE(grid->tableInterface(), nullptr);
  // The cell in column 1 is asked, not the first one: the caption of a group row has to be found
  // there as well.
  QAccessibleInterface* cell = grid->tableInterface()->cellAt(0, 1);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->text(QAccessible::Name), "Artist: Abba (12 Tracks)");

  // Clicking the arrow opens the group; its tracks are its rows.
  const QModelIndex abba = form->Grid()->model()->index(0, 0);
  const QRect band = form->Grid()->visualRect(abba);
  // 8 pixels from the left edge is where the arrow is; the height comes from the row itself.
  QTest::mouseClick(form->Grid()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(8, band.center().y()));
  EXPECT_TRUE(form->Grid()->isExpanded(abba));
  EXPECT_EQ(Shown(*form, fkArtist, abba).size(), 12);

  // A selected group row stands for all its tracks.
  ClickRow(*form, 1);
  // Row 1 is the second artist, as Abba's tracks lie under row 0 and do not count at this level.
  // One selected row yields 12 tracks.
  EXPECT_EQ(form->SelectedCount(), 12);

  QTest::mouseClick(form->GroupBox()->findChild<QToolButton*>("UngroupButton"), Qt::LeftButton);
  EXPECT_FALSE(form->GroupBox()->isVisible());
  // Ungrouped, the grid has its 3 times 12 rows back.
  EXPECT_EQ(form->Grid()->model()->rowCount(), 36);
}

struct FilterCase {
  const char* Typed;
  int Rows;
};

TEST_F(ListViewsTest, ColumnFiltersIgnoreCaseAndTakeTheStarAsWildcard) {
  Fill(PublicData().Queue(), {{"The Beatles", "Help"}, {"Beatsteaks", "Hail"}, {"Abba", "SOS"},
                              {"Beat Happening", "Angel Gone"}, {"the beat", "Mirror"}});
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  QLineEdit* artist = form->ColumnFilterEdit(fkArtist);
  ASSERT_NE(artist, nullptr);
  EXPECT_EQ(artist->accessibleName(), "Filter Artist");
  EXPECT_EQ(form->ColumnFilterEdit(fkTrackNo), nullptr);  // "#" has no filter

  // Without a star the text may stand anywhere, so "BEAT" finds four artists. With a star the
  // pattern must fit the whole text: "beat*" takes the two that begin with it, "*s" the two that
  // end in s, and "t*s" just "The Beatles".
  for (const FilterCase& c : {FilterCase{"BEAT", 4}, FilterCase{"beat*", 2}, FilterCase{"*s", 2},
                              FilterCase{"the*beat*", 2}, FilterCase{"t*s", 1}, FilterCase{"", 5}}) {
    QTest::mouseClick(artist, Qt::LeftButton);
    // The old text is selected and deleted before the new one is typed. For the empty case nothing
    // is typed at all, so deleting alone must bring back the five rows.
    QTest::keyClick(artist, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(artist, Qt::Key_Delete);
    QTest::keyClicks(artist, c.Typed);
    EXPECT_EQ(form->Grid()->model()->rowCount(), c.Rows) << c.Typed;
  }
  ASSERT_TRUE(kvtest::WaitFor([&] { return !bus->Of(PM_GRIDFILTERED).empty(); }));
}

// Column filters typed longer, added, shortened and made wildcards: each
// step shows the rows it lets through, whatever the step before it showed.
TEST_F(ListViewsTest, ColumnFiltersTypedLongerOrShorterShowTheRowsEachLetsThrough) {
  Fill(PublicData().Queue(), {{"The Beatles", "Help"}, {"Beatsteaks", "Hail"}, {"Abba", "SOS"},
                              {"Beat Happening", "Angel Gone"}, {"the beat", "Mirror"}});
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  struct Step {
    const char* Artist;
    const char* Title;
    int Rows;
  };
  // "b" fits all five, as Abba has one too; "be" drops Abba. With "h" for the title, Help and Hail
  // remain, and "he" leaves Help. Going from "he" back to no title must bring all five back, and
  // "abb" followed by "b*" goes from Abba to two rows not shown before. A filter that searched
  // just the rows of the step before would fail there.
  for (const Step& s : {Step{"b", "", 5}, Step{"be", "", 4}, Step{"be", "h", 2}, Step{"bea", "he", 1},
                        Step{"b", "he", 1}, Step{"b", "", 5}, Step{"abb", "", 1}, Step{"b*", "", 2},
                        Step{"b*s", "", 1}, Step{"b*se", "", 0}, Step{"", "", 5}}) {
    // Between these two calls the new artist filter works with the title filter of the step
    // before, so the rows are counted after both.
    form->SetColumnFilter(fkArtist, s.Artist);
    form->SetColumnFilter(fkTitle, s.Title);
    EXPECT_EQ(form->Grid()->model()->rowCount(), s.Rows) << s.Artist << " / " << s.Title;
  }
}

// Texts beyond ASCII match a column filter as Qt folds their case, also
// where an ASCII letter typed stands for another letter (the Kelvin sign).
TEST_F(ListViewsTest, ColumnFiltersFoldTheCaseOfTextsBeyondAscii) {
  // The first artist begins with the Kelvin sign, which folds to an ordinary k. So "kraft" finds
  // it as well as "Kraftklub", and "rk" finds it and the third artist.
  Fill(PublicData().Queue(), {{QString::fromUtf8("\u212Araftwerk"), "Autobahn"}, {QString::fromUtf8("Die \u00C4rzte"), "Junge"},
                              {QString::fromUtf8("Bj\u00F6rk"), "Army of Me"}, {"Kraftklub", "Songs f\u00FCr Liam"}});
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  struct Case {
    int Key;
    QString Typed;
    int Rows;
  };
  for (const Case& c : {Case{fkArtist, "kraft", 2}, Case{fkArtist, QString::fromUtf8("\u00E4RZ"), 1},
                        Case{fkArtist, QString::fromUtf8("BJ\u00D6"), 1}, Case{fkArtist, "rk", 2},
                        Case{fkTitle, QString::fromUtf8("F\u00DCR"), 1}, Case{fkTitle, "ME", 1},
                        Case{fkArtist, "*WERK", 1}}) {
    form->SetColumnFilter(c.Key, c.Typed);
    EXPECT_EQ(form->Grid()->model()->rowCount(), c.Rows) << c.Typed.toStdString();
    // Filters on different columns work together, so each one is removed before the next case,
    // which may be for another column.
    form->SetColumnFilter(c.Key, QString());
  }
}

// Sets an environment variable for a scope.
class EnvScope {
 public:
  // A null value removes the variable, while an empty text that is not null would set it to
  // nothing. The old value is read in the initializers, before the body changes anything. The name
  // is kept as a pointer and has to outlive the object, as a literal does.
  EnvScope(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name)) {
    if (value.isNull())
      qunsetenv(name);
    else
      qputenv(name, value);
  }
  // m_had tells a variable that was set to nothing from one that was not set, so the second kind
  // is removed again and not left empty. Nested scopes end in reverse order, which restores the
  // values step by step.
  ~EnvScope() {
    if (m_had)
      qputenv(m_name, m_old);
    else
      qunsetenv(m_name);
  }

 private:
  const char* m_name;
  QByteArray m_old;
  bool m_had;
};

// The path is taken from the environment at the time of the call, so the EnvScope that set it must
// still be alive.
QStringList MessageLog() {
  const QString text = kvtest::ReadTextFile(QString::fromLocal8Bit(qgetenv("KIVO_MESSAGE_LOG")));
  return text.split('\n', Qt::SkipEmptyParts);
}

TEST_F(ListViewsTest, DeleteAsksInAViewThatAsksButNotInTheQueue) {
  // The boxes go to the presenter, as in the program.
  EnvScope presenter("KIVO_MESSAGE_LOG", QByteArray());
  Fill(PublicData().Radio(), {{"Station A", ""}, {"Station B", ""}, {"Station C", ""}});
  Fill(PublicData().Queue(), {{"A", "One"}, {"B", "Two"}, {"C", "Three"}});
  auto radio = std::make_unique<TkvRadioForm>();
  Show(*radio);
  ClickRow(*radio, 1);
  // Declined, the deletion must leave all three stations. The same row is still selected for the
  // second try.
  boxes.Answer = false;
  QTest::keyClick(radio->Grid(), Qt::Key_Delete);
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  EXPECT_EQ(boxes.Boxes[0].Kind, TkvMessageKind::Confirm);
  EXPECT_EQ(boxes.Boxes[0].Title, "Confirm");
  EXPECT_EQ(boxes.Boxes[0].Text, "Delete all selected records from the Radio list?");
  EXPECT_EQ(PublicData().Radio().Count(), 3);

  boxes.Answer = true;
  // With Ctrl held the view asks as well: the count of boxes goes to 2 before the station is gone.
  QTest::keyClick(radio->Grid(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(boxes.Boxes.size(), 2u);
  EXPECT_EQ(PublicData().Radio().Count(), 2);
  EXPECT_FALSE(radio->Grid()->selectionModel()->hasSelection());
  radio.reset();

  auto queue = std::make_unique<TkvQueueForm>();
  Show(*queue);
  ClickRow(*queue, 0);
  ClickRow(*queue, 2, Qt::ControlModifier);
  QTest::keyClick(queue->Grid(), Qt::Key_Delete);
  // Still two boxes, both from the radio list: the queue has deleted rows 0 and 2 without asking.
  EXPECT_EQ(boxes.Boxes.size(), 2u);
  EXPECT_EQ(Titles(PublicData().Queue()), QStringList({"Two"}));
}

// The program's recorded boxes, answered as a person would.
TEST_F(ListViewsTest, ARecordedDeleteConfirmationIsAnsweredOk) {
  // With a log file named, the box is written there and its answer comes from the environment. The
  // presenter's own answer is still false, so the deletion further down cannot be its doing.
  const QString log = kvtest::FreshFolder() + "/boxes.log";
  EnvScope file("KIVO_MESSAGE_LOG", QFile::encodeName(log));
  Fill(PublicData().Radio(), {{"Station A", ""}, {"Station B", ""}});
  auto radio = std::make_unique<TkvRadioForm>();
  Show(*radio);
  ClickRow(*radio, 0);
  {
    EnvScope answer("KIVO_MESSAGE_ANSWER", "no");
    QTest::keyClick(radio->Grid(), Qt::Key_Delete);
  }
  EXPECT_EQ(PublicData().Radio().Count(), 2);
  {
    // The declined deletion has left the row selected, so the key is pressed again without a new
    // click. Each try adds one line to the log, whatever the answer.
    EnvScope answer("KIVO_MESSAGE_ANSWER", "ok");
    QTest::keyClick(radio->Grid(), Qt::Key_Delete);
  }
  EXPECT_EQ(PublicData().Radio().Count(), 1);
  EXPECT_EQ(MessageLog(), QStringList({"Confirm\tDelete all selected records from the Radio list?",
                                       "Confirm\tDelete all selected records from the Radio list?"}));
}

// Sends a drag of the rows of from onto a row of to, as the window system
// delivers it: enter, move, drop on the grid's viewport.
bool DropRows(TkvBaseDataForm& from, TkvBaseDataForm& to, int row) {
  // Returns false at the first event that is refused and sends no more, so a refused drag never
  // becomes a drop. The events are handled before sendEvent returns, which lets them use the local
  // mime data.
  QMimeData mime;
  // The drag carries the address of the source view as a decimal number. The cast to IkvDataView
  // comes first, because a form with several bases may have another address for each; whoever
  // reads the number has to turn it back into that same type. The source view must live until the
  // drop is done.
  mime.setData(TkvBaseDataForm::RowsMimeType, QByteArray::number(quintptr(static_cast<IkvDataView*>(&from))));
  QWidget* target = to.Grid()->viewport();
  const QModelIndex at = to.Grid()->model()->index(row, 1);
  // A row past the end has no index; the drop then goes 5 pixels above the lower edge of the
  // viewport, where a short list has no rows.
  const QPoint pos = at.isValid() ? to.Grid()->visualRect(at).center() : QPoint(10, target->height() - 5);
  QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(pos, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  if (!move.isAccepted()) return false;
  QDropEvent drop(pos, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

TEST_F(ListViewsTest, DraggingThreeQueueRowsOntoRowOneKeepsTheirOrder) {
  Fill(PublicData().Queue(), {{"A", "T0"}, {"A", "T1"}, {"A", "T2"}, {"A", "T3"}, {"A", "T4"}, {"A", "T5"}});
  Fill(PublicData().History(), {{"H", "Old one"}, {"H", "Old two"}});
  auto queue = std::make_unique<TkvQueueForm>();
  Show(*queue);
  // Selected out of order: the rows keep the order they had.
  ClickRow(*queue, 5);
  ClickRow(*queue, 2, Qt::ControlModifier);
  ClickRow(*queue, 3, Qt::ControlModifier);
  // Rows 2, 3 and 5 go in front of T1, on which they are dropped: T0, then T2 T3 T5, then the
  // rest, T1 and T4. The order of the clicks, 5 2 3, plays no part.
  ASSERT_TRUE(DropRows(*queue, *queue, 1));
  EXPECT_EQ(Titles(PublicData().Queue()), QStringList({"T0", "T2", "T3", "T5", "T1", "T4"}));

  // The history takes no rows; the queue takes copies of the history's.
  auto history = std::make_unique<TkvHistoryForm>();
  Show(*history);
  EXPECT_FALSE(DropRows(*queue, *history, 0));
  ClickRow(*history, 1);
  ASSERT_TRUE(DropRows(*history, *queue, 0));
  // Rows from another view are added at the end, although they were dropped on row 0, and the
  // history keeps both of its tracks.
  EXPECT_EQ(Titles(PublicData().Queue()).last(), "Old two");
  EXPECT_EQ(PublicData().History().Count(), 2);
}

// Files and a folder dropped from the file manager: the queue adds them all,
// the folder's files too; the history takes no files.
TEST_F(ListViewsTest, FilesDroppedOnTheQueueGridAreAddedAndTheHistoryRefusesThem) {
  const QString folder = kvtest::FreshFolder();
  QDir().mkpath(folder + "/album");
  const QString single = kvtest::MakeTone(folder + "/single.mp3", 440, 0.2);
  kvtest::MakeTone(folder + "/album/one.mp3", 440, 0.2);
  kvtest::MakeTone(folder + "/album/two.mp3", 440, 0.2);
  auto queue = std::make_unique<TkvQueueForm>();
  auto history = std::make_unique<TkvHistoryForm>();
  Show(*queue);
  Show(*history);
  // Offers files as a file manager does, by their URLs and for copying. The result tells whether
  // the drag was let in, not whether files were added.
  auto drop = [&](TkvBaseDataForm& form) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(single), QUrl::fromLocalFile(folder + "/album")});
    QWidget* target = form.Grid()->viewport();
    const QPoint pos(20, 20);
    QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return true;
  };
  // The history comes first and its count is checked at the very end, when files let in by mistake
  // would have had time to arrive.
  EXPECT_FALSE(drop(*history));
  ASSERT_TRUE(drop(*queue));
  ASSERT_TRUE(kvtest::WaitFor([] { return PublicData().Queue().Count() == 3; }));
  QStringList files;
  for (int i = 0; i < 3; ++i) files << PublicData().Queue().Get(i)->FileName();
  // Three files are expected: the single one and the two in the folder. Sorting leaves open in
  // which order they were added.
  files.sort();
  EXPECT_EQ(files, QStringList({folder + "/album/one.mp3", folder + "/album/two.mp3", single}));
  EXPECT_EQ(PublicData().History().Count(), 0);
}

TEST_F(ListViewsTest, ANewAndMissingTrackShowsInTheMissingColourInItalics) {
  Fill(PublicData().Queue(), {{"A", "Gone"}, {"B", "Fresh"}, {"C", "Plain"}});
  {
    TkvListUpdate update(PublicData().Queue());
    PublicData().Queue().Get(0)->SetFlags(tfNewlyAdded | tfFileNotFound);
    PublicData().Queue().Get(1)->SetFlags(tfNewlyAdded);
  }
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  struct Case {
    int Row;
    TColor Color;
    bool Italic;
  };
  // Row 0 has both flags, and the missing colour wins over the one for new tracks. Italics go with
  // the missing file alone.
  for (const Case& c : {Case{0, AppSettings().GridTextMissingColor(), true},
                        Case{1, AppSettings().GridTextNewColor(), false},
                        Case{2, AppSettings().GridTextColor(), false}}) {
    TkvTrack* track = form->RowTrack(c.Row);
    bool italic = false;
    EXPECT_EQ(form->TextColor(track->Flags(), track->FileName(), &italic), ToQColor(c.Color)) << c.Row;
    EXPECT_EQ(italic, c.Italic) << c.Row;
  }
  // The grid draws it so: row 0's text is the missing grey (its darkest
  // pixel neutral and no darker than the colour), row 2's the blue text.
  // No focused or selected row tints the band.
  form->Grid()->selectionModel()->clear();
  const QImage shot = form->Grid()->viewport()->grab().toImage();
  // Smoothed letters blend the text colour with the background, so the darkest pixel of the cell
  // comes nearest to the text colour itself.
  auto darkest = [&](int row) {
    QRect rect = form->Grid()->visualRect(form->Grid()->model()->index(row, 2));
    QColor found = Qt::white;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
      for (int x = rect.left(); x <= rect.right(); ++x) {
        const QColor pixel(shot.pixel(x, y));
        if (pixel.lightness() < found.lightness()) found = pixel;
      }
    return found;
  };
  const QColor grey = darkest(0);
  EXPECT_EQ(grey.red(), grey.green());
  EXPECT_EQ(grey.green(), grey.blue());
  // The upper limit makes sure that there is text at all: a blank cell would give its light
  // background.
  EXPECT_LT(grey.red(), 200);
  EXPECT_GE(grey.red(), ToQColor(AppSettings().GridTextMissingColor()).red());
  const QColor blue = darkest(2);
  EXPECT_GT(blue.blue(), blue.red() + 40);
  // The playing track's colour wins over all.
  form->SetPlayingFileName(form->RowTrack(0)->FileName());
  // The italic pointer may be null for a caller who wants the colour alone.
  EXPECT_EQ(form->TextColor(form->RowTrack(0)->Flags(), form->RowTrack(0)->FileName(), nullptr),
            ToQColor(AppSettings().GridTextPlayingColor()));
}

// The grid draws a track cell's text itself, from a layout it keeps; it
// must look as the style draws it: the state colour, italics, the text cut
// short with an ellipsis, on every background the rows have.
TEST_F(ListViewsTest, GridCellsLookAsTheStyleDrawsThem) {
  Fill(PublicData().Queue(), {{"An artist name far too long for its column", "Gone"},
                              {"B", "A title that does not fit either"},
                              {"C", "Plain"}});
  {
    TkvListUpdate update(PublicData().Queue());
    PublicData().Queue().Get(0)->SetFlags(tfNewlyAdded | tfFileNotFound);
    PublicData().Queue().Get(1)->SetFlags(tfNewlyAdded);
  }
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  TkvGridView* grid = form->Grid();
  // Both columns are made narrow, so that the long artist and the long title must be cut short,
  // while the short texts still fit.
  grid->header()->resizeSection(form->DataSource()->ColumnOf(fkArtist), 70);
  grid->header()->resizeSection(form->DataSource()->ColumnOf(fkTitle), 90);
  grid->selectionModel()->clear();
  kvtest::ProcessEventsFor(20);
  const QImage shot = grid->viewport()->grab().toImage();
  for (int row = 0; row < 3; ++row) {
    for (int key : {fkArtist, fkTitle}) {
      SCOPED_TRACE(row * 100 + key);
      const QModelIndex index = grid->model()->index(row, form->DataSource()->ColumnOf(key));
      TkvTrack* track = form->RowTrack(row);
      bool italic = false;
      QStyleOptionViewItem option;
      option.initFrom(grid);
      option.rect = grid->visualRect(index);
      option.widget = grid;
      // initFrom copies the state of the grid, which has the focus; left in, the style would draw
      // a focus frame that the cell does not have.
      option.state &= ~QStyle::State_HasFocus;  // the row's focus frame is the view's
      option.text = index.data().toString();
      option.features = QStyleOptionViewItem::HasDisplay;
      option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
      option.textElideMode = Qt::ElideRight;
      // This call also fills in italic, so it has to come before the font is set up below.
      option.palette.setColor(QPalette::Text, form->TextColor(track->Flags(), track->FileName(), &italic));
      option.font = grid->font();
      option.font.setItalic(italic);
      // Starts as a copy of the screenshot and repaints the one cell: first its background, taken
      // from its upper left pixel, then the text by the style. The background is thus the same on
      // both sides, whatever the row's colour, and a difference must come from the text.
      QImage expected = shot;
      {
        // The painter must end with this block before the pixels of the image are read.
        QPainter painter(&expected);
        painter.fillRect(option.rect, shot.pixelColor(option.rect.topLeft()));
        grid->style()->drawControl(QStyle::CE_ItemViewItem, &option, &painter, grid);
      }
      int differing = 0, dark = 0;
      for (int y = option.rect.top(); y <= option.rect.bottom(); ++y)
        for (int x = option.rect.left(); x <= option.rect.right(); ++x) {
          if (shot.pixel(x, y) != expected.pixel(x, y)) ++differing;
          // Two blank cells would be equal as well, so dark pixels are counted to prove that text
          // was compared.
          if (shot.pixelColor(x, y).lightness() < 160) ++dark;
        }
      EXPECT_EQ(differing, 0);
      EXPECT_GT(dark, 10);  // there is text to compare
    }
  }
}

TEST_F(ListViewsTest, TheColumnLayoutIsSavedAndRestoredAcrossARestart) {
  Fill(PublicData().Queue(), {{"B", "x"}, {"A", "y"}, {"C", "z"}});
  {
    auto form = std::make_unique<TkvQueueForm>();
    Show(*form);
    QHeaderView* header = form->Grid()->header();
    header->resizeSection(1, 222);
    // Section 2 moves to place 1 and pushes the artist, section 1, to place 2. The click below
    // still finds the artist, as sectionViewportPosition takes the section number and not the
    // place.
    header->moveSection(header->visualIndex(2), 1);
    header->hideSection(3);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(1) + 20, header->height() / 2));
    // The tracks were added as B, A, C, so this order shows that the click has sorted them. No
    // call here stores the layout; it has to be stored by the time the form is gone.
    ASSERT_EQ(Shown(*form, fkArtist), QStringList({"A", "B", "C"}));
  }
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  QHeaderView* header = form->Grid()->header();
  EXPECT_EQ(header->sectionSize(1), 222);
  EXPECT_EQ(header->visualIndex(2), 1);
  EXPECT_TRUE(header->isSectionHidden(3));
  ASSERT_EQ(form->SortProxy()->SortKeys().size(), 1u);
  EXPECT_EQ(form->SortProxy()->SortKeys()[0].Key, fkArtist);
  EXPECT_EQ(Shown(*form, fkArtist), QStringList({"A", "B", "C"}));
}

TEST_F(ListViewsTest, AColumnDataWithOneColumnMoreIsIgnoredWhole) {
  {
    TkvBaseDataFormSettings settings;
    QByteArray bytes(7 * GridColumnRecordSize, '\0');
    // Byte 9 is the low byte of the first record's width, which would then be 200. The other bytes
    // are 0, the visible flags among them, so records applied by mistake would also hide their
    // columns. The checks below look for both and expect the widths a new form has, 35 and 100.
    bytes[9] = char(200);  // a width the first record would give
    settings.ColumnData()->setData(bytes);
    SaveProperties(&settings, "QueueForm");
  }
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  QHeaderView* header = form->Grid()->header();
  for (int s = 0; s < header->count(); ++s) EXPECT_FALSE(header->isSectionHidden(s)) << s;
  EXPECT_EQ(header->sectionSize(0), 35);
  EXPECT_EQ(header->sectionSize(1), 100);
}

TEST_F(ListViewsTest, AListChangedOnAWorkerShowsUpWithoutAStaleRow) {
  TkvTrackList& queue = PublicData().Queue();
  Fill(queue, ThreeArtists(20));
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  form->SetGroupKeys({fkArtist});
  form->Grid()->expandAll();
  std::thread worker([&queue] {
    // The lock is taken before the update begins, and since locals end in reverse order, the
    // update closes while the lock is still held.
    TkvListLocker lock;
    TkvListUpdate update(queue);
    for (int i = 0; i < queue.Count(); i += 2) queue.Get(i)->SetTitle(queue.Get(i)->Title() + " (live)");
    // The list closes up after each deletion, so deleting row 0 ten times removes the first ten
    // tracks. Of 60 tracks 50 remain, and the new one makes 51.
    for (int i = 0; i < 10; ++i) queue.Delete(0);
    TkvTrack* added = queue.AddNew();
    added->SetArtist("Worker");
    added->SetTitle("Found late");
  });
  // The window keeps painting while the worker runs.
  for (int i = 0; i < 5; ++i) form->Grid()->viewport()->repaint();
  worker.join();
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->RowCount() == queue.Count(); }));
  QStringList shown;
  for (int r = 0; r < form->RowCount(); ++r) shown << form->RowTrack(r)->Title();
  QStringList expected = Titles(queue);
  // The list has its own order and the grid that of the groups, so both sides are sorted and
  // compared by content.
  shown.sort();
  expected.sort();
  EXPECT_EQ(shown, expected);
  // The grid's own cells say the same.
  QStringList cells;
  QAbstractItemModel* model = form->Grid()->model();
  // The top level holds group rows, so the titles are gathered from the rows beneath each of them.
  for (int g = 0; g < model->rowCount(); ++g) cells << Shown(*form, fkTitle, model->index(g, 0));
  cells.sort();
  EXPECT_EQ(cells, expected);
}

TEST_F(ListViewsTest, ATitleTypedIntoTheGridAndAChosenRatingReachTheFile) {
  const QString file = kvtest::FreshFolder() + "/song.mp3";
  kvtest::MakeTone(file, 440, 0.3);
  ASSERT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "--to-v2.3", "-a", "Artist", "-t", "Old Title", file}), 0);
  InstallTagHooks();
  TkvDBMaintainer& maintainer = DBMaintainer();
  // The background jobs are turned off so that saving, file checks or tag reading do not mix with
  // the edits made here.
  maintainer.SetAutoSave(false);
  maintainer.SetFileCheck(false);
  maintainer.SetTagRefresh(false);
  maintainer.LoadLists();
  // The track is added after the lists are loaded and the maintainer is idle, so that the loading
  // cannot interfere with it.
  ASSERT_TRUE(kvtest::WaitFor([&] { return maintainer.Loaded() && !maintainer.Busy(); }));
  TkvTrackList& db = PublicData().Database();
  {
    TkvListUpdate update(db);
    TkvTrack* track = db.AddNew();
    track->SetFileName(file);
    ReadTrackTags(&db, *track);
  }

  auto form = std::make_unique<LibraryGrid>();
  Show(*form);
  TkvGridView* grid = form->Grid();
  const QModelIndex title = grid->model()->index(0, form->DataSource()->ColumnOf(fkTitle));
  ASSERT_EQ(title.data().toString(), "Old Title");
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, grid->visualRect(title).center());
  // The current cell decides what F2 edits, so the title cell is set as current after the click
  // has given the row the focus.
  grid->setCurrentIndex(title);
  QTest::keyClick(grid, Qt::Key_F2);
  ASSERT_TRUE(grid->Editing());
  auto* editor = grid->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, "Edited Grid Title");
  QTest::keyClick(editor, Qt::Key_Return);
  // The editor commits from the event loop.
  ASSERT_TRUE(kvtest::WaitFor([grid] { return !grid->Editing(); }, 2000));

  // The rating through the rating list.
  const QModelIndex rating = grid->model()->index(0, form->DataSource()->ColumnOf(fkRating));
  grid->setCurrentIndex(rating);
  QTest::keyClick(grid, Qt::Key_F2);
  auto* combo = grid->viewport()->findChild<QComboBox*>();
  ASSERT_NE(combo, nullptr);
  // findData gives -1 if the list has no entry for five, which the next line catches before the
  // index is used.
  const int five = combo->findData(5);
  ASSERT_GE(five, 0);
  combo->setCurrentIndex(five);
  QTest::keyClick(combo, Qt::Key_Return);
  ASSERT_TRUE(kvtest::WaitFor([grid] { return !grid->Editing(); }, 2000));

  // The file is written some time after the editor closes, so it is read again and again for up to
  // 15 seconds.
  ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::Id3Title(file) == "Edited Grid Title"; }, 15000));
  // A missing rating gives -1 here, so it cannot be mistaken for a rating of 0.
  EXPECT_EQ(kvtest::Id3Frame(file, "POPM", TkvTags::KivoUser).value("rating").toInt(-1), 5);
  EXPECT_EQ(title.data().toString(), "Edited Grid Title");
}

TEST_F(ListViewsTest, TheViewAnnouncesItselfAndTheCommandsFollow) {
  Fill(PublicData().Queue(), {{"A", "One"}, {"B", "Two"}});
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  auto* view = static_cast<IkvDataView*>(form.get());
  ClickRow(*form, 1);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !bus->Of(PM_ACTIVEVIEW).empty(); }));
  EXPECT_EQ(bus->Of(PM_ACTIVEVIEW).back(), ToParam(view));
  ASSERT_TRUE(kvtest::WaitFor([&] { return !bus->Of(PM_GRIDSELECTION).empty(); }));
  EXPECT_EQ(form->SelectedCount(), 1);
  // The commands take up the new view first and refresh their enabled states later, so the test
  // also waits until no update is pending.
  ASSERT_TRUE(kvtest::WaitFor([&] { return Commands().ActiveDataView() == view && !Commands().UpdatePending(); }));
  EXPECT_TRUE(Commands().actPlayFocusedTrack.isEnabled());
  EXPECT_TRUE(Commands().actSelectionToM3U.isEnabled());

  form->DeactivateView();
  ASSERT_TRUE(kvtest::WaitFor([&] { return Commands().ActiveDataView() == nullptr && !Commands().UpdatePending(); }));
  // Leaving the view is announced too, with 0 in place of a view, and the play command is disabled
  // as a result.
  EXPECT_EQ(bus->Of(PM_ACTIVEVIEW).back(), 0);
  EXPECT_FALSE(Commands().actPlayFocusedTrack.isEnabled());

  form->SetGroupKeys({fkArtist});
  form->SetColumnFilter(fkTitle, "o");
  ASSERT_TRUE(kvtest::WaitFor([&] { return !bus->Of(PM_GRIDGROUPED).empty() && !bus->Of(PM_GRIDFILTERED).empty(); }));
  // Grouping and filtering name the view they happened in, even though it is no longer the active
  // one.
  EXPECT_EQ(bus->Of(PM_GRIDGROUPED).back(), ToParam(view));
  EXPECT_EQ(bus->Of(PM_GRIDFILTERED).back(), ToParam(view));
}

// A view announced as active and then destroyed before the event loop
// runs leaves no message behind that names it.
TEST_F(ListViewsTest, AViewDestroyedRightAfterItsFocusEntryLeavesNoActiveViewBehind) {
  // The commands are made first so that they are there to hear the announcement.
  Commands();
  auto form = std::make_unique<TkvQueueForm>();
  Show(*form);
  form->Grid()->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(form->Grid()->hasFocus());
  // No events are handled between the focus entry and this line. An announcement still waiting
  // would carry the address of a view that no longer exists, and the commands would keep it as the
  // active one.
  form.reset();
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(Commands().ActiveDataView(), nullptr);
}

TEST_F(ListViewsTest, RandomPoolsFollowTheFilteredRows) {
  // The provider is made before the view is filtered, so that it is there when the rows change.
  NewFileProvider();
  TkvTrackList& db = PublicData().Database();
  Fill(db, {{"The Beatles", "Help"}, {"Abba", "SOS"}, {"Beatsteaks", "Hail"}, {"Queen", "Bicycle"},
            {"the beatles", "Yesterday"}});
  auto form = std::make_unique<LibraryGrid>();
  Show(*form);
  QLineEdit* artist = form->ColumnFilterEdit(fkArtist);
  QTest::mouseClick(artist, Qt::LeftButton);
  QTest::keyClicks(artist, "beat");
  // Three of the five artists contain "beat", and the pool has to shrink to just those tracks.
  ASSERT_TRUE(kvtest::WaitFor([&] { return db.RandomPool().size() == 3; }));
  for (const TkvTrack* track : db.RandomPool()) EXPECT_TRUE(track->Artist().contains("beat", Qt::CaseInsensitive));

  // Grouped, the pool takes the rows in the order the groups show them.
  form->SetGroupKeys({fkArtist});
  ASSERT_TRUE(kvtest::WaitFor([&] { return !bus->Of(PM_GRIDGROUPED).empty(); }));
  kvtest::ProcessEventsFor(50);
  // The size is checked with an ASSERT because the loop below indexes the pool. It compares
  // addresses, so the pool must hold the very tracks of the rows, in the order the groups show
  // them.
  ASSERT_EQ(db.RandomPool().size(), 3u);
  for (int r = 0; r < form->RowCount(); ++r) EXPECT_EQ(db.RandomPool()[size_t(r)], form->RowTrack(r)) << r;
}

TEST_F(ListViewsTest, EveryFilterAndTheStripAreNamedAndTakeTheFocus) {
  auto queue = std::make_unique<TkvQueueForm>();
  auto radio = std::make_unique<TkvRadioForm>();
  // The two forms are cast to their common base, as the elements of the list must have one type.
  // Columns without a filter give a null edit and are passed over.
  for (TkvBaseDataForm* form : {static_cast<TkvBaseDataForm*>(queue.get()), static_cast<TkvBaseDataForm*>(radio.get())})
    for (const TkvGridColumn& column : form->GridColumns())
      if (QLineEdit* edit = form->ColumnFilterEdit(column.Key)) {
        EXPECT_FALSE(edit->accessibleName().isEmpty());
        EXPECT_NE(edit->focusPolicy(), Qt::NoFocus);
      }
  EXPECT_EQ(queue->Strip()->MenuButton()->accessibleName(), "Views");
  EXPECT_EQ(queue->Strip()->CaptionLabel()->text(), "Queue");
  EXPECT_EQ(queue->Strip()->CaptionLabel()->toolTip(), "Dubbelclick to switch to history");
  EXPECT_EQ(queue->Strip()->height(), 19);
  // The spy is connected before the double click, since it counts only signals sent after it was
  // made.
  QSignalSpy switched(queue->Strip(), &TkvListStrip::SwitchRequested);
  Show(*queue);
  QTest::mouseDClick(queue->Strip()->CaptionLabel(), Qt::LeftButton);
  EXPECT_EQ(switched.count(), 1);
}

}  // namespace
