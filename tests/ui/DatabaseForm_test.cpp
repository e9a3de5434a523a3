// The music library view on real widgets, driven with real mouse and key
// events: the quick-filter lists, the text filter, the album-info strip, the
// New mark, its settings and the delete confirmation.

#include <QHeaderView>
#include <QAccessible>
#include <QApplication>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QSplitterHandle>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "core/Classes_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Settings_kv.h"
#include "library/PublicDM.h"
#include "support/TestEnv.h"
#include "ui/DatabaseFrm.h"
#include "ui/GridUtil_kv.h"
#include "ui/QueueFrm.h"

using namespace kvtest;

// Found by GoogleTest through the namespace of QString, so it must be declared there, also when Qt
// is built inside a namespace. Failed comparisons then print readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Counts one program message broadcast on the bus.
class BusCounter : public TKivoObject {
 public:
  explicit BusCounter(quint32 message) {
    SetHandler(message, [this](TkvMessage&) { ++Count; });
  }
  int Count = 0;
};

struct LibraryTrack {
  const char* Artist;
  const char* Album;
  const char* Title;
  const char* File;
};

// The rows are chosen for their overlaps: "Abba" and "ABBA" are one artist in two spellings, the
// album Gold belongs to two artists, "gold" also occurs in titles, and "beatles" in lower case
// shows whether sorting ignores case.
const LibraryTrack Library[] = {
    {"Abba", "Gold", "Dancing Queen", "/music/abba/dancing.mp3"},
    {"ABBA", "Arrival", "Money Money", "/music/abba/money.mp3"},
    {"Abba", "Gold", "Gold Rush", "/music/abba/rush.mp3"},
    {"Cream", "Fresh Cream", "I Feel Free", "/music/cream/free.mp3"},
    {"Cream", "Gold", "Sunshine", "/music/cream/sunshine.mp3"},
    {"beatles", "Abbey Road", "Golden Slumbers", "/music/beatles/slumbers.mp3"},
};

QStringList Rows(const QAbstractItemModel& model) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) out << model.index(row, 0).data().toString();
  return out;
}

void ClickRow(QTableView* view, const QString& text) {
  const QModelIndexList found =
      view->model()->match(view->model()->index(0, 0), Qt::DisplayRole, text, 1, Qt::MatchExactly);
  // The text must match exactly, as the first spelling is the one listed. A failure here leaves
  // this helper only, and the calling test goes on.
  ASSERT_EQ(found.size(), 1) << text.toStdString();
  // Scrolled into view first, because the rectangle of a row outside the viewport would send the
  // click nowhere useful.
  view->scrollTo(found.first());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(found.first()).center());
}

class DatabaseFormTest : public testing::Test {
 protected:
  void SetUp() override {
    TkvTrackList& database = PublicData().Database();
    TkvListUpdate update(database);
    // The library is shared by the tests of this process and not freed between them, so each one
    // starts by emptying it.
    database.Clear();
    for (const LibraryTrack& t : Library) {
      TkvTrack* track = database.AddNew();
      track->SetArtist(QString::fromUtf8(t.Artist));
      track->SetAlbum(QString::fromUtf8(t.Album));
      track->SetTitle(QString::fromUtf8(t.Title));
      track->SetFileName(QString::fromUtf8(t.File));
      // Clears the flags a newly added track may carry, so that the test of the New mark starts
      // from tracks without it.
      track->SetFlags(0);
    }
  }

  // Not part of SetUp, because some tests change the library before the view exists, and one opens
  // it a second time to see its settings restored.
  void Open() {
    m_form = std::make_unique<TkvDataBaseForm>();
    m_form->resize(900, 600);
    m_form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
  }

  // The titles of the rows the grid shows, in order.
  QStringList Shown() const {
    QStringList out;
    // Held while the rows are read, so the list cannot change between asking for the count and
    // fetching the tracks.
    TkvListLocker lock;
    for (int row = 0; row < m_form->RowCount(); ++row)
      if (TkvTrack* track = m_form->RowTrack(row)) out << track->Title();
    // The result is alphabetical whatever the grid's sorting, so the tests state which titles are
    // shown and not where.
    out.sort();
    return out;
  }

