/*
 * Finds the track behind a view's row by walking down through its proxy models, and packs the
 * view's column layout into fixed-size records and back. Saving gathers the header's sections, the
 * group keys and the sort keys into one record per section. Loading matches records to sections by
 * field key, then applies widths and visibility, positions, grouping and sorting in that order.
 * Nothing is kept here between calls: the state lives in the header, the sort proxy and the view's
 * group property.
 */
#include "ui/GridUtil_kv.h"

#include <QAbstractProxyModel>
#include <QBuffer>
#include <QFileDevice>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <map>

#include "core/Classes_kv.h"
#include "core/Streams_kv.h"

namespace {

// One column in memory. The fields are streamed one by one, so padding in this struct never
// reaches the stream: six 4-byte numbers and one byte make the 25.
struct ColumnRecord {
  qint32 Key = 0;
  bool Visible = true;
  qint32 Position = 0;
  qint32 Width = 0;
  qint32 GroupIndex = -1;
  qint32 SortOrder = 0;
  qint32 SortIndex = -1;
};

enum : qint32 { soNone = 0, soAscending = 1, soDescending = 2 };

// Without a model, or when the model gives no number, the key is 0.
int KeyOfSection(const QAbstractItemView* view, int section) {
  return view->model() ? view->model()->headerData(section, Qt::Horizontal, TkvDataSource::KeyRole).toInt() : 0;
}

// The width of a hidden section is kept by the header but only shown while
// the section is; it is looked at with nobody told.
int HiddenWidth(QHeaderView* header, int section) {
  const QSignalBlocker block(header);
  header->showSection(section);
  const int width = header->sectionSize(section);
  header->hideSection(section);
  return width;
}

// Holds a view's painting for a scope.
class PaintPause {
 public:
  // The state found is put back rather than plain true, so a pause inside another one does not
  // switch painting on early.
  explicit PaintPause(QWidget* widget) : m_widget(widget), m_was(widget->updatesEnabled()) {
    m_widget->setUpdatesEnabled(false);
  }
  ~PaintPause() { m_widget->setUpdatesEnabled(m_was); }
  PaintPause(const PaintPause&) = delete;
  PaintPause& operator=(const PaintPause&) = delete;

 private:
  QWidget* m_widget;
  bool m_was;
};

}  // namespace

TkvDataSource* DataSourceOf(const QAbstractItemView* view) {
  QAbstractItemModel* model = view ? view->model() : nullptr;
  while (auto* proxy = qobject_cast<QAbstractProxyModel*>(model)) model = proxy->sourceModel();
  return qobject_cast<TkvDataSource*>(model);
}

TkvTrackList* ListOf(const QAbstractItemView* view) {
  TkvDataSource* source = DataSourceOf(view);
  return source ? source->List() : nullptr;
}

// The sorter nearest the view wins; proxies above it are stepped over.
TkvSortFilterProxy* SortProxyOf(const QAbstractItemView* view) {
  QAbstractItemModel* model = view ? view->model() : nullptr;
  while (auto* proxy = qobject_cast<QAbstractProxyModel*>(model)) {
    if (auto* sorter = qobject_cast<TkvSortFilterProxy*>(proxy)) return sorter;
    model = proxy->sourceModel();
  }
  return nullptr;
}

QHeaderView* HeaderOf(const QAbstractItemView* view) {
  if (auto* tree = qobject_cast<const QTreeView*>(view)) return tree->header();
  if (auto* table = qobject_cast<const QTableView*>(view)) return table->horizontalHeader();
  return nullptr;
}

// The walk starts at the index's own model, so an index of a lower proxy or of the source itself
// works as well as one of the view's model.
TkvTrack* TrackAt(const QAbstractItemView* view, const QModelIndex& index) {
  if (!view || !index.isValid()) return nullptr;
  QModelIndex at = index;
  const QAbstractItemModel* model = index.model();
  while (auto* proxy = qobject_cast<const QAbstractProxyModel*>(model)) {
    // Map first, then step down: mapToSource needs an index that belongs to this very proxy.
    at = proxy->mapToSource(at);
    model = proxy->sourceModel();
  }
  auto* source = qobject_cast<const TkvDataSource*>(model);
  return source && at.isValid() && !at.parent().isValid() ? source->TrackAt(at.row()) : nullptr;
}

