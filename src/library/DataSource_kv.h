// The grid data source: a Qt item model over one track list, and a sort and
// filter proxy for the views that show it.
//
// TkvDataSource: one row a track, one column a field named by its key. Every
// answer is made under the list lock; edits go through the track's setters
// inside one update of the list, so the maintenance job saves the tags. The
// model keeps no copy of the tracks: besides its columns it holds the row
// count and the list's layout stamp it last announced. While the list has
// changed its layout and the change is not yet announced, rows answer
// nothing and take no edits, so a view never shows or edits a shifted row.
//
// Thread rules: the model lives on the thread that made it (the window's)
// and is asked only there. Refresh may be called from any thread that
// delivered a list notice; it hands the work to the model's thread.
//
// Sorting and filtering read the list once under one lock (SortedOrder,
// MatchingRows) instead of once per comparison or per cell.
#pragma once

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QPointer>
#include <QString>

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/Tracklist_kv.h"

// A column of a view: the field key it shows and its caption.
struct TkvColumn {
  int Key = 0;
  QString Caption;
};

struct TkvSortKey {
  int Key = 0;
  Qt::SortOrder Order = Qt::AscendingOrder;
  bool operator==(const TkvSortKey& other) const { return Key == other.Key && Order == other.Order; }
};

// Which tracks a view shows. All parts must hold; an empty filter shows all.
struct TkvRowFilter {
  // Occurs, ignoring case, in the text of one of TextKeys (the model's
  // columns when TextKeys is empty).
  QString Text;
  std::vector<int> TextKeys;
  // The key's text equals the given one, ignoring case (the quick filter).
  std::vector<std::pair<int, QString>> Equal;
  // Any further test (column filters); called with the lock held.
  std::function<bool(const TkvTrack&)> Extra;
  // Set by the maker of Extra when it hides every track the previous
  // filter's Extra hid (a column filter typed longer), so that only the
  // rows shown need testing again.
  bool ExtraNarrows = false;

  bool IsEmpty() const { return Text.isEmpty() && Equal.empty() && !Extra; }
};

// A text test made once per filter, ignoring case: ASCII needles are
// searched in the UTF-8 bytes, others through Qt's case folding.
class TkvTextTest {
 public:
  explicit TkvTextTest(const QString& text);
  bool Contains(QByteArrayView utf8) const;
  bool Equals(QByteArrayView utf8) const;
  // The needle is ASCII, tested on the bytes alone.
  bool Ascii() const { return m_ascii; }
  // An ASCII needle with its letters in lower case.
  QByteArrayView Folded() const { return m_folded; }

 private:
  bool m_ascii;
  QString m_text;
  QByteArray m_folded;
};

class TkvDataSource : public QAbstractTableModel, public IkvListRows {
  Q_OBJECT

 public:
  enum Role {
    // The value of the field (as EditRole): texts, numbers, the state text.
    ValueRole = Qt::UserRole + 1,
    // The track's state flags, for colours.
    FlagsRole,
    // The column's field key.
    KeyRole,
  };

  // Becomes the list's View; the list must outlive the model.
  explicit TkvDataSource(TkvTrackList* list, QObject* parent = nullptr);
  ~TkvDataSource() override;

  TkvTrackList* List() const { return m_list; }