  QTableView* Artists() const { return m_form->pnlFilters()->grdArtists(); }
  QTableView* Albums() const { return m_form->pnlFilters()->grdAlbums(); }

  std::unique_ptr<TkvDataBaseForm> m_form;
};

TEST_F(DatabaseFormTest, ShowsTheLibraryWithItsColumns) {
  Open();
  EXPECT_EQ(m_form->ListName(), QStringLiteral("Database"));
  EXPECT_EQ(m_form->ViewCaption(), QStringLiteral("Music library"));
  EXPECT_EQ(m_form->EmptyText(), QStringLiteral("<No music files available>"));
  EXPECT_TRUE(m_form->AcceptsFiles());
  EXPECT_EQ(Shown().size(), 6);
  const QStringList captions{"#", "Artist", "Title", "Album", "Album Artist", "Genre", "Year",
                             "Rating", "Duration", "BitRate", "Format", "State", "FileName"};
  const int widths[] = {50, 150, 150, 150, 150, 100, 50, 75, 75, 75, 75, 75, 250};
  const auto& columns = m_form->GridColumns();
  ASSERT_EQ(int(columns.size()), captions.size());
  for (int i = 0; i < captions.size(); ++i) {
    EXPECT_EQ(columns[size_t(i)].Caption, captions[i]);
    EXPECT_EQ(columns[size_t(i)].Width, widths[i]);
    // Columns 0 to 7, "#" to "Rating", can be edited; from index 8, "Duration", on they are
    // read-only.
    EXPECT_EQ(columns[size_t(i)].ReadOnly, i >= 8);
  }
  // The grid has the focus once the view is shown.
  ASSERT_TRUE(WaitFor([&] { return m_form->Grid()->hasFocus(); }, 2000));
  // The quick filter starts hidden; the album-info strip shown.
  EXPECT_FALSE(m_form->QuickFilterShown());
  // isHidden() tells whether the panel itself was hidden, apart from the state of the window
  // around it.
  EXPECT_TRUE(m_form->pnlFilters()->isHidden());
  EXPECT_TRUE(m_form->AlbumPreviewShown());
  EXPECT_FALSE(m_form->pnlBottom()->isHidden());
  EXPECT_EQ(m_form->pnlFilters()->minimumWidth(), 190);
  EXPECT_EQ(Albums()->minimumHeight(), 120);
  EXPECT_EQ(m_form->spltFilters()->Hint(), QStringLiteral("Click the splitter to show or hide the filter lists"));
  EXPECT_EQ(m_form->pnlFilters()->spltAlbums()->Hint(),
            QStringLiteral("Click the splitter to show or hide the albums list"));
}

TEST_F(DatabaseFormTest, QuickFilterListsKeepFirstSpellingsWithTheAllRowsFirst) {
  Open();
  m_form->SetQuickFilterShown(true);
  EXPECT_FALSE(m_form->pnlFilters()->isHidden());
  // Six tracks give three artists. "ABBA" is folded into "Abba", which came first in the library,
  // and "beatles" sorts between the others because case is ignored.
  EXPECT_EQ(Rows(*Artists()->model()), (QStringList{"[ All artists ]", "Abba", "beatles", "Cream"}));
  EXPECT_EQ(Rows(*Albums()->model()),
            (QStringList{"[ All albums ]", "Abbey Road", "Arrival", "Fresh Cream", "Gold"}));
  EXPECT_EQ(Artists()->currentIndex().row(), 0);
  EXPECT_EQ(Albums()->currentIndex().row(), 0);
  QHeaderView* header = Artists()->horizontalHeader();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, header->height() / 2));
  // The second order is descending, yet the row for all artists keeps its place at the top: it
  // stands outside the sorting.
  EXPECT_EQ(Rows(*Artists()->model()), (QStringList{"[ All artists ]", "Cream", "beatles", "Abba"}));
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, header->height() / 2));
  EXPECT_EQ(Rows(*Artists()->model()), (QStringList{"[ All artists ]", "Abba", "beatles", "Cream"}));
  // Nothing was chosen by sorting.
  EXPECT_EQ(Shown().size(), 6);
}

