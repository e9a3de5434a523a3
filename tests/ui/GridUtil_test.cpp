/*
 * Checks the helpers that reach a grid's source, list and tracks through the proxy, and those that
 * write and read its column layout as bytes. Each test stands one or more Grids over the four
 * tracks the fixture puts in its list, then drives them through the header, the proxy or a mouse
 * click. Decode and Encode state the 25-byte record form a second time, apart from the helpers
 * under test, so a change of the format shows up here. The list belongs to the fixture and
 * outlives the grids, which lets two of them share it.
 */
#include "ui/GridUtil_kv.h"

#include <QBuffer>
#include <QHeaderView>
#include <QTest>
#include <QTreeView>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>

#include "core/Classes_kv.h"
#include "library/DataSource_kv.h"

namespace {

// A list view as the windows make one: a tree view over the sort proxy over
// the data source.
struct Grid {
  // The view is shown so that the rows and header sections have real places for visualRect and the
  // clicks. The stretch of the last section is off, as it would override a width set with
  // resizeSection.
  Grid(TkvTrackList& list, const std::vector<int>& keys) : model(&list) {
    model.SetColumnKeys(keys);
    proxy.setSourceModel(&model);
    view.setModel(&proxy);
    view.setRootIsDecorated(false);
    view.setUniformRowHeights(true);
    view.setSortingEnabled(true);
    view.header()->setStretchLastSection(false);
    view.resize(900, 400);
    view.show();
  }
  QHeaderView* Header() { return view.header(); }