  void SetColumns(std::vector<TkvColumn> columns);
  // Columns with their default captions.
  void SetColumnKeys(const std::vector<int>& keys);
  const std::vector<TkvColumn>& Columns() const { return m_columns; }
  int KeyOf(int column) const;
  // The first column showing the key, or -1.
  int ColumnOf(int key) const;
  // The caption the library view gives the key ("#" for the track number).
  static QString DefaultCaption(int key);
  static bool Editable(int key);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  // Deletes the tracks of the rows from the list.
  bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
  // Moves tracks within the list (one row at a time in the list's terms).
  bool moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
                const QModelIndex& destinationParent, int destinationChild) override;

  // The track of a row, or none (outside, or the list changed meanwhile).
  TkvTrack* TrackAt(int row) const;
  // The row of a track, or -1.
  int RowOf(const TkvTrack* track) const;

  // A new track at the end of the list; its row follows at once.
  TkvTrack* AppendRecord();
  // Deletes the track from the list; false when it is not there.
  bool DeleteRecord(TkvTrack* track);
  // Deletes the tracks in one update of the list, then empties the vector.
  void RemoveTracks(std::vector<TkvTrack*>& tracks);
  // Moves the tracks, in their given order, so that the first lands on
  // toRow; one update of the list. Views keep their selection.
  void MoveTracks(const std::vector<TkvTrack*>& tracks, int toRow);

  // Below, zero or above zero, by the field of the key; 0 on failure.
  static int Compare(const TkvTrack& a, const TkvTrack& b, int key);
  // The rows (all, or the given ones) in the order of the keys, ties kept
  // in list order; one lock for the whole sort.
  std::vector<int> SortedOrder(const std::vector<TkvSortKey>& keys) const;
  std::vector<int> SortedOrder(const std::vector<TkvSortKey>& keys, std::vector<int> rows) const;
  // Two rows compared as SortedOrder orders them (ties by list order).
  int CompareRows(int a, int b, const std::vector<TkvSortKey>& keys) const;
  // The rows (all in list order, or the given ones in their order) that the
  // filter lets through; one lock for the whole scan.
  std::vector<int> MatchingRows(const TkvRowFilter& filter) const;
  std::vector<int> MatchingRows(const TkvRowFilter& filter, const std::vector<int>& rows) const;

  // The list reported a change (IkvListRows). Safe from any thread.
  void Refresh() override;
  // Anything follows the model: a view, a proxy or a tester listening to
  // its reset signal. Without it Refresh only logs.
  bool Attached() const;

  // The rows a view shows, for the list's random pools: those of the proxy
  // set here, or all rows in list order. Main thread, like the proxy.
  void SetShownRows(const IkvListRows* rows) { m_shownRows = rows; }
  bool RowsShownBy(const IkvListRows* rows) const { return m_shownRows == rows; }
  int RowCount() const override;
  TkvTrack* RowTrack(int row) const override;

 private:
  // With the lock held: the announced layout is still the list's.
  bool Current() const;
  TkvTrack* LockedTrackAt(int row) const;
  void Reload();
  void RefreshTrack(const TkvTrack* track);
  // With the lock held: announce what the list holds now.
  void TakeLayout();

  TkvTrackList* m_list;
  std::vector<TkvColumn> m_columns;
  const IkvListRows* m_shownRows = nullptr;
  // The state texts drawn so far, by flag word: a cell takes a shared copy.
  mutable std::unordered_map<quint16, QString> m_stateTexts;
  // Written with the list lock held, so other threads read them under it.
  int m_rowCount = 0;
  quint64 m_stamp = 0;
  bool m_ownChange = false;  // model thread only
};

// Sorts and filters a TkvDataSource for a view. Sorting takes several keys
// in priority order; sort() (a click on a header) sorts by that column
// alone. The header's sort indicator is the view's to show. A filter whose
// text grows by typing tests only the rows shown. Holds at most two int
// vectors of the rows: the sorted order and the rows passing the filter.
class TkvSortFilterProxy : public QAbstractProxyModel, public IkvListRows {
  Q_OBJECT

 public:
  explicit TkvSortFilterProxy(QObject* parent = nullptr);
  ~TkvSortFilterProxy() override;

  // Only a TkvDataSource is taken.
  void setSourceModel(QAbstractItemModel* source) override;
  TkvDataSource* Source() const { return m_source.data(); }

  void SetSortKeys(std::vector<TkvSortKey> keys);
  const std::vector<TkvSortKey>& SortKeys() const { return m_sortKeys; }
  void SetFilter(TkvRowFilter filter);
  const TkvRowFilter& Filter() const { return m_filter; }

  int SourceRowAt(int row) const;
  // The proxy row of a source row, or -1 (a scan of the rows).
  int RowOfSource(int sourceRow) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
  QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
  QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
  // Columns are the source's, also while no row is shown.
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  int RowCount() const override { return rowCount(); }
  TkvTrack* RowTrack(int row) const override;

 private:
  struct Mapping {
    std::vector<int> Order;  // all source rows sorted; empty: list order
    std::vector<int> Shown;  // the rows passing the filter, in order
    bool Filtered = false;
  };
  bool Identity() const { return m_map.Order.empty() && !m_map.Filtered; }
  Mapping Compute(int sourceRows) const;
  // Takes the new mapping: a layout change when the row count stays,
  // otherwise a reset.
  void Apply(Mapping map);
  bool TouchesKeys(int firstColumn, int lastColumn) const;
  // After a change of one source row: whether it still passes the filter as
  // before and sits in order between its neighbours.
  bool StaysInPlace(int sourceRow) const;

  void SourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);
  void SourceAboutToBeReset();
  void SourceReset();
  void SourceLayoutAboutToBeChanged();
  void SourceLayoutChanged();

  // Views may be torn down in any order.
  QPointer<TkvDataSource> m_source;
  std::vector<TkvSortKey> m_sortKeys;
  TkvRowFilter m_filter;
  Mapping m_map;
  std::vector<QMetaObject::Connection> m_connections;
  // Between a source's layoutAboutToBeChanged and layoutChanged.
  QModelIndexList m_layoutProxy;
  QList<QPersistentModelIndex> m_layoutSource;
  bool m_resetting = false;
};