TEST_F(DatabaseFormTest, ChoosingAllArtistsListsAllAlbumsAgain) {
  Open();
  m_form->SetQuickFilterShown(true);
  ClickRow(Artists(), QStringLiteral("Abba"));
  // Arrival is listed although its track is spelled "ABBA": choosing an artist ignores case, and
  // so the third title appears as well.
  EXPECT_EQ(Rows(*Albums()->model()), (QStringList{"[ All albums ]", "Arrival", "Gold"}));
  EXPECT_EQ(Albums()->currentIndex().row(), 0);
  EXPECT_EQ(Shown(), (QStringList{"Dancing Queen", "Gold Rush", "Money Money"}));
  ClickRow(Artists(), QStringLiteral("[ All artists ]"));
  EXPECT_EQ(Rows(*Albums()->model()),
            (QStringList{"[ All albums ]", "Abbey Road", "Arrival", "Fresh Cream", "Gold"}));
  EXPECT_EQ(m_form->FilterState().State, TkvLibraryFilterState::fsNone);
  EXPECT_EQ(Shown().size(), 6);
}

TEST_F(DatabaseFormTest, TypingAFilterWhileAnArtistIsChosenShowsOnlyThatArtistsMatches) {
  Open();
  QLineEdit box;  // the main window's filter box, wired the same way
  box.setAccessibleName(QStringLiteral("Filter"));
  // With the form as the context object the connection ends when either side is destroyed. Every
  // key typed changes the text and so sets the filter anew.
  QObject::connect(&box, &QLineEdit::textChanged, m_form.get(),
                   [this](const QString& text) { m_form->SetFilterText(text); });
  box.show();
  m_form->SetQuickFilterShown(true);
  ClickRow(Artists(), QStringLiteral("Abba"));
  box.activateWindow();
  box.setFocus();
  QTest::keyClicks(&box, QStringLiteral("GOLD"));
  EXPECT_EQ(m_form->FilterText(), QStringLiteral("GOLD"));
  // Abba's tracks on the album Gold, or with "gold" in the title.
  EXPECT_EQ(Shown(), (QStringList{"Dancing Queen", "Gold Rush"}));
  // The text alone, over artist, title, album, album artist and file name.
  ClickRow(Artists(), QStringLiteral("[ All artists ]"));
  // Sunshine matches by its album and Golden Slumbers by its title, in lower and upper case alike.
  // Money Money has "gold" nowhere and drops out.
  EXPECT_EQ(Shown(), (QStringList{"Dancing Queen", "Gold Rush", "Golden Slumbers", "Sunshine"}));
  box.clear();
  QTest::keyClicks(&box, QStringLiteral("CREAM/F"));
  // "cream/f" occurs only in the path /music/cream/free.mp3, so this hit comes from the file name.
  EXPECT_EQ(Shown(), (QStringList{"I Feel Free"}));
}

TEST_F(DatabaseFormTest, ChoosingAnAlbumShowsItsTracksOfTheChosenArtist) {
  Open();
  m_form->SetQuickFilterShown(true);
  ClickRow(Albums(), QStringLiteral("Gold"));
  EXPECT_EQ(m_form->FilterState().State, TkvLibraryFilterState::fsAlbum);
  // Without an artist the album name alone decides, so Gold brings together the tracks of Abba and
  // Cream.
  EXPECT_EQ(Shown(), (QStringList{"Dancing Queen", "Gold Rush", "Sunshine"}));
  ClickRow(Artists(), QStringLiteral("Cream"));
  // Choosing an artist rebuilds the album list, so the album is picked again from it. Now both
  // conditions apply and one track remains.
  ClickRow(Albums(), QStringLiteral("Gold"));
  EXPECT_EQ(Shown(), (QStringList{"Sunshine"}));
  // "[ All albums ]" goes back to the artist.
  ClickRow(Albums(), QStringLiteral("[ All albums ]"));
  EXPECT_EQ(m_form->FilterState().State, TkvLibraryFilterState::fsArtist);
  EXPECT_EQ(Shown(), (QStringList{"I Feel Free", "Sunshine"}));
}