  // Members go in reverse order of declaration: first the view, then the proxy, then the model, so
  // neither of the upper two is left pointing at a dead model.
  TkvDataSource model;
  TkvSortFilterProxy proxy;
  QTreeView view;
};

// One column as stored, little-endian: Key at byte 0, Visible as one byte at 4, then Position at
// 5, Width at 9, Group at 13, SortOrder at 17 and SortIndex at 21, which makes 25 bytes.
struct Record {
  qint32 Key;
  bool Visible;
  qint32 Position, Width, Group, SortOrder, SortIndex;
};

// Takes whole records and drops a shorter rest: of 60 bytes it reads those at 0 and 25, since 50 +
// 25 is past the end.
std::vector<Record> Decode(const QByteArray& bytes) {
  std::vector<Record> records;
  const char* p = bytes.constData();
  for (qsizetype at = 0; at + 25 <= bytes.size(); at += 25) {
    auto i32 = [&](int offset) { return qFromLittleEndian<qint32>(p + at + offset); };
    records.push_back({i32(0), p[at + 4] != 0, i32(5), i32(9), i32(13), i32(17), i32(21)});
  }
  return records;
}

// Writes field by field at fixed offsets; a copy of the struct would carry the padding that
// follows the bool.
QByteArray Encode(const std::vector<Record>& records) {
  QByteArray bytes;
  for (const Record& r : records) {
    char b[25];
    qToLittleEndian<qint32>(r.Key, b);
    b[4] = r.Visible ? 1 : 0;
    qToLittleEndian<qint32>(r.Position, b + 5);
    qToLittleEndian<qint32>(r.Width, b + 9);
    qToLittleEndian<qint32>(r.Group, b + 13);
    qToLittleEndian<qint32>(r.SortOrder, b + 17);
    qToLittleEndian<qint32>(r.SortIndex, b + 21);
    bytes.append(b, 25);
  }
  return bytes;
}

// The tests use these places as section numbers: 0 is the track number, 3 the album, 6 the rating.
// Seven columns make a layout of 175 bytes.
const std::vector<int> kLibrary = {fkTrackNo, fkArtist, fkTitle, fkAlbum, fkGenre, fkYear, fkRating};

class GridUtilTest : public ::testing::Test {
 protected:
  // "abba" and "Abba" differ only in letter case, so a sort by artist that ignores case ties them
  // and the second key has to decide.
  void SetUp() override {
    const char* artists[] = {"Cher", "abba", "Blur", "Abba"};
    const char* titles[] = {"Believe", "Waterloo", "Song 2", "SOS"};
    for (int i = 0; i < 4; ++i) {
      TkvTrack* t = list.AddNew();
      t->SetArtist(artists[i]);
      t->SetTitle(titles[i]);
      t->SetFileName(QStringLiteral("/music/%1.mp3").arg(i));
    }
  }
  TkvTrackList list;
};

TEST_F(GridUtilTest, FindsTheDataSourceListAndTracksThroughTheProxy) {
  Grid grid(list, kLibrary);
  EXPECT_EQ(DataSourceOf(&grid.view), &grid.model);
  EXPECT_EQ(ListOf(&grid.view), &list);
  EXPECT_EQ(SortProxyOf(&grid.view), &grid.proxy);
  EXPECT_EQ(TrackAt(&grid.view, -1), nullptr);
  EXPECT_EQ(TrackAt(&grid.view, 4), nullptr);

  // The two Abba rows tie and their titles put "SOS" before "Waterloo"; Blur follows in row 2 and
  // Cher in row 3. A sort that minded case would put "abba" last.
  grid.proxy.SetSortKeys({{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}});
  EXPECT_EQ(TrackAt(&grid.view, 0)->Title(), "SOS");
  EXPECT_EQ(TrackAt(&grid.view, 1)->Title(), "Waterloo");
  EXPECT_EQ(TrackAt(&grid.view, 3)->Title(), "Believe");

  // A click on a row focuses it, as a person does.
  EXPECT_EQ(FocusedTrack(&grid.view), nullptr);
  const QRect row2 = grid.view.visualRect(grid.proxy.index(2, 1));
  QTest::mouseClick(grid.view.viewport(), Qt::LeftButton, {}, row2.center());
  ASSERT_NE(FocusedTrack(&grid.view), nullptr);
  EXPECT_EQ(FocusedTrack(&grid.view)->Title(), "Song 2");
}

TEST_F(GridUtilTest, AClickOnAHeaderSortsByThatColumnAlone) {
  Grid grid(list, kLibrary);
  // Two keys are set first, so that the single key left after the click proves that it replaces
  // them and does not add to them.
  grid.proxy.SetSortKeys({{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}});
  const int title = grid.model.ColumnOf(fkTitle);
  const QHeaderView* header = grid.Header();
  const QPoint at(header->sectionViewportPosition(title) + header->sectionSize(title) / 2, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  ASSERT_EQ(grid.proxy.SortKeys().size(), 1u);
  EXPECT_EQ(grid.proxy.SortKeys()[0].Key, fkTitle);
  // Either direction is accepted for the click: ascending starts with "Believe", descending with
  // "Waterloo".
  EXPECT_EQ(TrackAt(&grid.view, 0)->Title(), header->sortIndicatorOrder() == Qt::AscendingOrder ? "Believe" : "Waterloo");
}

TEST_F(GridUtilTest, ColumnsAreWrittenAs25ByteRecordsInColumnOrder) {
  Grid grid(list, {fkTrackNo, fkArtist, fkTitle, fkRating});
  QHeaderView* h = grid.Header();
  h->resizeSection(0, 50);
  h->resizeSection(1, 150);
  h->resizeSection(2, 120);
  h->resizeSection(3, 75);
  h->moveSection(2, 0);  // Title first
  h->hideSection(3);
  grid.proxy.SetSortKeys({{fkTitle, Qt::DescendingOrder}, {fkArtist, Qt::AscendingOrder}});
  SetGroupKeys(&grid.view, {fkArtist});

  // These 25 bytes are as long as one record: if the new records were put after them, the size
  // would be 125 and not 100.
  QByteArray bytes = "old contents that must go";
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadWrite);
  ColumnsToStream(&grid.view, buffer);
  ASSERT_EQ(bytes.size(), 4 * 25);
  const std::vector<Record> got = Decode(bytes);
  // Records stand in the model's column order, while Position tells the place on screen: with the
  // title moved to the front, the track number goes to 1 and the artist to 2. SortOrder is 1 for
  // ascending, 2 for descending and 0 for none; SortIndex and Group count from 0, with -1 for
  // none.
  const Record want[] = {
      {fkTrackNo, true, 1, 50, -1, 0, -1},
      {fkArtist, true, 2, 150, 0, 1, 1},
      {fkTitle, true, 0, 120, -1, 2, 0},
      {fkRating, false, 3, 75, -1, 0, -1},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Key, want[i].Key);
    EXPECT_EQ(got[i].Visible, want[i].Visible);
    EXPECT_EQ(got[i].Position, want[i].Position);
    EXPECT_EQ(got[i].Width, want[i].Width);
    EXPECT_EQ(got[i].Group, want[i].Group);
    EXPECT_EQ(got[i].SortOrder, want[i].SortOrder);
    EXPECT_EQ(got[i].SortIndex, want[i].SortIndex);
  }
  // Looking at the hidden width left the section hidden.
  EXPECT_TRUE(h->isSectionHidden(3));
}

TEST_F(GridUtilTest, ALayoutRestoredOnAFreshViewGivesTheSameColumns) {
  QByteArray saved;
  {
    Grid grid(list, kLibrary);
    QHeaderView* h = grid.Header();
    for (int s = 0; s < h->count(); ++s) h->resizeSection(s, 40 + 10 * s);
    // moveSection takes places on screen, not section numbers. The first move gives 3 0 1 2 4 5 6,
    // the second 3 0 6 1 2 4 5, so sections 3 and 6 end at places 0 and 2.
    h->moveSection(h->visualIndex(3), 0);
    h->moveSection(h->visualIndex(6), 2);
    h->hideSection(4);
    grid.proxy.SetSortKeys({{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::DescendingOrder}});
    SetGroupKeys(&grid.view, {fkGenre, fkYear});
    saved = ColumnsToBytes(&grid.view);
  }
  Grid fresh(list, kLibrary);
  BytesToColumns(saved, &fresh.view);
  EXPECT_EQ(ColumnsToBytes(&fresh.view), saved);
  QHeaderView* h = fresh.Header();
  EXPECT_EQ(h->visualIndex(3), 0);
  EXPECT_EQ(h->visualIndex(6), 2);
  EXPECT_TRUE(h->isSectionHidden(4));
  EXPECT_EQ(h->sectionSize(5), 90);
  EXPECT_EQ(fresh.proxy.SortKeys(),
            (std::vector<TkvSortKey>{{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::DescendingOrder}}));
  EXPECT_EQ(h->sortIndicatorSection(), fresh.model.ColumnOf(fkArtist));
  EXPECT_EQ(GroupKeys(&fresh.view), (std::vector<int>{fkGenre, fkYear}));
  EXPECT_EQ(TrackAt(&fresh.view, 0)->Title(), "Waterloo");
}