TkvTrack* TrackAt(const QAbstractItemView* view, int row) {
  if (!view || !view->model() || row < 0) return nullptr;
  return TrackAt(view, view->model()->index(row, 0));
}

TkvTrack* FocusedTrack(const QAbstractItemView* view) {
  return view ? TrackAt(view, view->currentIndex()) : nullptr;
}

std::vector<int> GroupKeys(const QAbstractItemView* view) {
  std::vector<int> keys;
  if (!view) return keys;
  for (const QVariant& key : view->property(GridGroupKeysProperty).toList()) keys.push_back(key.toInt());
  return keys;
}

void SetGroupKeys(QAbstractItemView* view, const std::vector<int>& keys) {
  // An unset property reads as an empty list, so clearing a view that was never grouped sets
  // nothing and sends no change event.
  if (!view || GroupKeys(view) == keys) return;
  QVariantList list;
  for (int key : keys) list.push_back(key);
  view->setProperty(GridGroupKeysProperty, list);
}

QByteArray ColumnsToBytes(QAbstractItemView* view) {
  QByteArray bytes;
  QHeaderView* header = HeaderOf(view);
  if (!header) return bytes;
  const std::vector<int> groups = GroupKeys(view);
  std::vector<TkvSortKey> sortKeys;
  if (TkvSortFilterProxy* sorter = SortProxyOf(view)) {
    sortKeys = sorter->SortKeys();
  } else if (header->isSortIndicatorShown() && header->sortIndicatorSection() >= 0) {
    sortKeys.push_back({KeyOfSection(view, header->sortIndicatorSection()), header->sortIndicatorOrder()});
  }

  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  const int count = header->count();
  for (int section = 0; section < count; ++section) {
    ColumnRecord r;
    r.Key = KeyOfSection(view, section);
    r.Visible = !header->isSectionHidden(section);
    // Records go out in logical order; the place on screen is only in this number. If section 0 is
    // shown third, the first record has Position 2.
    r.Position = header->visualIndex(section);
    r.Width = r.Visible ? header->sectionSize(section) : HiddenWidth(header, section);
    const auto group = std::find(groups.begin(), groups.end(), r.Key);
    // The place in the group list is the level: with group keys {7, 3} the column with key 3 gets
    // 1 and a column with key 5 gets -1.
    r.GroupIndex = group == groups.end() ? -1 : qint32(group - groups.begin());
    const auto sorted = std::find_if(sortKeys.begin(), sortKeys.end(),
                                     [&r](const TkvSortKey& k) { return k.Key == r.Key; });
    if (sorted != sortKeys.end()) {
      r.SortOrder = sorted->Order == Qt::DescendingOrder ? soDescending : soAscending;
      r.SortIndex = qint32(sorted - sortKeys.begin());
    }
    // The order and sizes of these writes must match the reads in BytesToColumns.
    WriteInt32(out, r.Key);
    WriteBool(out, r.Visible);
    WriteInt32(out, r.Position);
    WriteInt32(out, r.Width);
    WriteInt32(out, r.GroupIndex);
    WriteInt32(out, r.SortOrder);
    WriteInt32(out, r.SortIndex);
  }
  return bytes;
}

void ColumnsToStream(QAbstractItemView* view, QIODevice& stream) {
  // Longer old contents would leave a tail behind the new layout, and BytesToColumns refuses a
  // size that is not exact.
  if (auto* buffer = qobject_cast<QBuffer*>(&stream)) {
    buffer->buffer().clear();
  } else if (auto* file = qobject_cast<QFileDevice*>(&stream)) {
    file->resize(0);
  }
  stream.seek(0);
  const QByteArray bytes = ColumnsToBytes(view);
  // A short write fails too, not only a result of -1.
  if (stream.write(bytes) != bytes.size()) throw EKivoError(QStringLiteral("Cannot write the column layout"));
}

void StreamToColumns(QIODevice& stream, QAbstractItemView* view) {
  stream.seek(0);
  BytesToColumns(stream.readAll(), view);
}