TEST_F(DatabaseFormTest, HidingTheQuickFilterClearsTheState) {
  Open();
  BusCounter filtered(PM_GRIDFILTERED);
  m_form->SetQuickFilterShown(true);
  ClickRow(Artists(), QStringLiteral("Cream"));
  ASSERT_EQ(Shown().size(), 2);
  // The focus is put into a list about to disappear, so the check further down can tell that it
  // moved to the grid.
  Artists()->setFocus();
  // A click on the splitter hides the lists.
  QSplitterHandle* handle = m_form->spltFilters()->handle(1);
  ASSERT_TRUE(WaitFor([&] { return handle->isVisible(); }, 2000));
  // Announcements from the steps so far are delivered before the count is read, so that a later
  // rise can come only from hiding.
  QCoreApplication::sendPostedEvents();
  const int before = filtered.Count;
  QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, handle->rect().center());
  EXPECT_TRUE(WaitFor([&] { return !handle->isVisible(); }, 2000));
  EXPECT_FALSE(m_form->QuickFilterShown());
  EXPECT_TRUE(m_form->pnlFilters()->isHidden());
  EXPECT_EQ(m_form->FilterState().State, TkvLibraryFilterState::fsNone);
  EXPECT_EQ(Shown().size(), 6);
  // Hidden lists are emptied completely, including the row for all artists. They are filled again
  // when shown.
  EXPECT_EQ(Artists()->model()->rowCount(), 0);
  EXPECT_EQ(Albums()->model()->rowCount(), 0);
  EXPECT_TRUE(m_form->Grid()->hasFocus());
  QCoreApplication::sendPostedEvents();
  EXPECT_GT(filtered.Count, before);
}

TEST_F(DatabaseFormTest, TheListsAreRebuiltWhenTheLibraryChangesWhileShown) {
  Open();
  m_form->SetQuickFilterShown(true);
  ClickRow(Artists(), QStringLiteral("Cream"));
  TkvTrackList& database = PublicData().Database();
  {
    // The update object spans the block, so the view learns of the two tracks when they are
    // complete and not field by field.
    TkvListUpdate update(database);
    TkvTrack* track = database.AddNew();
    track->SetArtist(QStringLiteral("Zappa"));
    track->SetAlbum(QStringLiteral("Hot Rats"));
    track->SetTitle(QStringLiteral("Peaches"));
    track->SetFileName(QStringLiteral("/music/zappa/peaches.mp3"));
    track = database.AddNew();
    track->SetArtist(QStringLiteral("CREAM"));
    track->SetAlbum(QStringLiteral("Wheels of Fire"));
    track->SetTitle(QStringLiteral("White Room"));
    track->SetFileName(QStringLiteral("/music/cream/room.mp3"));
  }
  // Two tracks are added but only one row: "CREAM" joins the existing "Cream", and "Zappa" is new.
  // The rebuild follows later through the event loop, hence the wait.
  ASSERT_TRUE(WaitFor([&] { return Artists()->model()->rowCount() == 5; }, 3000));
  EXPECT_EQ(Rows(*Artists()->model()), (QStringList{"[ All artists ]", "Abba", "beatles", "Cream", "Zappa"}));
  // The choice stays, and the new track of the artist shows.
  EXPECT_EQ(Artists()->currentIndex().data().toString(), QStringLiteral("Cream"));
  EXPECT_EQ(Rows(*Albums()->model()), (QStringList{"[ All albums ]", "Fresh Cream", "Gold", "Wheels of Fire"}));
  EXPECT_EQ(Shown(), (QStringList{"I Feel Free", "Sunshine", "White Room"}));

  // A chosen artist that leaves the library is no longer chosen.
  {
    TkvListUpdate update(database);
    // Goes backwards, so that deleting a track does not shift the ones still to be visited.
    for (int i = database.Count() - 1; i >= 0; --i)
      if (database.Get(i)->Artist().compare(QLatin1String("cream"), Qt::CaseInsensitive) == 0) database.Delete(i);
  }
  ASSERT_TRUE(WaitFor([&] { return Artists()->model()->rowCount() == 4; }, 3000));
  // With its artist gone the filter falls back to none. Three of the eight tracks were deleted, so
  // the remaining five all show.
  EXPECT_EQ(m_form->FilterState().State, TkvLibraryFilterState::fsNone);
  EXPECT_EQ(Shown().size(), 5);
}

