// The library view's quick-filter lists and album-info strip on real widgets.

#include <QHeaderView>
#include <QImage>
#include <QSplitterHandle>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "ui/LibraryParts_kv.h"

using namespace kvtest;

namespace {

// The defaults let a test name just the artist and album; the other texts are then empty, not
// null.
struct TrackTexts {
  const char* Artist;
  const char* Album;
  const char* AlbumArtist = "";
  const char* Year = "";
};

// The number is raised in the title's line and read again in the next, so both agree: the first
// track is "Title 1" in "/music/1.mp3".
void Fill(TkvTrackList& list, const std::vector<TrackTexts>& tracks) {
  TkvListUpdate update(list);
  int n = 0;
  for (const TrackTexts& t : tracks) {
    TkvTrack* track = list.AddNew();
    track->SetArtist(QString::fromUtf8(t.Artist));
    track->SetAlbum(QString::fromUtf8(t.Album));
    track->SetAlbumArtist(QString::fromUtf8(t.AlbumArtist));
    track->SetYear(QString::fromUtf8(t.Year));
    track->SetTitle(QStringLiteral("Title %1").arg(++n));
    track->SetFileName(QStringLiteral("/music/%1.mp3").arg(n));
  }
}

// Reads what a view would display, so the "all" row is among the texts.
QStringList Shown(const QAbstractItemModel& model) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) out << model.index(row, 0).data().toString();
  return out;
}

}  // namespace

TEST(QuickFilterList, KeepsTheFirstSpellingOfEachArtist) {
  TkvTrackList library;
  // Five tracks hold three artists when case is ignored. "beatles" comes before "BEATLES" and
  // "Abba" before "abba", so these spellings are the ones kept, whatever the sorting does
  // afterwards.
  Fill(library, {{"beatles", "A"}, {"Abba", "B"}, {"BEATLES", "C"}, {"abba", "D"}, {"Cream", "E"}});
  TkvQuickListModel artists(fkArtist, QStringLiteral("Artist"), QStringLiteral("[ All artists ]"),
                            QStringLiteral("Unique Artists"));
  artists.Build(library);
  EXPECT_EQ(Shown(artists), (QStringList{"[ All artists ]", "Abba", "beatles", "Cream"}));
  EXPECT_TRUE(artists.IsAllRow(0));
  EXPECT_EQ(artists.TrackAt(0)->FileName(), QLatin1String(QuickFilterAllFile));
  // The "all" row displays a caption, but its text is empty, which keeps it apart from an artist
  // who happens to have that name.
  EXPECT_EQ(artists.TextAt(0), QString());
  EXPECT_EQ(artists.TextAt(2), QStringLiteral("beatles"));
  EXPECT_EQ(artists.List().Caption, QStringLiteral("Unique Artists"));
}

TEST(QuickFilterList, AlbumsOfOneArtistIgnoreTheArtistsLetterCase) {
  TkvTrackList library;
  Fill(library, {{"Abba", "Gold"}, {"ABBA", "Arrival"}, {"Cream", "Fresh"}, {"abba", "gold"}});
  TkvQuickListModel albums(fkAlbum, QStringLiteral("Album"), QStringLiteral("[ All albums ]"),
                           QStringLiteral("Unique Albums"));
  // "aBBa" is spelled as in none of the tracks, yet takes in the three Abba ones; their "Gold" and
  // "gold" become one row. The second Build, without an artist, replaces the rows and brings in
  // "Fresh".
  albums.Build(library, QStringLiteral("aBBa"));
  EXPECT_EQ(Shown(albums), (QStringList{"[ All albums ]", "Arrival", "Gold"}));
  albums.Build(library);
  EXPECT_EQ(Shown(albums), (QStringList{"[ All albums ]", "Arrival", "Fresh", "Gold"}));
}

