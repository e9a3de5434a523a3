// The parts of the music library view that stand beside its grid: the
// artist and album quick-filter lists, the filter state they and the filter
// box make, the album-info strip, and the view's own settings.
//
// Main thread only, except where a routine says otherwise.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QSplitter>
#include <QWidget>

#include <functional>
#include <optional>

#include "library/DataSource_kv.h"
#include "library/Tracklist_kv.h"

// The file name that marks the "all" row of a quick-filter list.
constexpr const char* QuickFilterAllFile = "kivo://filter/all";

// What the library view stores under its settings section besides the
// column layout.
class TkvDataBaseFormSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool QuickFilter READ QuickFilter WRITE SetQuickFilter)
  Q_PROPERTY(bool AlbumPreview READ AlbumPreview WRITE SetAlbumPreview)

 public:
  bool QuickFilter() const { return m_quickFilter; }
  void SetQuickFilter(bool value) { m_quickFilter = value; }
  bool AlbumPreview() const { return m_albumPreview; }
  void SetAlbumPreview(bool value) { m_albumPreview = value; }

 private:
  bool m_quickFilter = false;
  bool m_albumPreview = true;
};

// Fills out with an "all" row, then one copy of the first track of each
// distinct text of key (fkArtist or fkAlbum), letter case not counted. With
// onlyArtist set, only tracks of that artist (ignoring case) are taken. The
// rows after the "all" row are sorted by text, ignoring case, in order.
void BuildUniqueList(const TkvTrackList& source, int key, const QString& allCaption,
                     const std::optional<QString>& onlyArtist, Qt::SortOrder order, TkvTrackList& out);

// One quick-filter list: a model over its private track list, one column
// showing the key's text. The "all" row stays first in either sort order.
class TkvQuickListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  TkvQuickListModel(int key, QString header, QString allCaption, const QString& description,
                    QObject* parent = nullptr);
  ~TkvQuickListModel() override;

  TkvTrackList& List() { return m_list; }
  int Key() const { return m_key; }
  QString AllCaption() const { return m_allCaption; }

  void Build(const TkvTrackList& source, const std::optional<QString>& onlyArtist = std::nullopt);
  void Clear();
  bool IsAllRow(int row) const;
  // The row's text, empty for the "all" row and outside.
  QString TextAt(int row) const;
  TkvTrack* TrackAt(int row) const;
  Qt::SortOrder Order() const { return m_order; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // Rows may be dragged: they stand for the library's tracks.
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  TkvTrackList m_list;
  int m_key;
  QString m_header;
  QString m_allCaption;
  Qt::SortOrder m_order = Qt::AscendingOrder;
};

// What the quick-filter lists and the filter box choose in the library.
struct TkvLibraryFilterState {
  enum Kind { fsNone, fsArtist, fsAlbum };
  Kind State = fsNone;
  // The chosen artist; with an album chosen, the artist it was chosen under
  // when WithArtist is set.
  QString Artist;
  bool WithArtist = false;
  QString Album;
  QString Text;

  // The row filter for the library's proxy; extra (column filters) is kept.
  TkvRowFilter RowFilter(std::function<bool(const TkvTrack&)> extra) const;
};

// A splitter whose handle, clicked without being dragged (or given Space or
// Enter), reports the click: the owner shows or hides the pane behind it.
class TkvToggleSplitter : public QSplitter {
  Q_OBJECT

 public:
  TkvToggleSplitter(Qt::Orientation orientation, QString hint, QWidget* parent = nullptr);
  QString Hint() const { return m_hint; }

 Q_SIGNALS:
  void HandleClicked();

 protected:
  QSplitterHandle* createHandle() override;

 private:
  QString m_hint;
};

// A quick-filter list's grid. Its rows stand for tracks of the library, so
// a drag is the library's to start.
class TkvQuickListView : public QTableView {
  Q_OBJECT

 public:
  using QTableView::QTableView;
  std::function<void()> OnStartDrag;