void BytesToColumns(const QByteArray& bytes, QAbstractItemView* view) {
  QHeaderView* header = HeaderOf(view);
  const int count = header ? header->count() : 0;
  // The size is checked before anything is touched. With 6 columns exactly 150 bytes pass; a view
  // without a header always throws.
  if (!header || bytes.size() != qsizetype(count) * GridColumnRecordSize)
    throw EKivoError(QStringLiteral("Size of stream incorrect in routine StreamToColumns"));

  // The records are read completely before the header changes, so a failure while reading leaves
  // the view as it was.
  std::vector<ColumnRecord> records;
  {
    QByteArray copy = bytes;
    QBuffer in(&copy);
    in.open(QIODevice::ReadOnly);
    for (int i = 0; i < count; ++i) {
      ColumnRecord r;
      r.Key = ReadInt32(in);
      r.Visible = ReadByte(in) != 0;
      r.Position = ReadInt32(in);
      r.Width = ReadInt32(in);
      r.GroupIndex = ReadInt32(in);
      r.SortOrder = ReadInt32(in);
      r.SortIndex = ReadInt32(in);
      records.push_back(r);
    }
  }

  const PaintPause pause(view);
  std::vector<std::pair<int, int>> positions;  // (position, section)
  // The maps put the keys in index order, however the records come. When two records claim the
  // same index, the later one replaces the earlier.
  std::map<int, int> groups;                   // group index -> key
  std::map<int, TkvSortKey> sorts;             // sort index -> key
  for (const ColumnRecord& r : records) {
    int section = -1;
    for (int s = 0; s < count && section < 0; ++s)
      if (KeyOfSection(view, s) == r.Key) section = s;
    // A key that no section shows is skipped; the other records still apply.
    if (section < 0) continue;
    // A hidden section keeps the width it had when it was hidden.
    header->setSectionHidden(section, false);
    // A width of 0 or less leaves the section at its present width.
    if (r.Width > 0) header->resizeSection(section, r.Width);
    header->setSectionHidden(section, !r.Visible);
    positions.emplace_back(r.Position, section);
    if (r.GroupIndex >= 0) groups[r.GroupIndex] = r.Key;
    // An index or order out of range leaves the column unsorted instead of failing the load.
    if (r.SortIndex >= 0 && r.SortIndex < count && (r.SortOrder == soAscending || r.SortOrder == soDescending))
      sorts[r.SortIndex] = {r.Key, r.SortOrder == soDescending ? Qt::DescendingOrder : Qt::AscendingOrder};
  }
  // Placed from the left, so later moves never shift a placed column.
  std::stable_sort(positions.begin(), positions.end());
  // moveSection takes visual places, which change with each move, so the current one is asked for
  // again. With A, B, C wanted at 2, 0, 1: B moves to 0 (B A C), C moves to 1 (B C A), and A is
  // then already at 2.
  for (const auto& [position, section] : positions)
    if (position >= 0 && position < count) header->moveSection(header->visualIndex(section), position);

  std::vector<int> groupKeys;
  // Gaps close here: group indexes 0 and 2 become places 0 and 1.
  for (const auto& group : groups) groupKeys.push_back(group.second);
  SetGroupKeys(view, groupKeys);

  std::vector<TkvSortKey> sortKeys;
  for (const auto& sort : sorts) sortKeys.push_back(sort.second);
  // Stays -1 when no sort key was stored; the header then shows no indicator.
  int firstSection = -1;
  if (!sortKeys.empty())
    for (int s = 0; s < count && firstSection < 0; ++s)
      if (KeyOfSection(view, s) == sortKeys.front().Key) firstSection = s;
  if (TkvSortFilterProxy* sorter = SortProxyOf(view)) {
    {
      // The header only shows the first key; the view must not sort by it
      // alone when told.
      const QSignalBlocker block(header);
      header->setSortIndicator(firstSection, sortKeys.empty() ? Qt::AscendingOrder : sortKeys.front().Order);
    }
    header->viewport()->update();
    sorter->SetSortKeys(sortKeys);
  } else if (firstSection >= 0) {
    // With no sorter the header's signal must get out, since the view can only learn of the
    // sorting from it. Only the first key is used, and without a key the indicator stays as it is.
    header->setSortIndicator(firstSection, sortKeys.front().Order);
  }
}