// A click on the header sorts; the "all" row stays first either way.
TEST(QuickFilterList, TheAllRowStaysFirstInBothDirections) {
  TkvTrackList library;
  Fill(library, {{"b", "1"}, {"C", "2"}, {"a", "3"}});
  TkvQuickListModel artists(fkArtist, QStringLiteral("Artist"), QStringLiteral("[ All artists ]"),
                            QStringLiteral("Unique Artists"));
  artists.Build(library);
  QTableView view;
  view.setModel(&artists);
  view.setSortingEnabled(true);
  // Sorting ascending first puts the sort indicator on column 0, so the first click turns the
  // order to descending and the second turns it back.
  view.sortByColumn(0, Qt::AscendingOrder);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.setCurrentIndex(artists.index(2, 0));  // "b"

  // "b" is the middle one of three artists and so is in row 2 in both directions. The row number
  // alone would not show that the focus followed it, hence the check of its text as well.
  const struct {
    Qt::SortOrder order;
    QStringList rows;
    int currentRow;
  } cases[] = {
      {Qt::DescendingOrder, {"[ All artists ]", "C", "b", "a"}, 2},
      {Qt::AscendingOrder, {"[ All artists ]", "a", "b", "C"}, 2},
  };
  for (const auto& c : cases) {
    QHeaderView* header = view.horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionPosition(0) + 10, header->height() / 2));
    EXPECT_EQ(artists.Order(), c.order);
    EXPECT_EQ(Shown(artists), c.rows);
    // The focused row follows its artist.
    EXPECT_EQ(view.currentIndex().row(), c.currentRow);
    EXPECT_EQ(view.currentIndex().data().toString(), QStringLiteral("b"));
  }
  // A rebuild keeps the chosen direction.
  artists.sort(0, Qt::DescendingOrder);
  artists.Build(library);
  EXPECT_EQ(Shown(artists), (QStringList{"[ All artists ]", "C", "b", "a"}));
}

TEST(LibraryFilterState, MakesTheRowFilter) {
  // A fresh state lets everything through. With fsArtist, the artist becomes an exact condition,
  // and the text is to be looked for in five columns.
  TkvLibraryFilterState state;
  EXPECT_TRUE(state.RowFilter(nullptr).IsEmpty());
  state.State = TkvLibraryFilterState::fsArtist;
  state.Artist = QStringLiteral("Abba");
  state.Text = QStringLiteral("gold");
  TkvRowFilter filter = state.RowFilter(nullptr);
  EXPECT_EQ(filter.Equal, (std::vector<std::pair<int, QString>>{{fkArtist, "Abba"}}));
  EXPECT_EQ(filter.Text, QStringLiteral("gold"));
  EXPECT_EQ(filter.TextKeys, (std::vector<int>{fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName}));
  state.State = TkvLibraryFilterState::fsAlbum;
  state.Album = QStringLiteral("Gold");
  // With WithArtist set, the album is joined to the artist, so another artist's album of the same
  // name does not pass. The function given to RowFilter ends up in Extra.
  state.WithArtist = true;
  filter = state.RowFilter([](const TkvTrack&) { return true; });
  EXPECT_EQ(filter.Equal, (std::vector<std::pair<int, QString>>{{fkArtist, "Abba"}, {fkAlbum, "Gold"}}));
  EXPECT_TRUE(bool(filter.Extra));
}

// One track to show and the three label texts expected for it.
struct StripCase {
  const char* name;
  TrackTexts track;
  const char* artist;
  const char* album;
  const char* year;
};

class AlbumInfoStripTexts : public testing::TestWithParam<StripCase> {};

TEST_P(AlbumInfoStripTexts, ShowTheFocusedTrackAfterTheDelay) {
  const StripCase& c = GetParam();
  TkvTrackList library;
  Fill(library, {c.track});
  TkvAlbumInfoStrip strip;
  // The strip asks this function for the track when it needs one. It refers to the library, which
  // is declared before the strip and so outlives it.
  strip.SetTrackSource([&library] { return library.Get(0); });
  strip.resize(400, 60);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.FocusChanged();
  // Right after the focus change just the timer runs: the labels stay empty until its 400 ms are
  // over.
  EXPECT_TRUE(strip.Timer().isActive());
  EXPECT_EQ(strip.Timer().interval(), 400);
  EXPECT_TRUE(strip.lblArtist()->text().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return !strip.Timer().isActive(); }, 3000));
  EXPECT_EQ(strip.lblArtist()->text(), QString::fromUtf8(c.artist));
  EXPECT_EQ(strip.lblAlbum()->text(), QString::fromUtf8(c.album));
  EXPECT_EQ(strip.lblYear()->text(), QString::fromUtf8(c.year));
}

// The album artist is added in brackets when it differs from the artist, and left out when it is
// the same or empty. A missing album or year shows as "-". The names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlbumInfoStripTexts,
    testing::Values(
        StripCase{"AlbumArtistDiffers", {"Abba", "Gold", "Various", "1992"}, "Abba (Various)", "Gold", "1992"},
        StripCase{"AlbumArtistSame", {"Abba", "Gold", "Abba", "1992"}, "Abba", "Gold", "1992"},
        StripCase{"AlbumArtistEmpty", {"Abba", "Gold", "", "1992"}, "Abba", "Gold", "1992"},
        StripCase{"NoAlbumNoYear", {"Abba", "", "", ""}, "Abba", "-", "-"}),
    [](const testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

// The first change would show its track at 400 ms. The second one, at about 250 ms, moves that to
// about 650, so the look at 500 finds the labels still empty. The source reads focused anew, so
// the track shown is the second.
TEST(AlbumInfoStrip, EachFocusChangeRestartsTheTimer) {
  TkvTrackList library;
  Fill(library, {{"One", "A"}, {"Two", "B"}});
  int focused = 0;
  TkvAlbumInfoStrip strip;
  strip.SetTrackSource([&] { return library.Get(focused); });
  strip.FocusChanged();
  QTest::qWait(250);
  focused = 1;
  strip.FocusChanged();
  QTest::qWait(250);
  // 500 ms after the first change, but only 250 after the last.
  EXPECT_TRUE(strip.lblArtist()->text().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return !strip.lblArtist()->text().isEmpty(); }, 3000));
  EXPECT_EQ(strip.lblArtist()->text(), QStringLiteral("Two"));
}