 protected:
  void startDrag(Qt::DropActions supportedActions) override;
};

// The artist list above the album list (pnlFilters). Choosing a row in
// either list sets the filter state as the library filters by it and emits
// Chosen; building the lists and rebuilding them emit nothing.
class TkvQuickFilterPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int AlbumsMinimumHeight = 120;

  explicit TkvQuickFilterPanel(QWidget* parent = nullptr);
  ~TkvQuickFilterPanel() override;

  TkvQuickListView* grdArtists() const { return m_grdArtists; }
  TkvQuickListView* grdAlbums() const { return m_grdAlbums; }
  TkvToggleSplitter* spltAlbums() const { return m_spltAlbums; }
  TkvQuickListModel& Artists() { return m_artists; }
  TkvQuickListModel& Albums() { return m_albums; }

  // Focuses the first row of both lists and builds them from the library.
  void Build(const TkvTrackList& library);
  // Builds both lists again, keeping the chosen rows where they remain;
  // returns false when the chosen artist or album is gone (its part of the
  // state is dropped).
  bool Rebuild(const TkvTrackList& library);
  // Empties both lists and clears the artist and album of the state.
  void Clear();
  // Chooses the focused rows (fromAlbums: the album list's row was chosen).
  void Choose(bool fromAlbums);
  // Before a drag of the artist list: the album choice becomes "all".
  // Returns whether the state changed.
  bool WidenAlbumChoice();

  TkvLibraryFilterState& State() { return m_state; }

 Q_SIGNALS:
  // A row was chosen by the user; the state has changed.
  void Chosen(bool fromAlbums);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Focus(QTableView* view, int row);
  int RowOfText(const TkvQuickListModel& model, const QString& text) const;

  TkvQuickListModel m_artists;
  TkvQuickListModel m_albums;
  TkvToggleSplitter* m_spltAlbums;
  TkvQuickListView* m_grdArtists;
  TkvQuickListView* m_grdAlbums;
  const TkvTrackList* m_library = nullptr;
  TkvLibraryFilterState m_state;
  int m_albumsHeight = AlbumsMinimumHeight;
  // Set while the lists move their focus themselves.
  bool m_building = false;
};

// The five fields the filter text is looked for in.
const std::vector<int>& LibraryTextFilterKeys();

// The album-info strip: the focused track's picture, artist, album and year.
// Each focus change restarts a 400 ms timer; when it fires the texts are
// taken at once and the picture is read on a worker thread, so the window
// never waits on the disk.
class TkvAlbumInfoStrip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int DelayMs = 400;

  explicit TkvAlbumInfoStrip(QWidget* parent = nullptr);
  ~TkvAlbumInfoStrip() override;

  // Asked when the timer fires: the focused track, or none.
  void SetTrackSource(std::function<TkvTrack*()> source) { m_source = std::move(source); }
  void FocusChanged();
  // Takes the focused track now (what the timer does).
  void UpdateNow();

  QLabel* imgAlbum() const { return m_imgAlbum; }
  QLabel* lblArtist() const { return m_lblArtist; }
  QLabel* lblAlbum() const { return m_lblAlbum; }
  QLabel* lblYear() const { return m_lblYear; }
  const QImage& Picture() const { return m_picture; }
  // A picture read is under way.
  bool Reading() const { return m_reading > 0; }
  QTimer& Timer() { return m_timer; }

 Q_SIGNALS:
  void PictureShown();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void ShowPicture(const QImage& image);
  void ScalePicture();

  std::function<TkvTrack*()> m_source;
  QTimer m_timer;
  QLabel* m_imgAlbum;
  QLabel* m_lblArtist;
  QLabel* m_lblAlbum;
  QLabel* m_lblYear;
  QImage m_picture;
  // Each read carries its number; only the last one's picture is shown.
  quint64 m_readNumber = 0;
  int m_reading = 0;
};

// Paints a soft gradient based on the button face colour.
void PaintSoftGradient(QWidget* widget);