TEST_F(DatabaseFormTest, TheAlbumInfoStripFollowsTheFocusedRow) {
  {
    TkvListUpdate update(PublicData().Database());
    PublicData().Database().Get(0)->SetAlbumArtist(QStringLiteral("Various"));
    PublicData().Database().Get(0)->SetYear(QStringLiteral("1992"));
  }
  Open();
  TkvGridView* grid = m_form->Grid();
  grid->setFocus();
  grid->setCurrentIndex(grid->model()->index(0, 1));
  // The strip is filled by a timer and not at once, so moving the focus must start it. The labels
  // are then awaited.
  EXPECT_TRUE(m_form->pnlBottom()->Timer().isActive());
  ASSERT_TRUE(WaitFor([&] { return !m_form->pnlBottom()->lblArtist()->text().isEmpty(); }, 3000));
  // The album artist is added in brackets here, as it differs from the artist. The next row has no
  // album artist and no year, so it shows the bare name and "-".
  EXPECT_EQ(m_form->pnlBottom()->lblArtist()->text(), QStringLiteral("Abba (Various)"));
  EXPECT_EQ(m_form->pnlBottom()->lblAlbum()->text(), QStringLiteral("Gold"));
  EXPECT_EQ(m_form->pnlBottom()->lblYear()->text(), QStringLiteral("1992"));
  QTest::keyClick(grid, Qt::Key_Down);
  EXPECT_TRUE(m_form->pnlBottom()->Timer().isActive());
  ASSERT_TRUE(WaitFor([&] { return m_form->pnlBottom()->lblArtist()->text() == QLatin1String("ABBA"); }, 3000));
  EXPECT_EQ(m_form->pnlBottom()->lblYear()->text(), QStringLiteral("-"));

  m_form->SetAlbumPreviewShown(false);
  EXPECT_TRUE(m_form->pnlBottom()->isHidden());
  QTest::keyClick(grid, Qt::Key_Down);
  // While the strip is hidden, moving the focus must not start the timer.
  EXPECT_FALSE(m_form->pnlBottom()->Timer().isActive());
}

TEST_F(DatabaseFormTest, NewStatusOfTheSelectionIsTestedAndCleared) {
  {
    TkvListUpdate update(PublicData().Database());
    // A second flag is set next to the New mark to show that clearing the mark leaves the other
    // bits as they are.
    PublicData().Database().Get(1)->SetFlags(tfNewlyAdded | tfTagHasImage);
  }
  Open();
  TkvGridView* grid = m_form->Grid();
  // Turns a position in the library into a grid row, as the view may order its tracks differently.
  // It gives -1 for a track the grid does not show.
  auto rowOf = [&](int listIndex) {
    for (int row = 0; row < m_form->RowCount(); ++row)
      if (m_form->RowTrack(row) == PublicData().Database().Get(listIndex)) return row;
    return -1;
  };
  grid->setCurrentIndex(grid->model()->index(rowOf(0), 0));
  EXPECT_FALSE(m_form->SelectionHasNewStatus());
  // With Ctrl held the click adds to the selection, so the answer turns true because of one marked
  // track among two.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    grid->visualRect(grid->model()->index(rowOf(1), 2)).center());
  EXPECT_TRUE(m_form->SelectionHasNewStatus());
  m_form->ClearNewStatus();
  EXPECT_FALSE(m_form->SelectionHasNewStatus());
  EXPECT_EQ(PublicData().Database().Get(1)->Flags(), quint16(tfTagHasImage));
}