TEST(AlbumInfoStrip, ShowsTheTagPictureOfARealFile) {
  const QString folder = FreshFolder();
  const QString cover = folder + QStringLiteral("/cover.jpg");
  ASSERT_EQ(RunProgram(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48",
                                                  "-frames:v", "1", cover}),
            0);
  const QString mp3 = MakeTone(folder + QStringLiteral("/song.mp3"), 440, 0.3);
  ASSERT_EQ(RunProgram(QStringLiteral("eyeD3"), {"--quiet", "--add-image", cover + ":FRONT_COVER", mp3}), 0);
  const QString plain = MakeTone(folder + QStringLiteral("/plain.mp3"), 440, 0.3);

  TkvTrackList library;
  {
    TkvListUpdate update(library);
    // Both tracks carry the image flag, but the plain file has no picture in its tag. The flag
    // alone must not make the strip show one.
    for (const QString& file : {mp3, plain}) {
      TkvTrack* track = library.AddNew();
      track->SetFileName(file);
      track->SetArtist(QStringLiteral("Artist"));
      track->SetFlags(tfTagHasImage);
    }
  }
  int focused = 0;
  TkvAlbumInfoStrip strip;
  strip.SetTrackSource([&] { return library.Get(focused); });
  strip.resize(300, 60);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  strip.FocusChanged();
  ASSERT_TRUE(WaitFor([&] { return !strip.Picture().isNull(); }, 5000));
  // JPEG is lossy, so the middle is tested for being clearly red and not for exactly 255, 0, 0.
  const QColor middle = strip.Picture().pixelColor(strip.Picture().width() / 2, strip.Picture().height() / 2);
  EXPECT_GT(middle.red(), 200);
  EXPECT_LT(middle.green(), 60);
  ASSERT_NE(strip.imgAlbum()->pixmap().isNull(), true);
  // Square: its width follows the strip's height.
  EXPECT_EQ(strip.imgAlbum()->width(), strip.imgAlbum()->pixmap().width());

  focused = 1;
  strip.FocusChanged();
  // No picture will come for this track, so there is nothing to see as a sign of the end. The
  // timer must have run out and the reading that follows it must be over; the red picture of the
  // track before has to be gone by then.
  ASSERT_TRUE(WaitFor([&] { return !strip.Timer().isActive() && !strip.Reading(); }, 5000));
  EXPECT_TRUE(strip.Picture().isNull());
  EXPECT_TRUE(strip.imgAlbum()->pixmap().isNull());
}

// A click on the splitter folds the albums list away and back; a drag does not.
TEST(QuickFilterPanel, TheSplitterShowsAndHidesTheAlbumsList) {
  TkvQuickFilterPanel panel;
  panel.resize(200, 400);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  // The handle with index 0 of a QSplitter is always hidden; the one between the two lists has
  // index 1.
  QSplitterHandle* handle = panel.spltAlbums()->handle(1);
  ASSERT_TRUE(handle->isVisible());
  EXPECT_EQ(handle->toolTip(), QStringLiteral("Click the splitter to show or hide the albums list"));
  EXPECT_EQ(handle->accessibleName(), handle->toolTip());
  EXPECT_GE(panel.grdAlbums()->height(), 120);
  QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, handle->rect().center());
  // Folded away, the albums list has size 0, but the handle stays visible, as it is the way to
  // bring the list back.
  EXPECT_EQ(panel.spltAlbums()->sizes().value(1), 0);
  EXPECT_TRUE(handle->isVisible());
  handle->setFocus();
  // The space bar does what the click does, for use without a mouse: the list goes from 0 back to
  // 120 pixels or more.
  QTest::keyClick(handle, Qt::Key_Space);
  EXPECT_GE(panel.spltAlbums()->sizes().value(1), 120);
  EXPECT_EQ(panel.grdArtists()->accessibleName(), QStringLiteral("Artist"));
  EXPECT_EQ(panel.grdAlbums()->accessibleName(), QStringLiteral("Album"));
  EXPECT_EQ(panel.grdArtists()->focusPolicy(), Qt::StrongFocus);
}