// The windows' views stretch their last column; saving a layout with a
// hidden column must not move any other.
TEST_F(GridUtilTest, SavingTheWidthOfAHiddenColumnLeavesAStretchedViewAsItWas) {
  Grid grid(list, kLibrary);
  QHeaderView* h = grid.Header();
  h->setStretchLastSection(true);
  for (int s = 0; s < h->count(); ++s) h->resizeSection(s, 60 + s);
  h->hideSection(2);
  h->hideSection(6);  // the last one: another column takes the stretch
  std::vector<int> before;
  // A hidden section reports size 0 here, yet its record must hold the width it had: 62 for
  // section 2, from 60 + 2.
  for (int s = 0; s < h->count(); ++s) before.push_back(h->sectionSize(s));
  const QByteArray bytes = ColumnsToBytes(&grid.view);
  for (int s = 0; s < h->count(); ++s) EXPECT_EQ(h->sectionSize(s), before[size_t(s)]) << s;
  EXPECT_TRUE(h->isSectionHidden(2));
  EXPECT_TRUE(h->isSectionHidden(6));
  const std::vector<Record> records = Decode(bytes);
  EXPECT_EQ(records[2].Width, 62);
  // The last column was hidden while stretched: it keeps the stretched width.
  EXPECT_GE(records[6].Width, 66);
  EXPECT_EQ(ColumnsToBytes(&grid.view), bytes);
}

TEST_F(GridUtilTest, AStreamOfTheWrongSizeFailsAndChangesNothing) {
  QByteArray sixColumns;
  QByteArray eightColumns;
  {
    Grid six(list, {fkTrackNo, fkArtist, fkTitle, fkAlbum, fkGenre, fkYear});
    six.Header()->hideSection(1);
    six.Header()->resizeSection(2, 333);
    sixColumns = ColumnsToBytes(&six.view);
    Grid eight(list, {fkTrackNo, fkArtist, fkTitle, fkAlbum, fkGenre, fkYear, fkRating, fkDuration});
    eight.Header()->hideSection(2);
    eightColumns = ColumnsToBytes(&eight.view);
  }
  struct Case {
    const char* What;
    QByteArray Bytes;
  };
  // Seven columns need 175 bytes; the cases have 150, 200, 174 and 0. The first two are real
  // layouts with a hidden column, so a part of them applied before the failure would show in the
  // comparison below.
  const Case cases[] = {
      {"six columns into seven", sixColumns},
      {"eight columns into seven", eightColumns},
      {"one byte short", QByteArray(7 * 25 - 1, '\0')},
      {"empty", QByteArray()},
  };
  Grid seven(list, kLibrary);
  seven.Header()->resizeSection(0, 61);
  const QByteArray before = ColumnsToBytes(&seven.view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    QByteArray bytes = c.Bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    try {
      StreamToColumns(buffer, &seven.view);
      ADD_FAILURE() << "no failure";
    } catch (const EKivoError& e) {
      EXPECT_EQ(e.Message(), "Size of stream incorrect in routine StreamToColumns");
    }
    EXPECT_EQ(ColumnsToBytes(&seven.view), before);
  }
}

TEST_F(GridUtilTest, UnknownKeysAreSkippedAndSortIndexesBeyondTheColumnsIgnored) {
  Grid grid(list, {fkArtist, fkTitle, fkAlbum});
  // Three records for three columns pass the size check although key 99 is unknown. Valid sort
  // indexes are 0 to 2. The album has no record and stays visible.
  const std::vector<Record> records = {
      {99, false, 2, 10, 0, 1, 0},            // no such column: skipped whole
      {fkTitle, true, 0, 111, -1, 2, 1},      // sorted second, descending
      {fkArtist, true, 1, 122, -1, 1, 3},     // sort index 3 of 3 columns: ignored
  };
  BytesToColumns(Encode(records), &grid.view);
  QHeaderView* h = grid.Header();
  EXPECT_EQ(h->visualIndex(1), 0);
  EXPECT_EQ(h->sectionSize(1), 111);
  EXPECT_EQ(h->sectionSize(0), 122);
  EXPECT_FALSE(h->isSectionHidden(2));
  EXPECT_TRUE(GroupKeys(&grid.view).empty());
  // The priorities are rebuilt in order: the title is now the first key.
  EXPECT_EQ(grid.proxy.SortKeys(), (std::vector<TkvSortKey>{{fkTitle, Qt::DescendingOrder}}));
  EXPECT_EQ(TrackAt(&grid.view, 0)->Title(), "Waterloo");
}

}  // namespace