TEST_F(DatabaseFormTest, QuickFilterAndAlbumInfoAreStoredOnDestroyAndRestored) {
  Open();
  m_form->SetQuickFilterShown(true);
  m_form->SetAlbumPreviewShown(false);
  // Destroying the form is what stores its settings, so they are read only after this.
  m_form.reset();
  TkvDataBaseFormSettings stored;
  ASSERT_TRUE(LoadProperties(&stored, QStringLiteral("DataBaseForm")));
  EXPECT_TRUE(stored.QuickFilter());
  EXPECT_FALSE(stored.AlbumPreview());
  Open();
  EXPECT_TRUE(m_form->QuickFilterShown());
  EXPECT_FALSE(m_form->pnlFilters()->isHidden());
  // One row for all artists and three artists: restoring the shown state must also fill the lists,
  // not just unhide the panel.
  EXPECT_EQ(Artists()->model()->rowCount(), 4);
  EXPECT_FALSE(m_form->AlbumPreviewShown());
  EXPECT_TRUE(m_form->pnlBottom()->isHidden());
}

TEST_F(DatabaseFormTest, DeletingAsksFirst) {
  Open();
  TkvGridView* grid = m_form->Grid();
  // "no" comes first, so both rounds start with all six tracks.
  const struct {
    const char* answer;
    int rowsLeft;
  } cases[] = {{"no", 6}, {"yes", 5}};
  for (const auto& c : cases) {
    qputenv("KIVO_MESSAGE_ANSWER", c.answer);
    // Removed before each round, so that the file holds just the one question asked in it.
    QFile::remove(TempRoot() + QStringLiteral("/messages.log"));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                      grid->visualRect(grid->model()->index(0, 2)).center());
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Delete);
    EXPECT_EQ(ReadTextFile(TempRoot() + QStringLiteral("/messages.log")).trimmed(),
              QStringLiteral("Confirm\tDelete all selected records from the Music library list?"));
    ASSERT_TRUE(WaitFor([&] { return PublicData().Database().Count() == c.rowsLeft; }, 2000));
  }
}

// An artist dragged from the quick filter onto the queue stands for all of
// that artist's tracks the library shows, whatever album was chosen.
TEST_F(DatabaseFormTest, DraggingAnArtistTakesAllItsTracks) {
  Open();
  m_form->move(0, 0);
  TkvQueueForm queue;
  // The list view base must not be torn down while shown.
  struct HideOnExit {
    QWidget& widget;
    // Declared after the queue, so it is destroyed before it: the window is hidden first on every
    // way out, also when an ASSERT leaves the test early.
    ~HideOnExit() { widget.hide(); }
  } hideQueue{queue};
  // The library is 900 wide and starts at 0, so at 950 the queue stands beside it and does not
  // cover it.
  queue.setGeometry(950, 0, 400, 400);
  queue.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&queue));
  m_form->SetQuickFilterShown(true);
  ClickRow(Artists(), QStringLiteral("Cream"));
  ClickRow(Albums(), QStringLiteral("Gold"));
  ASSERT_EQ(Shown(), (QStringList{"Sunshine"}));

  const QModelIndex cream = Artists()->model()->match(Artists()->model()->index(0, 0), Qt::DisplayRole,
                                                      QStringLiteral("Cream"), 1, Qt::MatchExactly).value(0);
  const QPoint from = Artists()->visualRect(cream).center();
  QTest::mousePress(Artists()->viewport(), Qt::LeftButton, Qt::NoModifier, from);
  // Qt begins a drag only after the mouse has moved a certain distance with the button down, so
  // the pointer goes 10 and then 30 pixels from where it was pressed.
  QTest::mouseMove(Artists()->viewport(), from + QPoint(0, 10));
  QTest::mouseMove(Artists()->viewport(), from + QPoint(0, 30));
  QTest::mouseRelease(Artists()->viewport(), Qt::LeftButton, Qt::NoModifier, from + QPoint(0, 30));
  // The drag widened the album choice and took every row the library shows.
  EXPECT_EQ(m_form->FilterState().State, TkvLibraryFilterState::fsArtist);
  EXPECT_EQ(Albums()->currentIndex().row(), 0);
  EXPECT_EQ(Shown(), (QStringList{"I Feel Free", "Sunshine"}));
  EXPECT_EQ(m_form->SelectedCount(), 2);

  // Dropped on the queue (the offscreen screen ends a drag at once, so the
  // drop is handed over as the window system would).
  QWidget* target = queue.Grid()->viewport();
  // The events only borrow the data, so it has to live until the drop was delivered.
  const std::unique_ptr<QMimeData> mime = m_form->RowsMimeData();
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // A target that refuses the entering drag would not be given a drop, so acceptance is required
  // before going on.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  ASSERT_TRUE(WaitFor([] { return PublicData().Queue().Count() == 2; }, 3000));
  QStringList queued;
  for (int i = 0; i < PublicData().Queue().Count(); ++i) queued << PublicData().Queue().Get(i)->Title();
  queued.sort();
  EXPECT_EQ(queued, (QStringList{"I Feel Free", "Sunshine"}));
}

// The quick lists are read like any table: their rows by name.
TEST_F(DatabaseFormTest, TheQuickListsAreReadable) {
  Open();
  m_form->SetQuickFilterShown(true);
  for (QTableView* list : {Artists(), Albums()}) {
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->text(QAccessible::Name).isEmpty());
    ASSERT_NE(table->tableInterface(), nullptr);
    QAccessibleInterface* cell = table->tableInterface()->cellAt(0, 0);
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(cell->text(QAccessible::Name).startsWith(QLatin1String("[ All ")));
    EXPECT_EQ(list->focusPolicy(), Qt::StrongFocus);
  }
  // Handle 1 lies between the first two panes; Qt keeps handle 0 hidden. The handles need a name
  // and keyboard focus, since they show and hide panes.
  for (QSplitterHandle* handle : {m_form->spltFilters()->handle(1), m_form->splitAlbumInfo()->handle(1)}) {
    EXPECT_FALSE(handle->accessibleName().isEmpty());
    EXPECT_NE(handle->focusPolicy(), Qt::NoFocus);
  }
}

// A screen reader tells the library's grid from the queue's by its name.
TEST_F(DatabaseFormTest, TheGridIsNamedAfterItsList) {
  Open();
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(m_form->Grid());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->text(QAccessible::Name), QStringLiteral("Music files"));
}

// Every change of the filter is told on the bus.
TEST_F(DatabaseFormTest, EachFilterChangeIsAnnounced) {
  Open();
  BusCounter filtered(PM_GRIDFILTERED);
  // The steps build on each other: the album is chosen within the artist of the step before, and
  // hiding comes last because it takes the lists away.
  const struct {
    const char* step;
    std::function<void()> act;
  } steps[] = {
      {"text", [&] { m_form->SetFilterText(QStringLiteral("a")); }},
      {"text cleared", [&] { m_form->SetFilterText(QString()); }},
      {"artist", [&] { m_form->SetQuickFilterShown(true); ClickRow(Artists(), QStringLiteral("Abba")); }},
      {"album", [&] { ClickRow(Albums(), QStringLiteral("Gold")); }},
      {"all artists", [&] { ClickRow(Artists(), QStringLiteral("[ All artists ]")); }},
      {"hidden", [&] { m_form->SetQuickFilterShown(false); }},
  };
  for (const auto& s : steps) {
    const int before = filtered.Count;
    s.act();
    QCoreApplication::sendPostedEvents();
    // Only a rise is required, as one step may announce more than once; the artist step, for
    // instance, also shows the lists.
    EXPECT_GT(filtered.Count, before) << s.step;
  }
}

}  // namespace
