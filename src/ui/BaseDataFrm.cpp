/*
 * Shows a track list in a tree grid with sorting, column filters, nested groups, editing in the
 * cells and dragging of rows. Rows pass from TkvDataSource through TkvSortFilterProxy to
 * TkvGroupRowsModel, which adds the group rows, and on to TkvGridView, whose cells TkvGridDelegate
 * paints. TkvBaseDataForm owns this chain: once BindList and AddColumn have supplied the list and
 * its columns, Initialize builds the models and connects them. Changes travel up the chain as
 * model signals, and edits travel down it through setData. Selection, grouping and the active view
 * are announced to the program as messages.
 */
#include "ui/BaseDataFrm.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "audio/Player_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "library/PublicDM.h"
#include "ui/CommandsDM.h"
#include "ui/Graphics_kv.h"
#include "ui/GridUtil_kv.h"

namespace {

// In pixels; sizeHint gives every row this height, whatever the grid's font is.
constexpr int RowHeight = 18;
// The strip at the left of the first visible column. paint, updateEditorGeometry and the header's
// smallest section size all reckon with it, so change it here only.
constexpr int IndicatorWidth = 18;
const QColor IndicatorColor(0x9F, 0x9F, 0x9F);

// The tracks' flags that count as an error for the cell colours.
constexpr quint16 ErrorFlags = tfTagNotFound | tfTagNotValid | tfTagNotSupported;

// A column filter: a text occurs anywhere, or with "*" the whole text
// matches the pattern; case is ignored.
class ColumnTest {
 public:
  // The text is cut at each "*", the pieces are escaped and then joined with ".*", so no character
  // but the star has a special meaning. "ab*(live)" becomes "ab.*\(live\)", anchored at both ends:
  // it matches "Abc (live)" but not "Abc (live) 2". To find a word anywhere once a star is used,
  // it needs a star on both sides.
  ColumnTest(int key, const QString& text) : m_key(key), m_field(TextField(key)), m_test(text) {
    if (text.contains(QLatin1Char('*'))) {
      QStringList parts = text.split(QLatin1Char('*'));
      for (QString& part : parts) part = QRegularExpression::escape(part);
      // Without the option for the dot, a line break inside a tag would stop ".*" and the whole
      // text could not match.
      m_pattern = QRegularExpression(QRegularExpression::anchoredPattern(parts.join(QStringLiteral(".*"))),
                                     QRegularExpression::CaseInsensitiveOption |
                                         QRegularExpression::DotMatchesEverythingOption);
      m_pattern.optimize();
      m_wildcard = true;
    } else {
      m_text = text;
    }
  }
  bool Matches(const TkvTrack& track) const {
    // The short way is for plain texts on the columns that TextField names. A pattern, or a column
    // for which TextField answered txCount, is tested on the text from ValueText.
    if (!m_wildcard && m_field != TkvTrack::txCount) {
      // The bytes first, with no text made per track; a text beyond ASCII
      // that the bytes did not match still gets Qt's full case folding.
      const QByteArrayView utf8 = track.Utf8(m_field);
      if (m_test.Contains(utf8)) return true;
      if (!m_test.Ascii() || IsAsciiBytes(utf8)) return false;
    }
    const QString value = ValueText(track);
    return m_wildcard ? m_pattern.match(value).hasMatch() : value.contains(m_text, Qt::CaseInsensitive);
  }

 private:
  // txCount serves as "none" here, so a new key needs a case only if its text can be had as UTF-8
  // from the track.
  static TkvTrack::TextField TextField(int key) {
    switch (key) {
      case fkFileName: return TkvTrack::txFileName;
      case fkArtist: return TkvTrack::txArtist;
      case fkTitle: return TkvTrack::txTitle;
      case fkAlbum: return TkvTrack::txAlbum;
      default: return TkvTrack::txCount;
    }
  }
  static bool IsAsciiBytes(QByteArrayView utf8) {
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return uchar(c) < 0x80; });
  }
  // The duration is tested as FormatMinutes writes it and the state as StateText words it, so a
  // filter on these columns is compared with that wording and not with a raw number.
  QString ValueText(const TkvTrack& track) const {
    switch (m_key) {
      case fkDuration: return FormatMinutes(track.Duration());
      case fkState: return track.StateText();
      case fkFileName: return track.FileName();
      case fkArtist: return track.Artist();
      case fkTitle: return track.Title();
      case fkAlbum: return track.Album();
      default: return track.Value(m_key).toString();
    }
  }

  int m_key;
  TkvTrack::TextField m_field;
  TkvTextTest m_test;
  QString m_text;
  QRegularExpression m_pattern;
  bool m_wildcard = false;
};

QColor LookColor(TColor color) { return ToQColor(color); }

// The four indicator images: playing, focused and selected, focused, hover.
void DrawIndicator(QPainter* painter, const QRect& rect, int image) {
  // The strip is filled in every case, so a number outside 0 to 3, such as the -1 that paint
  // passes for a row with nothing to mark, leaves it plain. save and restore keep the pen, brush
  // and antialiasing set here away from the cells painted next.
  painter->save();
  painter->fillRect(rect, IndicatorColor);
  painter->setRenderHint(QPainter::Antialiasing, true);
  const QPointF c = QRectF(rect).center();
  QPainterPath path;
  switch (image) {
    case 0:  // a play triangle
      path.moveTo(c.x() - 3, c.y() - 5);
      path.lineTo(c.x() + 4, c.y());
      path.lineTo(c.x() - 3, c.y() + 5);
      path.closeSubpath();
      painter->fillPath(path, Qt::white);
      painter->setPen(QPen(Qt::black, 1));
      painter->drawPath(path);
      break;
    case 1:  // a solid arrow head
      path.moveTo(c.x() - 2, c.y() - 4);
      path.lineTo(c.x() + 2, c.y());
      path.lineTo(c.x() - 2, c.y() + 4);
      path.closeSubpath();
      painter->fillPath(path, Qt::black);
      break;
    case 2:  // an open arrow head
      path.moveTo(c.x() - 2, c.y() - 4);
      path.lineTo(c.x() + 2, c.y());
      path.lineTo(c.x() - 2, c.y() + 4);
      painter->setPen(QPen(Qt::black, 1.5));
      painter->drawPath(path);
      break;
    case 3:  // a dot
      painter->setBrush(Qt::white);
      painter->setPen(QPen(Qt::black, 1));
      painter->drawEllipse(c, 2.5, 2.5);
      break;
    default: break;
  }
  painter->restore();
}

// Returns the logical number of the leftmost column still shown, since columns can be moved and
// hidden. With the visual order 2, 0, 1 and column 2 hidden the answer is 0. With all columns
// hidden it is -1, which no cell's column equals.
int FirstVisualColumn(const QHeaderView* header) {
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (!header->isSectionHidden(logical)) return logical;
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TkvGroupRowsModel

TkvGroupRowsModel::TkvGroupRowsModel(QObject* parent) : QAbstractProxyModel(parent) {}

TkvGroupRowsModel::~TkvGroupRowsModel() {
  for (const auto& c : m_connections) disconnect(c);
}

// Takes a TkvSortFilterProxy only: for another model the cast gives null and this model has no
// rows. The old connections are cut and the new layout is computed inside one reset, so a view
// does not meet rows of one source with the layout of another. The connections are kept as handles
// so that this method and the destructor can cut just these.
void TkvGroupRowsModel::setSourceModel(QAbstractItemModel* source) {
  auto* proxy = qobject_cast<TkvSortFilterProxy*>(source);
  beginResetModel();
  for (const auto& c : m_connections) disconnect(c);
  m_connections.clear();
  m_proxy = proxy;
  m_trackFlags.clear();
  QAbstractProxyModel::setSourceModel(proxy);
  if (proxy) {
    m_connections = {
        connect(proxy, &QAbstractItemModel::dataChanged, this, &TkvGroupRowsModel::SourceDataChanged),
        connect(proxy, &QAbstractItemModel::modelAboutToBeReset, this, &TkvGroupRowsModel::SourceAboutToBeReset),
        connect(proxy, &QAbstractItemModel::modelReset, this, &TkvGroupRowsModel::SourceReset),
        connect(proxy, &QAbstractItemModel::layoutAboutToBeChanged, this,
                &TkvGroupRowsModel::SourceLayoutAboutToBeChanged),
        connect(proxy, &QAbstractItemModel::layoutChanged, this, &TkvGroupRowsModel::SourceLayoutChanged),
        connect(proxy, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged),
        // The proxy announces structure as resets and layout changes; any
        // other announcement is taken as a reset.
        connect(proxy, &QAbstractItemModel::rowsAboutToBeInserted, this, &TkvGroupRowsModel::SourceAboutToBeReset),
        connect(proxy, &QAbstractItemModel::rowsInserted, this, &TkvGroupRowsModel::SourceReset),
        connect(proxy, &QAbstractItemModel::rowsAboutToBeRemoved, this, &TkvGroupRowsModel::SourceAboutToBeReset),
        connect(proxy, &QAbstractItemModel::rowsRemoved, this, &TkvGroupRowsModel::SourceReset),
        connect(proxy, &QAbstractItemModel::columnsAboutToBeInserted, this, &TkvGroupRowsModel::SourceAboutToBeReset),
        connect(proxy, &QAbstractItemModel::columnsInserted, this, &TkvGroupRowsModel::SourceReset),
        connect(proxy, &QAbstractItemModel::columnsAboutToBeRemoved, this, &TkvGroupRowsModel::SourceAboutToBeReset),
        connect(proxy, &QAbstractItemModel::columnsRemoved, this, &TkvGroupRowsModel::SourceReset),
    };
  }
  m_layout = Compute();
  endResetModel();
}

// Regrouping runs as a layout change and not as a reset, so the current and the selected tracks
// survive it. The order matters: the first call notes the group paths under the old keys, the
// second computes the layout with the new ones. During a reset both calls return at once, and the
// layout computed at its end takes up the new keys.
void TkvGroupRowsModel::SetGroupKeys(std::vector<int> keys) {
  if (keys == m_groupKeys) return;
  SourceLayoutAboutToBeChanged();
  m_groupKeys = std::move(keys);
  SourceLayoutChanged();
}

// Builds the whole group tree from m_groupKeys and the rows the proxy shows now. Rows holds proxy
// rows in group order, PosOf is its inverse, and a group covers the positions First to First +
// Count - 1 of Rows. Groups are stored level by level with the children of one parent side by
// side; GroupOf, index and LeafGroupAt rely on this. Without keys or a source the layout returned
// is empty.
TkvGroupRowsModel::Layout TkvGroupRowsModel::Compute() const {
  Layout layout;
  if (m_groupKeys.empty() || !m_proxy || !m_proxy->Source()) return layout;
  TkvDataSource* source = m_proxy->Source();
  const int n = m_proxy->rowCount();
  std::vector<int> sourceRows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) sourceRows[size_t(i)] = m_proxy->SourceRowAt(i);

  // Groups follow the direction the proxy sorts their key in.
  std::vector<TkvSortKey> keys;
  // A key that is not among the proxy's sort keys groups in ascending order.
  for (int key : m_groupKeys) {
    Qt::SortOrder order = Qt::AscendingOrder;
    for (const TkvSortKey& sortKey : m_proxy->SortKeys())
      if (sortKey.Key == key) order = sortKey.Order;
    keys.push_back({key, order});
  }
  const std::vector<int> sorted = source->SortedOrder(keys, sourceRows);

  // SortedOrder answers in source rows while the layout needs proxy rows, so the mapping is turned
  // round here. If the proxy rows 0, 1, 2 show the source rows 5, 2, 7 and the sorted order is 7,
  // 5, 2, then Rows becomes 2, 0, 1 and PosOf becomes 1, 2, 0.
  std::vector<int> proxyOfSource(size_t(source->rowCount()), -1);
  for (int i = 0; i < n; ++i)
    if (sourceRows[size_t(i)] >= 0 && size_t(sourceRows[size_t(i)]) < proxyOfSource.size())
      proxyOfSource[size_t(sourceRows[size_t(i)])] = i;
  layout.Rows.reserve(sorted.size());
  for (int sourceRow : sorted) {
    const int proxyRow = sourceRow >= 0 && size_t(sourceRow) < proxyOfSource.size() ? proxyOfSource[size_t(sourceRow)] : -1;
    if (proxyRow >= 0) layout.Rows.push_back(proxyRow);
  }
  layout.PosOf.assign(size_t(n), -1);
  for (size_t pos = 0; pos < layout.Rows.size(); ++pos) layout.PosOf[size_t(layout.Rows[pos])] = int(pos);

  // Taken before the track pointers are gathered and held until the return, because same and text
  // read through these pointers for every group.
  TkvListLocker lock;
  std::vector<TkvTrack*> tracks(layout.Rows.size());
  for (size_t pos = 0; pos < layout.Rows.size(); ++pos)
    tracks[pos] = m_proxy->RowTrack(layout.Rows[pos]);
  // A row without a track counts as equal, so it joins the group it stands in and does not open
  // one of its own. The values are compared by the data source's Compare, not by the texts shown.
  auto same = [&tracks](int a, int b, int key) {
    const TkvTrack* ta = tracks[size_t(a)];
    const TkvTrack* tb = tracks[size_t(b)];
    return !ta || !tb || TkvDataSource::Compare(*ta, *tb, key) == 0;
  };
  auto text = [&tracks](int pos, int key) {
    const TkvTrack* track = tracks[size_t(pos)];
    if (!track) return QString();
    return key == fkDuration ? FormatMinutes(track->Duration()) : track->Value(key).toString();
  };
  // Splits a range of rows into groups by one key, appended as siblings.
  auto split = [&](int first, int count, int parent, int level) {
    // The loop goes one position past the end, so the last group is closed by the same code as the
    // others. Each row is compared with the first row of its group; where it differs, the group
    // from start to pos - 1 is written and the next begins at pos. For the values A, A, B from
    // position 0, one group is written at pos 2 (First 0, Count 2) and one at pos 3 (First 2,
    // Count 1).
    const int key = m_groupKeys[size_t(level)];
    int start = first;
    int row = 0;
    for (int pos = first; pos <= first + count; ++pos) {
      if (pos < first + count && (pos == start || same(start, pos, key))) continue;
      Group g;
      g.Parent = parent;
      g.Level = level;
      g.RowInParent = row++;
      g.First = start;
      g.Count = pos - start;
      g.Text = text(start, key);
      layout.Groups.push_back(std::move(g));
      start = pos;
    }
    return row;
  };
  // A level is split only when the one above it is complete. Rows with the values A/x, A/x, A/y,
  // B/z under two keys give the groups 0 = A, 1 = B, 2 = A/x, 3 = A/y and 4 = B/z. TopCount is
  // then 2, A has FirstChild 2 and ChildCount 2, B has FirstChild 4 and ChildCount 1, and
  // LeafStart ends as 2.
  layout.TopCount = split(0, int(layout.Rows.size()), -1, 0);
  int levelStart = 0;
  int levelEnd = int(layout.Groups.size());
  for (int level = 1; level < int(m_groupKeys.size()); ++level) {
    for (int g = levelStart; g < levelEnd; ++g) {
      const int first = int(layout.Groups.size());
      const int children = split(layout.Groups[size_t(g)].First, layout.Groups[size_t(g)].Count, g, level);
      // split appends to Groups and may move its storage, so the parent is looked up again by
      // number. A reference taken before the call would dangle.
      layout.Groups[size_t(g)].FirstChild = first;
      layout.Groups[size_t(g)].ChildCount = children;
    }
    levelStart = levelEnd;
    levelEnd = int(layout.Groups.size());
  }
  // From here to the end of Groups lie the groups of the deepest level, in rising order of First,
  // which the binary search in LeafGroupAt needs.
  layout.LeafStart = levelStart;
  return layout;
}

bool TkvGroupRowsModel::IsGroupRow(const QModelIndex& index) const { return GroupOf(index) >= 0; }

// Turns an index into a group number, or -1 for a track row. The internal id is 0 at the top level
// and otherwise the parent's group number plus 1. Top groups come first in Groups, so there the
// row is the number; further down the row counts from the parent's FirstChild. If group 0 has
// FirstChild 2, an index with id 1 and row 1 is group 3. A parent without child groups holds
// tracks.
int TkvGroupRowsModel::GroupOf(const QModelIndex& index) const {
  if (!index.isValid() || !Grouped() || index.model() != this) return -1;
  const quintptr id = index.internalId();
  if (id == 0) return index.row() < m_layout.TopCount ? index.row() : -1;
  const Group& parent = m_layout.Groups[id - 1];
  return parent.FirstChild >= 0 ? parent.FirstChild + index.row() : -1;
}

// Finds the last group of the deepest level whose First is not above position. With leaf groups 2,
// 3 and 4 starting at 0, 2 and 3, position 2 makes the search stop at group 4, the first one that
// starts later, and one step back gives 3. The end of the group is not checked, so position must
// be one that Rows has.
int TkvGroupRowsModel::LeafGroupAt(int position) const {
  const auto begin = m_layout.Groups.begin() + m_layout.LeafStart;
  auto it = std::upper_bound(begin, m_layout.Groups.end(), position,
                             [](int pos, const Group& g) { return pos < g.First; });
  if (it == begin) return -1;
  return int(it - m_layout.Groups.begin()) - 1;
}

// Parent is -1 for a top group, which makes the id 0, the mark of the top level.
QModelIndex TkvGroupRowsModel::GroupIndex(int group, int column) const {
  if (group < 0 || size_t(group) >= m_layout.Groups.size()) return QModelIndex();
  const Group& g = m_layout.Groups[size_t(group)];
  return createIndex(g.RowInParent, column, quintptr(g.Parent + 1));
}

// Gives a caption such as "Album: Live (3 Tracks)". The number counts the tracks at every depth
// below the group, not its child groups. A key that has no column in this view takes the data
// source's default caption.
QString TkvGroupRowsModel::GroupText(int group) const {
  const Group& g = m_layout.Groups[size_t(group)];
  const int key = m_groupKeys[size_t(g.Level)];
  QString caption;
  if (m_proxy && m_proxy->Source()) {
    const int column = m_proxy->Source()->ColumnOf(key);
    caption = column >= 0 ? m_proxy->Source()->headerData(column, Qt::Horizontal).toString()
                          : TkvDataSource::DefaultCaption(key);
  }
  return QStringLiteral("%1: %2 (%3 Tracks)").arg(caption, g.Text).arg(g.Count);
}

// Group numbers change with every new layout, so a group that must be found again later is named
// by its texts from the outermost level down, joined by the control character 0x1F.
QString TkvGroupRowsModel::GroupPath(const QModelIndex& index) const {
  QStringList parts;
  for (int g = GroupOf(index); g >= 0; g = m_layout.Groups[size_t(g)].Parent)
    parts.prepend(m_layout.Groups[size_t(g)].Text);
  return parts.join(QChar(0x1F));
}

// Goes down one level for each part and looks only among the children of the group found before
// it. The first part without a match ends the search with an invalid index, for instance when the
// last track of that group has gone.
QModelIndex TkvGroupRowsModel::GroupByPath(const QString& path) const {
  if (!Grouped() || path.isNull()) return QModelIndex();
  const QStringList parts = path.split(QChar(0x1F));
  int first = 0;
  int count = m_layout.TopCount;
  int found = -1;
  for (const QString& part : parts) {
    found = -1;
    for (int g = first; g < first + count; ++g) {
      if (m_layout.Groups[size_t(g)].Text == part) {
        found = g;
        break;
      }
    }
    if (found < 0) return QModelIndex();
    first = m_layout.Groups[size_t(found)].FirstChild;
    count = m_layout.Groups[size_t(found)].ChildCount;
  }
  return GroupIndex(found);
}

// A group stands for all tracks below it: First and Count span its child groups as well, so there
// is no need to descend. A track row adds just its own proxy row. What out already holds is kept,
// so callers can gather several rows in one vector.
void TkvGroupRowsModel::AppendProxyRows(const QModelIndex& index, std::vector<int>& out) const {
  if (!index.isValid()) return;
  const int group = GroupOf(index);
  if (group >= 0) {
    const Group& g = m_layout.Groups[size_t(group)];
    for (int pos = g.First; pos < g.First + g.Count; ++pos) out.push_back(m_layout.Rows[size_t(pos)]);
    return;
  }
  const QModelIndex proxyIndex = mapToSource(index);
  if (proxyIndex.isValid()) out.push_back(proxyIndex.row());
}

// Counts tracks, those in closed groups included, and leaves group rows out. ShownProxyRow takes
// the numbers 0 to ShownCount() - 1 in group order.
int TkvGroupRowsModel::ShownCount() const {
  if (Grouped()) return int(m_layout.Rows.size());
  return m_proxy ? m_proxy->rowCount() : 0;
}

int TkvGroupRowsModel::ShownProxyRow(int i) const {
  if (i < 0 || i >= ShownCount()) return -1;
  return Grouped() ? m_layout.Rows[size_t(i)] : i;
}

QModelIndex TkvGroupRowsModel::IndexOfProxyRow(int proxyRow, int column) const {
  if (!m_proxy || proxyRow < 0) return QModelIndex();
  return mapFromSource(m_proxy->index(proxyRow, column));
}

// Children hang from column 0 only, as Qt's tree views expect, so a parent index in another column
// has none. The id stored in a child is a number and not a pointer into the layout, which is
// replaced as a whole when the rows change.
QModelIndex TkvGroupRowsModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= columnCount()) return QModelIndex();
  if (!Grouped()) {
    if (parent.isValid() || row >= (m_proxy ? m_proxy->rowCount() : 0)) return QModelIndex();
    return createIndex(row, column, quintptr(0));
  }
  if (!parent.isValid()) return row < m_layout.TopCount ? createIndex(row, column, quintptr(0)) : QModelIndex();
  if (parent.column() != 0) return QModelIndex();
  const int group = GroupOf(parent);
  if (group < 0) return QModelIndex();
  const Group& g = m_layout.Groups[size_t(group)];
  // Below a group lie either child groups or tracks, never both; FirstChild tells which of the two
  // counts applies. rowCount must use the same rule.
  const int rows = g.FirstChild >= 0 ? g.ChildCount : g.Count;
  return row < rows ? createIndex(row, column, quintptr(group + 1)) : QModelIndex();
}

QModelIndex TkvGroupRowsModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || !Grouped() || child.internalId() == 0) return QModelIndex();
  return GroupIndex(int(child.internalId()) - 1);
}

int TkvGroupRowsModel::rowCount(const QModelIndex& parent) const {
  if (!Grouped()) return parent.isValid() || !m_proxy ? 0 : m_proxy->rowCount();
  if (!parent.isValid()) return m_layout.TopCount;
  if (parent.column() != 0) return 0;
  const int group = GroupOf(parent);
  if (group < 0) return 0;
  const Group& g = m_layout.Groups[size_t(group)];
  return g.FirstChild >= 0 ? g.ChildCount : g.Count;
}

int TkvGroupRowsModel::columnCount(const QModelIndex&) const { return m_proxy ? m_proxy->columnCount() : 0; }

// The base class would ask the source model about the mapped index. A group row maps to nothing
// there, so the children are counted by this model.
bool TkvGroupRowsModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

// Group rows have no counterpart in the proxy and give an invalid index: at the top they are known
// by id 0, further down by a parent that has child groups. A track's position is the First of its
// group plus its row, and Rows turns this into the proxy row. With First 2 and row 1 the answer is
// the proxy row in Rows[3].
QModelIndex TkvGroupRowsModel::mapToSource(const QModelIndex& proxyIndex) const {
  if (!m_proxy || !proxyIndex.isValid() || proxyIndex.model() != this) return QModelIndex();
  if (!Grouped()) return m_proxy->index(proxyIndex.row(), proxyIndex.column());
  const quintptr id = proxyIndex.internalId();
  if (id == 0) return QModelIndex();
  const Group& parent = m_layout.Groups[id - 1];
  if (parent.FirstChild >= 0) return QModelIndex();
  const int pos = parent.First + proxyIndex.row();
  return m_proxy->index(m_layout.Rows[size_t(pos)], proxyIndex.column());
}

// The way back from mapToSource: PosOf gives the position, LeafGroupAt the group it falls in, and
// the distance from that group's First is the row. Position 2 in group 3 with First 2 becomes row
// 0 with id 4. A proxy row that the layout does not hold gives an invalid index.
QModelIndex TkvGroupRowsModel::mapFromSource(const QModelIndex& sourceIndex) const {
  if (!m_proxy || !sourceIndex.isValid() || sourceIndex.model() != m_proxy) return QModelIndex();
  if (!Grouped()) return index(sourceIndex.row(), sourceIndex.column());
  const int row = sourceIndex.row();
  if (row < 0 || size_t(row) >= m_layout.PosOf.size()) return QModelIndex();
  const int pos = m_layout.PosOf[size_t(row)];
  const int leaf = pos < 0 ? -1 : LeafGroupAt(pos);
  if (leaf < 0) return QModelIndex();
  return createIndex(pos - m_layout.Groups[size_t(leaf)].First, sourceIndex.column(), quintptr(leaf + 1));
}

QModelIndex TkvGroupRowsModel::sibling(int row, int column, const QModelIndex& idx) const {
  return idx.isValid() ? index(row, column, parent(idx)) : QModelIndex();
}

// Group rows answer from the layout alone, and roles they do not know stay empty. GroupRowRole is
// answered here for both kinds of row, since the view and its key and mouse handlers use it to
// tell them apart.
QVariant TkvGroupRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return QVariant();
  const int group = GroupOf(index);
  if (group >= 0) {
    switch (role) {
      case Qt::DisplayRole:
      case Qt::ToolTipRole:
      case Qt::AccessibleTextRole: return GroupText(group);
      case GroupRowRole: return true;
      case GroupCountRole: return m_layout.Groups[size_t(group)].Count;
      case GroupLevelRole: return m_layout.Groups[size_t(group)].Level;
      default: return QVariant();
    }
  }
  if (role == GroupRowRole) return false;
  // The cell's hint is its whole text, which the cell may cut short.
  return mapToSource(index).data(role == Qt::ToolTipRole ? int(Qt::DisplayRole) : role);
}

QVariant TkvGroupRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  return m_proxy ? m_proxy->headerData(section, orientation, role) : QVariant();
}

Qt::ItemFlags TkvGroupRowsModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  if (IsGroupRow(index)) return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  // The view asks this of every row it lays out: a track row's flags depend
  // on its column only, so they are worked out once per column.
  if (m_trackFlags.empty()) {
    TkvDataSource* source = m_proxy ? m_proxy->Source() : nullptr;
    if (!source) return Qt::NoItemFlags;
    for (int column = 0; column < source->columnCount(); ++column) {
      // ItemNeverHasChildren spares the tree view from asking each track row for its children.
      Qt::ItemFlags result =
          Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
      // A column can be edited when its key allows it and the form has not marked it read-only.
      // m_readOnly holds column numbers, not keys.
      if (TkvDataSource::Editable(source->KeyOf(column)) &&
          std::find(m_readOnly.begin(), m_readOnly.end(), column) == m_readOnly.end())
        result |= Qt::ItemIsEditable;
      m_trackFlags.push_back(result);
    }
  }
  // The flags kept here last until the next reset or new source, so a change to what is editable
  // needs one of these to take effect. Columns beyond them get no flags.
  return size_t(index.column()) < m_trackFlags.size() ? m_trackFlags[size_t(index.column())] : Qt::NoItemFlags;
}

// The proxy announces the change back through SourceDataChanged. If the column is one that is
// grouped by, the rows are regrouped before this returns, so the caller must not go on using index
// for the same track.
bool TkvGroupRowsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!m_proxy || IsGroupRow(index) || !(flags(index) & Qt::ItemIsEditable)) return false;
  const QModelIndex target = mapToSource(index);
  return target.isValid() && m_proxy->setData(target, value, role);
}

// Nothing is sorted here: the proxy sorts, and its layout change brings the new order back to this
// model.
void TkvGroupRowsModel::sort(int column, Qt::SortOrder order) {
  if (m_proxy) m_proxy->sort(column, order);
}

void TkvGroupRowsModel::SourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                          const QList<int>& roles) {
  // While a reset or a layout change is under way the whole layout is computed at its end, so
  // single changes can be dropped.
  if (m_resetting || m_inLayout || !topLeft.isValid() || !bottomRight.isValid()) return;
  if (!Grouped()) {
    Q_EMIT dataChanged(index(topLeft.row(), topLeft.column()), index(bottomRight.row(), bottomRight.column()), roles);
    return;
  }
  // A changed group value moves the row to another group.
  if (TkvDataSource* source = m_proxy->Source()) {
    // One changed column that is grouped by is enough to compute all groups anew. The layout
    // change makes the views read their rows again, so no dataChanged is sent as well.
    for (int column = topLeft.column(); column <= bottomRight.column(); ++column) {
      if (std::find(m_groupKeys.begin(), m_groupKeys.end(), source->KeyOf(column)) != m_groupKeys.end()) {
        SourceLayoutAboutToBeChanged();
        SourceLayoutChanged();
        return;
      }
    }
  }
  const int first = topLeft.row();
  const int last = bottomRight.row();
  // last - first is one less than the number of rows, so up to 257 rows are announced one by one,
  // since neighbours in the proxy can lie in different groups. From 258 rows on, one signal for
  // each leaf group covers all its tracks, changed or not.
  if (last - first > 256) {
    // Whole groups at once rather than row by row.
    for (size_t g = size_t(m_layout.LeafStart); g < m_layout.Groups.size(); ++g) {
      const Group& group = m_layout.Groups[g];
      if (group.Count > 0)
        Q_EMIT dataChanged(createIndex(0, topLeft.column(), quintptr(g + 1)),
                           createIndex(group.Count - 1, bottomRight.column(), quintptr(g + 1)), roles);
    }
    return;
  }
  for (int row = first; row <= last; ++row) {
    const QModelIndex left = mapFromSource(m_proxy->index(row, topLeft.column()));
    if (left.isValid()) Q_EMIT dataChanged(left, left.siblingAtColumn(bottomRight.column()), roles);
  }
}

void TkvGroupRowsModel::SourceAboutToBeReset() {
  // Rows and columns that come or go end up here as well. The flag keeps repeated announcements to
  // a single beginResetModel, which SourceReset closes.
  if (m_resetting) return;
  m_resetting = true;
  beginResetModel();
}

void TkvGroupRowsModel::SourceReset() {
  // A reset that was not announced is begun here, so beginResetModel and endResetModel stay
  // paired.
  if (!m_resetting) beginResetModel();
  m_trackFlags.clear();
  m_layout = Compute();
  // Cleared before endResetModel, so that whatever answers modelReset finds a model that takes
  // changes again.
  m_resetting = false;
  endResetModel();
}

// Notes what each persistent index points to while the old layout still stands. Tracks are noted
// as persistent indexes of the proxy, which keep up with its sorting and filtering; group rows
// have no row there and are noted by their path. The three lists run in parallel, so each entry
// also adds a blank to the list it does not use.
void TkvGroupRowsModel::SourceLayoutAboutToBeChanged() {
  if (m_resetting || m_inLayout) return;
  m_inLayout = true;
  // Sent before the persistent indexes are listed, because views and selection models create more
  // of them in answer to this signal.
  Q_EMIT layoutAboutToBeChanged();
  m_layoutOwn = persistentIndexList();
  m_layoutRows.clear();
  m_layoutPaths.clear();
  for (const QModelIndex& own : m_layoutOwn) {
    if (IsGroupRow(own)) {
      m_layoutRows.append(QPersistentModelIndex());
      m_layoutPaths.append(GroupPath(own));
    } else {
      m_layoutRows.append(QPersistentModelIndex(mapToSource(own)));
      m_layoutPaths.append(QString());
    }
  }
}

// Computes the new layout and leads every noted index to its new place. A track that the filter
// now hides, or a group that is gone, gets an invalid index and so drops out of the selection.
void TkvGroupRowsModel::SourceLayoutChanged() {
  if (m_resetting) return;
  if (!m_inLayout) {
    // A layout change nobody announced: start it now.
    SourceLayoutAboutToBeChanged();
  }
  m_layout = Compute();
  QModelIndexList now;
  now.reserve(m_layoutOwn.size());
  for (qsizetype i = 0; i < m_layoutOwn.size(); ++i) {
    const int column = m_layoutOwn[i].column();
    if (!m_layoutPaths[i].isNull()) {
      const QModelIndex group = GroupByPath(m_layoutPaths[i]);
      now.append(group.isValid() ? group.siblingAtColumn(column) : QModelIndex());
    } else {
      const QPersistentModelIndex& row = m_layoutRows[i];
      now.append(row.isValid() ? mapFromSource(m_proxy->index(row.row(), column)) : QModelIndex());
    }
  }
  // Must come before layoutChanged goes out, as the views read their persistent indexes again at
  // that signal.
  changePersistentIndexList(m_layoutOwn, now);
  m_layoutOwn.clear();
  m_layoutRows.clear();
  m_layoutPaths.clear();
  m_inLayout = false;
  Q_EMIT layoutChanged();
}

// ---------------------------------------------------------------------------
// TkvGridDelegate

TkvGridDelegate::TkvGridDelegate(TkvBaseDataForm* form) : QStyledItemDelegate(form), m_form(form) {}

// Long texts are cut with an ellipsis and not wrapped, because a row has no room for a second
// line.
void TkvGridDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->textElideMode = Qt::ElideRight;
  option->features &= ~QStyleOptionViewItem::WrapText;
}

// In the first visible column the text area starts after the indicator strip: a cell 100 wide at x
// 0 leaves 18 to 99 for the text. A track's text goes through PaintText, and where that declines,
// the style draws it with the same colour and slant. A row without a track is left to the style.
void TkvGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  const QHeaderView* header = m_form->Grid()->header();
  const bool first = index.column() == FirstVisualColumn(header);
  QRect indicator;
  if (first) {
    indicator = QRect(opt.rect.left(), opt.rect.top(), IndicatorWidth, opt.rect.height());
    opt.rect.setLeft(opt.rect.left() + IndicatorWidth);
  }
  TkvTrack* track = TrackAt(m_form->Grid(), index);
  bool drawn = false;
  if (track) {
    bool italic = false;
    // The file name is made into a text only while a file plays.
    const QColor color = m_form->TextColor(
        track->Flags(), m_form->PlayingFileName().isEmpty() ? QString() : track->FileName(), &italic);
    // The selection keeps the state colour readable on a light band.
    if (opt.state & QStyle::State_Selected) {
      painter->fillRect(opt.rect, opt.palette.color(QPalette::Highlight).lighter(170));
      // With this bit gone, the style neither lays its own highlight over the band nor takes the
      // text colour meant for selected cells.
      opt.state &= ~QStyle::State_Selected;
    }
    drawn = PaintText(painter, opt, index, color, italic);
    if (!drawn) {
      // initStyleOption fills the option from the model, font and palette included, so the colour
      // and the slant must be set after it.
      initStyleOption(&opt, index);
      opt.palette = CellPalette(opt.palette, color);
      opt.font.setItalic(italic);
    }
  } else {
    initStyleOption(&opt, index);
  }
  if (!drawn) {
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }
  if (first) {
    int image = -1;
    // The images have a rank: the playing track comes before the current row, and that before the
    // row under the mouse. Rows are compared together with their parents, because row numbers
    // start again at 0 in each group.
    const QModelIndex current = m_form->Grid()->currentIndex();
    const bool isCurrent = current.isValid() && current.row() == index.row() && current.parent() == index.parent();
    if (track && !m_form->PlayingFileName().isEmpty() && track->FileName() == m_form->PlayingFileName()) {
      image = 0;
    } else if (isCurrent) {
      image = m_form->Grid()->selectionModel()->isRowSelected(index.row(), index.parent()) ? 1 : 2;
    } else {
      const QModelIndex hover = m_form->Grid()->HoverIndex();
      if (hover.isValid() && hover.row() == index.row() && hover.parent() == index.parent()) image = 3;
    }
    DrawIndicator(painter, indicator, image);
  }
}

// The same text is kept apart for each width and slant, so all three parts go into the hash.
size_t TkvGridDelegate::CellTextHash::operator()(const CellTextKey& key) const {
  return qHash(key.Text) ^ (size_t(key.Width) * 31u) ^ size_t(key.Italic);
}

// A plain track cell is drawn as the style draws it (no background, the
// text inset by the focus margin, elided on the right, centred in the
// height), but with its text laid out once and kept: the style lays out
// every cell's text three times per paint. The data source answers no
// font, colour, alignment or icon roles, so the text is all there is.
bool TkvGridDelegate::PaintText(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                const QColor& color, bool italic) const {
  // Focus frames, open editors, a hover that a style may tint, other
  // alignments and several lines stay with the style.
  if ((option.state & (QStyle::State_HasFocus | QStyle::State_Editing | QStyle::State_MouseOver)) ||
      option.direction != Qt::LeftToRight || option.displayAlignment != (Qt::AlignLeft | Qt::AlignVCenter))
    return false;
  const QString text = displayText(index.data(Qt::DisplayRole), option.locale);
  // An empty text is done by drawing nothing, so the style is not called for it.
  if (text.isEmpty()) return true;
  // displayText has turned line breaks into line separators, so this finds texts of several lines.
  if (text.contains(QChar::LineSeparator)) return false;
  const QWidget* widget = option.widget;
  const QStyle* style = widget ? widget->style() : QApplication::style();
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const QRect textRect = option.rect.adjusted(margin, 0, -margin, 0);
  const CellText& cell = LaidOut(text, textRect.width(), option.font, italic);
  // Only the top of this rectangle is used; it centres the text's height in the cell. A text 14
  // high in a cell 18 high starts 2 pixels below the cell's top.
  const QRect at = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignVCenter, cell.Size, textRect);
  const QPen pen = painter->pen();
  // One pen kept, made anew only when the colour changes.
  if (m_textPen.color() != color) m_textPen.setColor(color);
  painter->setPen(m_textPen);
  const QPointF origin(textRect.x(), at.top());
  for (const QGlyphRun& run : cell.Runs) painter->drawGlyphRun(origin, run);
  // The painter goes on to other cells after this one, so it gets its own pen back.
  painter->setPen(pen);
  return true;
}

// Keeps the finished glyphs by text, width and slant, so a cell painted again costs one lookup.
// The font is not part of the key, which is why a new font empties the map. The reference returned
// lies in the map and holds only until the next call, which may clear it.
const TkvGridDelegate::CellText& TkvGridDelegate::LaidOut(const QString& text, int width, const QFont& font,
                                                           bool italic) const {
  if (font != m_textFont) {
    m_texts.clear();
    m_textFont = font;
  }
  CellTextKey key{text, width, italic};
  if (auto it = m_texts.find(key); it != m_texts.end()) return it->second;
  if (m_texts.size() >= 2048) m_texts.clear();  // a few screens of cells
  QFont cellFont = font;
  cellFont.setItalic(italic);
  auto layOut = [&](const QString& shown) {
    auto layout = std::make_unique<QTextLayout>(shown, cellFont);
    QTextOption textOption(Qt::AlignLeft | Qt::AlignVCenter);
    // Breaks only at separators in the text, so a long text stays on one line and its full width
    // can be measured.
    textOption.setWrapMode(QTextOption::ManualWrap);
    textOption.setTextDirection(Qt::LeftToRight);
    layout->setTextOption(textOption);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    line.setLineWidth(width);
    line.setPosition(QPointF(0, 0));
    layout->endLayout();
    return layout;
  };
  CellText cell;
  std::unique_ptr<QTextLayout> layout = layOut(text);
  cell.Size = layout->boundingRect().size().toSize();
  // Only a text wider than the cell is laid out a second time, in its shortened form. In a cell
  // 100 wide, a text of 80 keeps the first layout and one of 150 is cut and laid out again.
  if (layout->lineCount() > 0 && layout->lineAt(0).naturalTextWidth() > width)
    layout = layOut(QFontMetrics(cellFont).elidedText(text, Qt::ElideRight, width));
  cell.Runs = layout->glyphRuns();
  return m_texts.emplace(std::move(key), std::move(cell)).first->second;
}

// Setting a colour detaches a palette into a copy of its own, so one altered palette is kept for
// each colour. They belong to one base palette, known by its cacheKey, and another base empties
// the list. The reference leads into the vector, so the caller copies it before the next call.
const QPalette& TkvGridDelegate::CellPalette(const QPalette& base, const QColor& color) const {
  if (base.cacheKey() != m_paletteBase) {
    m_palettes.clear();
    m_paletteBase = base.cacheKey();
  }
  for (const auto& [key, palette] : m_palettes)
    if (key == color) return palette;
  if (m_palettes.size() >= 16) m_palettes.clear();  // colours come from a few states only
  QPalette palette = base;
  palette.setColor(QPalette::Text, color);
  // Both text roles get the colour, so it holds whichever of them the style picks.
  palette.setColor(QPalette::HighlightedText, color);
  return m_palettes.emplace_back(color, std::move(palette)).second;
}

// The width stays as the style reckons it, so fitting a column to its contents still works from
// the text.
QSize TkvGridDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setHeight(RowHeight);
  return size;
}

// The column's Editor value picks the widget, and a column beyond the form's list gets the text
// editor. setEditorData and setModelData know the editors only by widget class, and the two combo
// boxes by whether they can be edited, so a new kind must stay distinguishable in this way.
QWidget* TkvGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  Editor kind = edText;
  const size_t column = size_t(index.column());
  if (column < m_form->GridColumns().size()) kind = m_form->GridColumns()[column].Editor;
  switch (kind) {
    case edSpin: {
      auto* spin = new QSpinBox(parent);  // owned by parent, freed by the view
      // 0 stands for "no number": setEditorData shows an empty value as 0, and setModelData writes
      // 0 back as an empty text.
      spin->setRange(0, 9999);
      spin->setFrame(false);
      spin->setAccessibleName(QStringLiteral("Track number"));
      return spin;
    }
    case edRating:
    case edGenre: {
      auto* combo = new QComboBox(parent);  // owned by parent, freed by the view
      combo->setFrame(false);
      const std::vector<TkvLookupRow>& rows = kind == edRating ? PublicData().tblRatings() : PublicData().tblGenres();
      // The genre table comes sorted by name.
      for (const TkvLookupRow& row : rows) combo->addItem(row.Description, row.ID);
      // A genre may be typed freely, while a rating must be one of the table's rows.
      combo->setEditable(kind == edGenre);
      combo->setAccessibleName(kind == edRating ? QStringLiteral("Rating") : QStringLiteral("Genre"));
      return combo;
    }
    case edText: break;
  }
  return QStyledItemDelegate::createEditor(parent, option, index);
}

void TkvGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
    spin->setValue(index.data(Qt::EditRole).toString().toInt());
    return;
  }
  if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    const QVariant value = index.data(Qt::EditRole);
    if (combo->isEditable()) {
      combo->setCurrentText(value.toString());
    } else {
      // The rating is looked up by its ID, not its wording. A value outside the table gives -1,
      // which leaves the box without a choice; setModelData then writes nothing unless the user
      // picks an entry.
      const int found = combo->findData(value.toInt());
      combo->setCurrentIndex(found);
    }
    return;
  }
  QStyledItemDelegate::setEditorData(editor, index);
}

void TkvGridDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  // Track and key are read before anything is written. A new value can move the row to another
  // place or group, after which index may lead to a different track.
  TkvTrack* track = TrackAt(m_form->Grid(), index);
  const int key = m_form->DataSource()->KeyOf(index.column());
  if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
    // Takes in digits that were typed but not yet confirmed; value() could otherwise still be the
    // old number.
    spin->interpretText();
    model->setData(index, spin->value() == 0 ? QString() : QString::number(spin->value()), Qt::EditRole);
  } else if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    if (combo->isEditable())
      model->setData(index, combo->currentText(), Qt::EditRole);
    else if (combo->currentIndex() >= 0)
      model->setData(index, combo->currentData(), Qt::EditRole);
  } else {
    QStyledItemDelegate::setModelData(editor, model, index);
  }
  if (track) m_form->CellEdited(track, key);
}

void TkvGridDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
  // Keeps the editor off the indicator strip, with the same shift that paint gives the text.
  QRect rect = option.rect;
  if (index.column() == FirstVisualColumn(m_form->Grid()->header())) rect.setLeft(rect.left() + IndicatorWidth);
  editor->setGeometry(rect);
}

// ---------------------------------------------------------------------------
// TkvGridView

TkvGridView::TkvGridView(TkvBaseDataForm* form) : QTreeView(form), m_form(form) {
  setObjectName(QStringLiteral("cxGridTableView"));
  // Lets the view measure one row and use its height for all, which fits the fixed height from
  // sizeHint and spares long lists the measuring.
  setUniformRowHeights(true);
  setRootIsDecorated(false);
  setItemsExpandable(true);
  // mouseDoubleClickEvent opens and closes the groups itself.
  setExpandsOnDoubleClick(false);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setTextElideMode(Qt::ElideRight);
  setWordWrap(false);
  setAlternatingRowColors(true);
  // Typed letters search incrementally; F2 or a click on a selected cell edits.
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  // Without tracking, mouse moves arrive only while a button is held, and the hover mark would not
  // follow the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setIndentation(16);
  header()->setSectionsMovable(true);
  header()->setStretchLastSection(false);
  header()->setSortIndicatorShown(true);
  header()->setSectionsClickable(true);
  header()->setContextMenuPolicy(Qt::CustomContextMenu);
}

// A group row is one band across all columns, so the delegate paints none of its cells and no
// indicator strip. Everything is drawn from the row's rectangle and the group roles.
void TkvGridView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (!index.data(TkvGroupRowsModel::GroupRowRole).toBool()) {
    QTreeView::drawRow(painter, option, index);
    return;
  }
  // Group rows are the view's own: one band across the row, not coloured
  // by track state.
  painter->save();
  QRect rect = option.rect;
  rect.setLeft(rect.left() - horizontalOffset());
  const bool office = m_form->m_groupRowStyle != 0;
  const bool selected = selectionModel()->isSelected(index);
  QColor band = office ? QColor(0xDD, 0xE7, 0xF5) : palette().color(QPalette::Button);
  if (selected) band = palette().color(QPalette::Highlight).lighter(160);
  painter->fillRect(option.rect, band);
  if (office) {
    painter->setPen(QColor(0x7F, 0x9D, 0xB9));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
  }
  const int level = index.data(TkvGroupRowsModel::GroupLevelRole).toInt();
  // The arrow moves right by one indentation for each level. With an indentation of 16, a group of
  // level 1 has its mark at 20 to 31 from the row's left edge, and its text starts at 35.
  const int x = option.rect.left() + level * indentation() + 4;
  const QRect mark(x, option.rect.top(), 12, option.rect.height());
  QPainterPath arrow;
  const QPointF c = QRectF(mark).center();
  if (isExpanded(index)) {
    arrow.moveTo(c.x() - 4, c.y() - 2);
    arrow.lineTo(c.x() + 4, c.y() - 2);
    arrow.lineTo(c.x(), c.y() + 3);
  } else {
    arrow.moveTo(c.x() - 2, c.y() - 4);
    arrow.lineTo(c.x() + 3, c.y());
    arrow.lineTo(c.x() - 2, c.y() + 4);
  }
  arrow.closeSubpath();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->fillPath(arrow, palette().color(QPalette::WindowText));
  QFont bold = font();
  bold.setBold(true);
  painter->setFont(bold);
  painter->setPen(palette().color(QPalette::WindowText));
  const QRect textRect(mark.right() + 4, option.rect.top(), option.rect.right() - mark.right() - 8, option.rect.height());
  painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                    fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, textRect.width()));
  // The current index can lie in any column, so it is brought to the column of index before the
  // two are compared.
  if (hasFocus() && index == currentIndex().siblingAtColumn(index.column())) {
    painter->setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
  }
  painter->restore();
}

// Handles the list's own keys and leaves the rest, among them the letters for the search, to
// QTreeView. While a cell is being edited nothing is caught here, so Delete does not remove tracks
// then.
void TkvGridView::keyPressEvent(QKeyEvent* event) {
  const bool editing = state() == QAbstractItemView::EditingState;
  // Keys on the number pad carry a modifier of their own. Without taking it off, Enter and Delete
  // there would not count as pressed alone.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (!editing) {
    if (event->matches(QKeySequence::SelectAll)) {
      selectAll();
      event->accept();
      return;
    }
    if (event->key() == Qt::Key_Delete && (mods == Qt::NoModifier || mods == Qt::ControlModifier)) {
      m_form->DeleteSelection();
      event->accept();
      return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
      const QModelIndex current = currentIndex();
      // On a group Return opens or closes it; on a track it plays the selection, or queues it
      // (mode 1) if the settings say so.
      if (current.isValid() && current.data(TkvGroupRowsModel::GroupRowRole).toBool()) {
        setExpanded(current, !isExpanded(current));
      } else {
        m_form->PlaySelectionWith(AppSettings().DefaultEnterAction() == dacQueue ? 1 : 0);
      }
      event->accept();
      return;
    }
    if (event->key() == Qt::Key_Insert && mods == Qt::NoModifier && m_form->AllowsInsert() && m_form->DataSource()) {
      // The new track gets the focus first, because edit() opens the editor at the current index.
      if (TkvTrack* track = m_form->DataSource()->AppendRecord()) {
        m_form->FocusTrack(track);
        edit(currentIndex());
      }
      event->accept();
      return;
    }
  }
  QTreeView::keyPressEvent(event);
}

void TkvGridView::mouseMoveEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->position().toPoint());
  // The row is remembered by its first column, so moving along one row causes no repaint. The
  // whole viewport is updated, as the mark has to vanish from the old row and appear on the new
  // one.
  if (at.siblingAtColumn(0) != QModelIndex(m_hover)) {
    m_hover = at.siblingAtColumn(0);
    viewport()->update();
  }
  QTreeView::mouseMoveEvent(event);
}

void TkvGridView::leaveEvent(QEvent* event) {
  if (m_hover.isValid()) {
    m_hover = QPersistentModelIndex();
    viewport()->update();
  }
  QTreeView::leaveEvent(event);
}

void TkvGridView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->position().toPoint());
  if (at.isValid() && at.data(TkvGroupRowsModel::GroupRowRole).toBool() && event->button() == Qt::LeftButton &&
      event->modifiers() == Qt::NoModifier) {
    const int level = at.data(TkvGroupRowsModel::GroupLevelRole).toInt();
    // The 20 is made of drawRow's margin of 4, the arrow's 12 and 4 more. A press further right
    // leaves the group as it is.
    const int markRight = visualRect(at).left() + horizontalOffset() + level * indentation() + 20;
    if (event->position().x() < markRight) setExpanded(at, !isExpanded(at));
  }
  // Called after the arrow was hit too, so the click still selects the group row.
  QTreeView::mousePressEvent(event);
}

void TkvGridView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->position().toPoint());
  if (!at.isValid() || event->button() != Qt::LeftButton) {
    QTreeView::mouseDoubleClickEvent(event);
    return;
  }
  if (at.data(TkvGroupRowsModel::GroupRowRole).toBool()) {
    setExpanded(at, !isExpanded(at));
  } else {
    // The row is made current first, since it is the selection that gets played. The base class is
    // not called for a double click on a row, so this does not also open an editor.
    setCurrentIndex(at);
    m_form->PlaySelectionWith(AppSettings().DefaultDblClickAction() == dacQueue ? 1 : 0);
  }
  event->accept();
}

void TkvGridView::focusInEvent(QFocusEvent* event) {
  QTreeView::focusInEvent(event);
  Q_EMIT FocusEntered();
}

void TkvGridView::contextMenuEvent(QContextMenuEvent* event) {
  // The view is announced before the menu shows, so that the shared commands in it look at this
  // view and not at the one active before. popup returns at once; the menu belongs to the form and
  // outlives this call.
  m_form->AnnounceActive();
  if (QMenu* menu = m_form->PopupMenu()) menu->popup(event->globalPos());
  event->accept();
}

void TkvGridView::paintEvent(QPaintEvent* event) {
  QTreeView::paintEvent(event);
  if (model() && model()->rowCount() == 0) {
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(0, 8, 0, 0), Qt::AlignHCenter | Qt::AlignTop, m_form->EmptyText());
  }
}

void TkvGridView::startDrag(Qt::DropActions supportedActions) {
  Q_UNUSED(supportedActions);
  if (m_form->SelectedRowCount() == 0) return;
  auto mime = std::make_unique<QMimeData>();
  // The payload is the address of the form's IkvDataView part, written as a decimal number. The
  // cast matters: RowsDropped compares it with addresses of that same type, and the address of the
  // whole form can differ. The number means something only within this process.
  mime->setData(QString::fromLatin1(TkvBaseDataForm::RowsMimeType),
                QByteArray::number(quintptr(static_cast<IkvDataView*>(m_form))));
  QDrag drag(this);
  drag.setMimeData(mime.release());  // owned by the drag
  // Nothing is removed here after the drag, whatever action comes back: RowsDropped on the
  // receiving form has already moved or copied the tracks.
  drag.exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

void TkvGridView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(QString::fromLatin1(TkvBaseDataForm::RowsMimeType)) && m_form->AcceptsRowDrops()) {
    event->acceptProposedAction();
    return;
  }
  // File drops are the form's.
  event->ignore();
}

void TkvGridView::dragMoveEvent(QDragMoveEvent* event) {
  // The same test as on entering. The base class would judge by the model's flags, which name no
  // drop target, and refuse the rows.
  if (event->mimeData()->hasFormat(QString::fromLatin1(TkvBaseDataForm::RowsMimeType)) && m_form->AcceptsRowDrops()) {
    event->acceptProposedAction();
    return;
  }
  event->ignore();
}

void TkvGridView::dropEvent(QDropEvent* event) {
  const QString format = QString::fromLatin1(TkvBaseDataForm::RowsMimeType);
  if (!event->mimeData()->hasFormat(format) || !m_form->AcceptsRowDrops()) {
    event->ignore();
    return;
  }
  m_form->RowsDropped(event->mimeData()->data(format), indexAt(event->position().toPoint()));
  // Reported as a copy even when rows moved within one list, because the move is already complete
  // and the source has nothing left to do.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

bool TkvGridView::event(QEvent* event) {
  // The grouping is held by the grid as a dynamic property, and this is where a change to it takes
  // effect. The model gets the keys first, then the box above the grid, and only then are the
  // message and the signal sent, so listeners find the new groups in place. Before Initialize
  // there is no model and the event is passed over.
  if (event->type() == QEvent::DynamicPropertyChange &&
      static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == GridGroupKeysProperty) {
    if (m_form->GroupModel()) {
      m_form->GroupModel()->SetGroupKeys(::GroupKeys(this));
      m_form->UpdateGroupBox();
      PostToAll(PM_GRIDGROUPED, ToParam(static_cast<IkvDataView*>(m_form)));
      Q_EMIT m_form->GroupingChanged();
    }
  }
  return QTreeView::event(event);
}

// ---------------------------------------------------------------------------
// TkvBaseDataFormSettings

TkvBaseDataFormSettings::TkvBaseDataFormSettings() : m_columnData(std::make_unique<QBuffer>()) {}

// ---------------------------------------------------------------------------
// TkvBaseDataForm

TkvBaseDataForm::TkvBaseDataForm(QWidget* parent)
    : TkvBaseForm(parent), m_popup(std::make_unique<QMenu>()) {
  m_popup->setObjectName(QStringLiteral("pmuRecords"));
  m_formLayout = new QVBoxLayout(this);  // owned by this form
  m_formLayout->setContentsMargins(0, 0, 0, 0);
  m_formLayout->setSpacing(0);

  m_gridPanel = new QWidget(this);  // owned by this form
  m_gridPanel->setObjectName(QStringLiteral("cxGrid"));
  auto* panelLayout = new QVBoxLayout(m_gridPanel);  // owned by the panel
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panelLayout->setSpacing(0);

  m_groupBox = new QWidget(m_gridPanel);  // owned by the panel
  m_groupBox->setObjectName(QStringLiteral("GroupByBox"));
  m_groupBox->setAccessibleName(QStringLiteral("Group by box"));
  auto* groupLayout = new QHBoxLayout(m_groupBox);  // owned by the box
  groupLayout->setContentsMargins(4, 2, 4, 2);
  m_groupLabel = new QLabel(m_groupBox);  // owned by the box
  m_groupLabel->setObjectName(QStringLiteral("GroupByLabel"));
  auto* ungroup = new QToolButton(m_groupBox);  // owned by the box
  ungroup->setObjectName(QStringLiteral("UngroupButton"));
  ungroup->setText(QStringLiteral("Remove grouping"));
  ungroup->setAccessibleName(QStringLiteral("Remove grouping"));
  ungroup->setToolTip(QStringLiteral("Remove grouping"));
  ungroup->setFocusPolicy(Qt::StrongFocus);
  connect(ungroup, &QToolButton::clicked, this, [this] { SetGroupKeys({}); });
  groupLayout->addWidget(m_groupLabel, 1);
  groupLayout->addWidget(ungroup);
  m_groupBox->hide();
  panelLayout->addWidget(m_groupBox);

  m_filterRow = new QWidget(m_gridPanel);  // owned by the panel
  m_filterRow->setObjectName(QStringLiteral("FilterRow"));
  m_filterRow->setFixedHeight(22);
  panelLayout->addWidget(m_filterRow);

  m_grid = new TkvGridView(this);  // owned by this form
  // The constructor of the view needs the form, while the layout needs the view inside the panel,
  // so the parent is changed afterwards.
  m_grid->setParent(m_gridPanel);
  panelLayout->addWidget(m_grid, 1);
  m_formLayout->addWidget(m_gridPanel, 1);
  m_grid->setItemDelegate(new TkvGridDelegate(this));  // owned by this form
  // Focus given to the form lands in the grid, whose FocusEntered signal then announces this view
  // as the active one.
  setFocusProxy(m_grid);
}

TkvBaseDataForm::~TkvBaseDataForm() {
  // The columns are read from the grid first, while its models are still attached, and then
  // stored. A form whose Initialize did not finish stores nothing, so it does not replace the
  // saved settings.
  if (m_initialized) {
    SaveColumnLayout();
    try {
      SaveProperties(&m_settings, m_settingsKey);
    } catch (const EKivoError& e) {
      // Shown and not passed on, because an exception that leaves a destructor ends the program.
      ShowError(e.Message(), false);
    }
  }
  // Withdraws the active view only if this is the one last announced. Another view may have taken
  // over, and WndProc has cleared the flag then.
  if (m_announcedActive) SendToAll(PM_ACTIVEVIEW, 0);
  PublicData().DetachView(this);
  if (m_source) m_source->SetShownRows(nullptr);
  // The grid outlives this body (a child is freed by the widget base): it
  // must no longer call back, and the models go before the view.
  QObject::disconnect(m_grid->header(), nullptr, this, nullptr);
  QObject::disconnect(m_grid->horizontalScrollBar(), nullptr, this, nullptr);
  QObject::disconnect(m_grid, nullptr, this, nullptr);
  if (m_grid->selectionModel()) QObject::disconnect(m_grid->selectionModel(), nullptr, this, nullptr);
  m_grid->setModel(nullptr);
}

// Runs once; later calls return at once. m_initialized is set near the end, so when something
// throws before that, the destructor does not save a half-made form.
void TkvBaseDataForm::Initialize() {
  if (m_initialized) return;
  m_settingsKey = SettingsKey();
  try {
    LoadProperties(&m_settings, m_settingsKey);
  } catch (const EKivoError& e) {
    ShowError(e.Message(), false);
  }
  SetupColumns();
  // By now BindList must have been called with a list, in SetupColumns or before it.
  if (!m_source) throw EKivoError(QStringLiteral("A list view has no list"));

  std::vector<TkvColumn> columns;
  std::vector<int> readOnly;
  for (size_t i = 0; i < m_columns.size(); ++i) {
    columns.push_back({m_columns[i].Key, m_columns[i].Caption});
    // Both lists are filled in the order of m_columns, so the position in it is also the column
    // number in the models.
    if (m_columns[i].ReadOnly) readOnly.push_back(int(i));
  }
  m_source->SetColumns(std::move(columns));
  m_sortProxy = std::make_unique<TkvSortFilterProxy>();
  m_sortProxy->setSourceModel(m_source.get());
  m_groupModel = std::make_unique<TkvGroupRowsModel>();
  m_groupModel->SetReadOnlyColumns(std::move(readOnly));
  m_groupModel->setSourceModel(m_sortProxy.get());
  // setModel gives the header its sections and the grid a new selection model. Widths, filter
  // edits and the selection's connections therefore have to come after it.
  m_grid->setModel(m_groupModel.get());
  m_source->SetShownRows(this);

  QHeaderView* header = m_grid->header();
  for (size_t i = 0; i < m_columns.size(); ++i) header->resizeSection(int(i), m_columns[i].Width);
  // 18 for the strip plus 8, so 26 pixels: even the narrowest first column shows its indicator.
  header->setMinimumSectionSize(IndicatorWidth + 8);

  // Column filters, one edit per column that has one.
  m_filterEdits.assign(m_columns.size(), nullptr);
  for (size_t i = 0; i < m_columns.size(); ++i) {
    if (!m_columns[i].ColumnFilter) continue;
    auto* edit = new QLineEdit(m_filterRow);  // owned by the filter row
    edit->setObjectName(QStringLiteral("ColumnFilter%1").arg(m_columns[i].Key));
    edit->setAccessibleName(QStringLiteral("Filter %1").arg(m_columns[i].Caption));
    edit->setPlaceholderText(QStringLiteral("Filter"));
    edit->setToolTip(QStringLiteral("Filter %1 (\"*\" matches any text)").arg(m_columns[i].Caption));
    edit->setClearButtonEnabled(true);
    connect(edit, &QLineEdit::textChanged, this, [this] { RefreshFilter(); });
    m_filterEdits[i] = edit;
  }
  // The edits are separate widgets laid over the columns' x positions, not parts of the header.
  // Each change of width, order or scroll position has to place them anew.
  connect(header, &QHeaderView::sectionResized, this, [this] { LayoutFilterRow(); });
  connect(header, &QHeaderView::sectionMoved, this, [this] { LayoutFilterRow(); });
  connect(header, &QHeaderView::geometriesChanged, this, [this] { LayoutFilterRow(); });
  connect(m_grid->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { LayoutFilterRow(); });

  // Sorting: a click sorts by the column alone, Shift+click adds it as the
  // next key, a second click turns the direction.
  m_grid->setSortingEnabled(false);  // which also turns clicks off
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  connect(header, &QHeaderView::sectionClicked, this, [this, header](int section) {
    const int key = m_source->KeyOf(section);
    std::vector<TkvSortKey> keys = m_sortProxy->SortKeys();
    auto it = std::find_if(keys.begin(), keys.end(), [key](const TkvSortKey& k) { return k.Key == key; });
    // With only Artist ascending, a click on Artist makes it descending, and the next click turns
    // it back. With Artist and Album as keys, a click on Artist leaves Artist alone, ascending. A
    // Shift+click on a key already in use turns its direction and keeps its rank.
    if (QApplication::keyboardModifiers() & Qt::ShiftModifier) {
      if (it != keys.end())
        it->Order = it->Order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
      else
        keys.push_back({key, Qt::AscendingOrder});
    } else {
      const Qt::SortOrder order =
          it != keys.end() && keys.size() == 1 && it->Order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
      keys = {{key, order}};
    }
    m_sortProxy->SetSortKeys(keys);
    // The sort is already set by SetSortKeys; the header only has to show it, without signalling a
    // change of its own. It can mark a single column, so it shows the first key.
    const QSignalBlocker block(header);
    header->setSortIndicator(m_source->ColumnOf(keys.front().Key), keys.front().Order);
  });
  connect(header, &QHeaderView::customContextMenuRequested, this, [this, header](const QPoint& pos) {
    // Beside the last column there is no section and the answer is -1; the menu then offers only
    // the list of columns.
    const int section = header->logicalIndexAt(pos);
    QMenu menu;
    // A copy: the actions change it and hand it back as a whole through SetGroupKeys. A new key
    // goes to the end and so becomes the innermost level.
    std::vector<int> groups = GroupKeys();
    if (section >= 0) {
      const int key = m_source->KeyOf(section);
      const bool grouped = std::find(groups.begin(), groups.end(), key) != groups.end();
      if (!grouped) {
        menu.addAction(QStringLiteral("Group by this column"), this, [this, groups, key]() mutable {
          groups.push_back(key);
          SetGroupKeys(groups);
        });
      } else {
        menu.addAction(QStringLiteral("Remove from grouping"), this, [this, groups, key]() mutable {
          groups.erase(std::remove(groups.begin(), groups.end(), key), groups.end());
          SetGroupKeys(groups);
        });
      }
      menu.addAction(QStringLiteral("Hide this column"), this, [header, section] { header->hideSection(section); });
    }
    QMenu* columns = menu.addMenu(QStringLiteral("Columns"));
    for (int s = 0; s < header->count(); ++s) {
      QAction* action = columns->addAction(m_source->headerData(s, Qt::Horizontal).toString());
      action->setCheckable(true);
      action->setChecked(!header->isSectionHidden(s));
      connect(action, &QAction::toggled, this, [header, s](bool on) { header->setSectionHidden(s, !on); });
    }
    // exec returns only when the menu has closed, so the local menu is alive while the user
    // chooses.
    menu.exec(header->mapToGlobal(pos));
  });

  connect(m_grid->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SelectionChanged(); });
  connect(m_grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { m_grid->viewport()->update(); });
  // The selected rows are kept as plain indexes, which a reset or a new order makes stale even
  // when no change of the selection is signalled.
  connect(m_groupModel.get(), &QAbstractItemModel::modelReset, this, [this] { m_selectedRowsValid = false; });
  connect(m_groupModel.get(), &QAbstractItemModel::layoutChanged, this, [this] { m_selectedRowsValid = false; });
  connect(m_grid, &TkvGridView::FocusEntered, this, [this] { AnnounceActive(); });

  // Expanded groups stay expanded when the rows are reloaded.
  auto expanded = std::make_shared<QStringList>();
  // Runs before the new layout is computed, so the paths describe the groups as they were. The
  // list is shared with the handler of modelReset below, which uses it up.
  connect(m_groupModel.get(), &QAbstractItemModel::modelAboutToBeReset, this, [this, expanded] {
    expanded->clear();
    if (!m_groupModel->Grouped()) return;
    std::vector<QModelIndex> stack;
    for (int r = 0; r < m_groupModel->rowCount(); ++r) stack.push_back(m_groupModel->index(r, 0));
    while (!stack.empty()) {
      const QModelIndex at = stack.back();
      stack.pop_back();
      // The walk ends at a closed group, so groups left open inside a closed one are not
      // remembered.
      if (!m_groupModel->IsGroupRow(at) || !m_grid->isExpanded(at)) continue;
      expanded->append(m_groupModel->GroupPath(at));
      for (int r = 0; r < m_groupModel->rowCount(at); ++r) stack.push_back(m_groupModel->index(r, 0, at));
    }
  });
  // setModel connected the view to this signal earlier, so the view has already dropped its old
  // rows when the groups are opened again. Groups that no longer exist are passed over.
  connect(m_groupModel.get(), &QAbstractItemModel::modelReset, this, [this, expanded] {
    for (const QString& path : *expanded) {
      const QModelIndex group = m_groupModel->GroupByPath(path);
      if (group.isValid()) m_grid->expand(group);
    }
    expanded->clear();
  });

  FillPopupMenu(*m_popup);
  PublicData().AttachView(this);
  m_initialized = true;
  // Needs the header sections that setModel made, and comes after the default widths so that a
  // stored layout is applied over them.
  RestoreColumnLayout();
  ApplyLook();
  UpdateGroupBox();
  LayoutFilterRow();
}

void TkvBaseDataForm::BindList(TkvTrackList* list) {
  // The first list stays for the form's whole life: a second call, or a null list, changes
  // nothing.
  if (m_source || !list) return;
  m_list = list;
  m_source = std::make_unique<TkvDataSource>(list);
  // A screen reader names the grid after the tracks it lists.
  m_grid->setAccessibleName(list->Caption);
}

void TkvBaseDataForm::AddColumn(const TkvGridColumn& column) { m_columns.push_back(column); }

// Null before Initialize has made the edits, for an unknown key and for a column without a filter.
QLineEdit* TkvBaseDataForm::ColumnFilterEdit(int key) const {
  for (size_t i = 0; i < m_columns.size() && i < m_filterEdits.size(); ++i)
    if (m_columns[i].Key == key) return m_filterEdits[i];
  return nullptr;
}

void TkvBaseDataForm::SetColumnFilter(int key, const QString& text) {
  // Goes through the edit, so a filter set by code takes the same path as a typed one: textChanged
  // calls RefreshFilter. Setting the text already there signals nothing and filters nothing.
  if (QLineEdit* edit = ColumnFilterEdit(key)) edit->setText(text);
}

QString TkvBaseDataForm::ColumnFilter(int key) const {
  QLineEdit* edit = ColumnFilterEdit(key);
  return edit ? edit->text() : QString();
}

void TkvBaseDataForm::SetGroupKeys(const std::vector<int>& keys) { ::SetGroupKeys(m_grid, keys); }

std::vector<int> TkvBaseDataForm::GroupKeys() const { return ::GroupKeys(m_grid); }

// Puts the filter together from what ContributeFilter adds and the texts in the column edits. A
// track must pass every column's test, and then the test that ContributeFilter may have set in
// Extra.
void TkvBaseDataForm::RefreshFilter() {
  if (!m_sortProxy) return;
  TkvRowFilter filter;
  ContributeFilter(filter);
  const bool ownTest = bool(filter.Extra);
  // std::function copies what it holds along with itself. Sharing the tests keeps the patterns
  // from being copied each time the filter is.
  auto tests = std::make_shared<std::vector<ColumnTest>>();
  std::vector<std::pair<int, QString>> texts;
  for (size_t i = 0; i < m_columns.size() && i < m_filterEdits.size(); ++i)
    if (m_filterEdits[i] && !m_filterEdits[i]->text().isEmpty()) {
      tests->emplace_back(m_columns[i].Key, m_filterEdits[i]->text());
      texts.emplace_back(m_columns[i].Key, m_filterEdits[i]->text());
    }
  if (!tests->empty()) {
    std::function<bool(const TkvTrack&)> own = filter.Extra;
    // Typed longer, no column filter lets through a track it hid before;
    // a view's own test or a wildcard may change any way.
    auto implies = [](const std::pair<int, QString>& now, const std::pair<int, QString>& before) {
      return now.first == before.first && !now.second.contains(QLatin1Char('*')) &&
             !before.second.contains(QLatin1Char('*')) && now.second.contains(before.second, Qt::CaseInsensitive);
    };
    // True when no track hidden before can show now, which needs each earlier text to be contained
    // in a present one of the same column. From "be" to "bea" holds, also with a filter added on
    // another column; from "bea" to "be" does not, nor does emptying one of two filters.
    filter.ExtraNarrows = !ownTest && !m_ownFilterBefore &&
                          std::all_of(m_columnFilterTexts.begin(), m_columnFilterTexts.end(), [&](const auto& before) {
                            return std::any_of(texts.begin(), texts.end(),
                                               [&](const auto& now) { return implies(now, before); });
                          });
    filter.Extra = [tests, own](const TkvTrack& track) {
      for (const ColumnTest& test : *tests)
        if (!test.Matches(track)) return false;
      return !own || own(track);
    };
  }
  // Stored only now, because the comparison above still needed the texts of the previous call.
  m_columnFilterTexts = std::move(texts);
  m_ownFilterBefore = ownTest;
  m_sortProxy->SetFilter(std::move(filter));
  PostToAll(PM_GRIDFILTERED, ToParam(static_cast<IkvDataView*>(this)));
  Q_EMIT FilterChanged();
}

void TkvBaseDataForm::LayoutFilterRow() {
  if (!m_filterRow || !m_grid) return;
  QHeaderView* header = m_grid->header();
  // The row and the grid start at the same x; the header starts at the viewport.
  const int offset = m_grid->viewport()->geometry().left();
  // Positions in m_filterEdits are logical columns, as are the section numbers, so columns the
  // user has moved still get their own edit.
  for (size_t i = 0; i < m_filterEdits.size(); ++i) {
    QLineEdit* edit = m_filterEdits[i];
    if (!edit) continue;
    const int section = int(i);
    if (header->isSectionHidden(section)) {
      edit->hide();
      continue;
    }
    // Negative for a column scrolled out to the left; the filter row then clips the edit.
    const int x = header->sectionViewportPosition(section) + offset;
    edit->setGeometry(x, 0, header->sectionSize(section), m_filterRow->height());
    edit->show();
  }
}

void TkvBaseDataForm::UpdateGroupBox() {
  const std::vector<int> keys = GroupKeys();
  QStringList captions;
  for (int key : keys) {
    const int column = m_source ? m_source->ColumnOf(key) : -1;
    // Keys for two columns give a text such as "Grouped by: Artist > Album", outermost first. A
    // key without a column uses the default caption.
    captions.append(column >= 0 ? m_source->headerData(column, Qt::Horizontal).toString()
                                : TkvDataSource::DefaultCaption(key));
  }
  m_groupLabel->setText(QStringLiteral("Grouped by: ") + captions.join(QStringLiteral(" > ")));
  m_groupBox->setVisible(!keys.empty());
  m_grid->setRootIsDecorated(false);
  m_selectedRowsValid = false;
}

void TkvBaseDataForm::RestoreColumnLayout() {
  QBuffer* data = m_settings.ColumnData();
  // Nothing has been stored yet, so the widths from Initialize stay.
  if (data->data().isEmpty()) return;
  const QByteArray bytes = data->data();
  try {
    BytesToColumns(bytes, m_grid);
  } catch (const EKivoError& e) {
    // The default layout stays.
    ShowError(e.Message(), false);
  }
}

void TkvBaseDataForm::SaveColumnLayout() {
  if (!m_initialized) return;
  QBuffer* data = m_settings.ColumnData();
  const bool wasOpen = data->isOpen();
  // QBuffer refuses setData while it is open, so an open buffer is closed for the change and
  // opened again afterwards.
  if (wasOpen) data->close();
  data->setData(ColumnsToBytes(m_grid));
  if (wasOpen) data->open(QIODevice::ReadWrite);
}

void TkvBaseDataForm::ApplyLook() {
  TkvAppSettings& settings = AppSettings();
  m_textColor = LookColor(settings.GridTextColor());
  m_playingColor = LookColor(settings.GridTextPlayingColor());
  m_newColor = LookColor(settings.GridTextNewColor());
  m_missingColor = LookColor(settings.GridTextMissingColor());
  m_errorColor = LookColor(settings.GridTextErrorColor());
  m_oddColor = LookColor(settings.GridOddRowBGColor());
  m_evenColor = LookColor(settings.GridEvenRowBGColor());
  m_groupRowStyle = int(settings.GridGroupRowStyle());

  // The design's fonts stand for the desktop's sans-serif at the same size.
  QFont font = m_grid->font();
  const QString family = settings.GridFontName();
  if (!family.isEmpty() && family.compare(QStringLiteral("Tahoma"), Qt::CaseInsensitive) != 0 &&
      family.compare(QStringLiteral("Verdana"), Qt::CaseInsensitive) != 0)
    font.setFamily(family);
  m_grid->setFont(font);
  QPalette palette = m_grid->palette();
  // The view paints its first row with Base and the next with AlternateBase, so "odd" counts rows
  // from 1.
  palette.setColor(QPalette::Base, m_oddColor);
  palette.setColor(QPalette::AlternateBase, m_evenColor);
  palette.setColor(QPalette::Text, m_textColor);
  m_grid->setPalette(palette);
  m_grid->viewport()->update();
}

// Later tests override earlier ones: new, then error, then missing file, then playing. A track
// that is both new and missing takes the missing colour and is slanted; if it is also the one
// playing, it takes the playing colour and stays slanted. An empty fileName skips the last test,
// and italic may be null.
QColor TkvBaseDataForm::TextColor(quint16 flags, const QString& fileName, bool* italic) const {
  QColor color = m_textColor;
  bool slanted = false;
  if (flags & tfNewlyAdded) color = m_newColor;
  if (flags & ErrorFlags) color = m_errorColor;
  if (flags & tfFileNotFound) {
    color = m_missingColor;
    slanted = true;
  }
  if (!fileName.isEmpty() && !m_playingFileName.isEmpty() && fileName == m_playingFileName) color = m_playingColor;
  if (italic) *italic = slanted;
  return color;
}

void TkvBaseDataForm::SetPlayingFileName(const QString& fileName) {
  if (fileName == m_playingFileName) return;
  m_playingFileName = fileName;
  m_grid->viewport()->update();
}

// --- IkvDataView -----------------------------------------------------------

QString TkvBaseDataForm::ListName() const { return m_list ? m_list->Name : QString(); }

QString TkvBaseDataForm::ListDescription() const { return m_list ? m_list->Caption : QString(); }

int TkvBaseDataForm::SelectedCount() const { return m_selectedCount; }

int TkvBaseDataForm::SelectedRowCount() const {
  // Filled on first use and kept, as the count and the rows are asked for again and again while a
  // selection is read. SelectionChanged, UpdateGroupBox and the model's reset and layout signals
  // mark it stale.
  if (!m_selectedRowsValid) {
    m_selectedRows = m_grid->selectionModel() ? m_grid->selectionModel()->selectedRows(0) : QModelIndexList();
    m_selectedRowsValid = true;
  }
  return int(m_selectedRows.size());
}

void TkvBaseDataForm::AppendSelectedRowTracks(int i, std::vector<TkvTrack*>& out) const {
  if (i < 0 || i >= SelectedRowCount()) return;
  std::vector<int> rows;
  // A selected group row yields all its tracks. A track that is selected together with its group
  // comes out for both rows.
  m_groupModel->AppendProxyRows(m_selectedRows[i], rows);
  for (int row : rows)
    if (TkvTrack* track = m_sortProxy->RowTrack(row)) out.push_back(track);
}

TkvTrack* TkvBaseDataForm::FocusedTrack() const { return ::FocusedTrack(m_grid); }

// The track is followed through each model in turn: list row, proxy row, then index in the grouped
// model. If it has no row in one of them, for instance because a filter hides it, the focus stays
// where it was.
void TkvBaseDataForm::FocusTrack(TkvTrack* track) {
  if (!track || !m_source) return;
  const int sourceRow = m_source->RowOf(track);
  const int proxyRow = sourceRow < 0 ? -1 : m_sortProxy->RowOfSource(sourceRow);
  const QModelIndex at = m_groupModel->IndexOfProxyRow(proxyRow);
  if (!at.isValid()) return;
  // Opens the groups around the track, since a row in a closed group has no place on the screen.
  for (QModelIndex p = at.parent(); p.isValid(); p = p.parent()) m_grid->expand(p);
  m_grid->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  m_grid->scrollTo(at);
}

void TkvBaseDataForm::DeleteFocusedRow() {
  if (TkvTrack* track = FocusedTrack()) m_source->DeleteRecord(track);
}

int TkvBaseDataForm::RowCount() const { return m_groupModel ? m_groupModel->ShownCount() : 0; }

TkvTrack* TkvBaseDataForm::RowTrack(int row) const {
  if (!m_groupModel) return nullptr;
  const int proxyRow = m_groupModel->ShownProxyRow(row);
  return proxyRow < 0 ? nullptr : m_sortProxy->RowTrack(proxyRow);
}

void TkvBaseDataForm::Refresh() {
  if (m_source) m_source->Refresh();
}

// --- Actions ---------------------------------------------------------------

std::vector<TkvTrack*> TkvBaseDataForm::SelectedTrackList() const {
  // Copied, because SelectedTracks returns a reference to a list it keeps itself. Removing or
  // moving tracks can change the selection, and SelectionChanged then asks for that list again
  // while the caller is still using it.
  const std::vector<TkvTrack*>& selected = PublicData().SelectedTracks(*this);
  return std::vector<TkvTrack*>(selected.begin(), selected.end());
}

void TkvBaseDataForm::DeleteSelection() {
  // While a cell is being edited, the request is not taken as one to delete tracks.
  if (!m_source || m_grid->Editing()) return;
  std::vector<TkvTrack*> tracks = SelectedTrackList();
  if (tracks.empty()) return;
  if (AsksBeforeDelete() &&
      !AskOkCancel(QStringLiteral("Confirm"),
                   QStringLiteral("Delete all selected records from the ") + ViewCaption() + QStringLiteral(" list?")))
    return;
  m_source->RemoveTracks(tracks);
  // Rows that take the place of the removed ones are not left selected, so a second Delete does
  // not go on to them.
  m_grid->clearSelection();
}

void TkvBaseDataForm::PlaySelectionWith(int mode) {
  if (!m_list) return;
  PublicData().PlaySelection(*this, mode);
}

void TkvBaseDataForm::RowsDropped(const QByteArray& payload, const QModelIndex& target) {
  // The number is only compared with the addresses of views known to PublicData; the pointer used
  // afterwards comes from there. A payload that is not a number, or a view that is no longer
  // there, ends the drop without a change.
  bool ok = false;
  const quintptr address = payload.toULongLong(&ok);
  if (!ok) return;
  // Only a view that shows one of the named lists is taken at its word.
  IkvDataView* from = nullptr;
  for (int i = 0; i < TkvPublicDataModule::ListCount && !from; ++i) {
    TkvTrackList* list = PublicData().ListAt(i);
    auto* view = list ? dynamic_cast<IkvDataView*>(list->View) : nullptr;
    if (view && quintptr(view) == address) from = view;
  }
  if (!from) return;
  if (from == this) {
    // A drop within the same view moves the tracks to the row of the track below the pointer. With
    // no track there, the row count is passed, which MoveSelectionTo limits to the end of the
    // list.
    TkvTrack* onto = TrackAt(m_grid, target);
    MoveSelectionTo(onto ? m_source->RowOf(onto) : m_source->rowCount());
  } else {
    AppendCopiesFrom(*from);
  }
}

void TkvBaseDataForm::MoveSelectionTo(int listRow) {
  std::vector<TkvTrack*> tracks = SelectedTrackList();
  if (tracks.empty()) return;
  // The dragged rows keep the order they had in the list.
  std::vector<std::pair<int, TkvTrack*>> ordered;
  // The selection may be in another order than the list, so the tracks are sorted by their list
  // rows before they move as one block.
  for (TkvTrack* track : tracks) ordered.emplace_back(m_source->RowOf(track), track);
  std::sort(ordered.begin(), ordered.end());
  tracks.clear();
  for (const auto& entry : ordered) tracks.push_back(entry.second);
  // The last row at which the whole block still fits. With 10 rows and 3 of them dragged it is 7,
  // so a drop on row 9 or below the rows moves the block to 7, 8 and 9.
  const int last = m_source->rowCount() - int(tracks.size());
  m_source->MoveTracks(tracks, std::clamp(listRow, 0, std::max(0, last)));
}

void TkvBaseDataForm::AppendCopiesFrom(IkvDataView& from) {
  if (!m_list) return;
  TkvTrackList copies;
  // The tracks are copied into a list of their own first, so reading the other view's selection is
  // finished before this list starts to change.
  for (const TkvTrack* track : PublicData().SelectedTracks(from)) copies.AddNew()->Assign(*track);
  // Lives to the end of the method and so spans the whole of AddCopies.
  TkvListUpdate update(*m_list);
  m_list->AddCopies(copies);
}

void TkvBaseDataForm::FillPopupMenu(QMenu& menu) {
  TkvCommandsDataModule& commands = Commands();
  menu.addAction(&commands.actPlayFocusedTrack);
  menu.addAction(&commands.actSelectionToQueue);
  menu.addSeparator();
  menu.addAction(&commands.actLocatePlayingTrack);
  menu.addAction(&commands.actOpenInExplorer);
}

void TkvBaseDataForm::AnnounceActive() {
  // Counted before the message goes out, so a receiver that asks SelectedCount at once gets the
  // present number.
  m_selectedCount = int(PublicData().SelectedTracks(*this).size());
  m_announcedActive = true;
  // Sent, not posted: a posted pointer to this view could arrive after the
  // view is gone, and the command set looks into it.
  SendToAll(PM_ACTIVEVIEW, ToParam(static_cast<IkvDataView*>(this)));
}

void TkvBaseDataForm::SelectionChanged() {
  // Marked stale first, so that whatever asks for the selected rows during the next call reads the
  // new selection.
  m_selectedRowsValid = false;
  m_selectedCount = int(PublicData().SelectedTracks(*this).size());
  PostToAll(PM_GRIDSELECTION, ToParam(static_cast<IkvDataView*>(this)));
  // The whole viewport is repainted because the indicator of the current row depends on whether
  // that row is selected.
  m_grid->viewport()->update();
}

void TkvBaseDataForm::ActivateView() { AnnounceActive(); }

void TkvBaseDataForm::DeactivateView() {
  // Cleared here so that the destructor does not withdraw the active view a second time, when it
  // may belong to another form.
  m_announcedActive = false;
  SendToAll(PM_ACTIVEVIEW, 0);
}

void TkvBaseDataForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    case PM_TRACKCHANGED:
      SetPlayingFileName(PlayingTrack().FileName());
      // SetPlayingFileName returns early when the name is the same, so the repaint is asked for
      // here in any case.
      m_grid->viewport()->update();
      break;
    case PM_SETTINGSCHANGED:
      // The base class handles the message first. ApplyLook waits for Initialize, which calls it
      // itself.
      TkvBaseForm::WndProc(message);
      if (m_initialized) ApplyLook();
      break;
    case PM_ACTIVEVIEW:
      // Another view (or none) is the active one now.
      if (message.WParam != ToParam(static_cast<IkvDataView*>(this))) m_announcedActive = false;
      break;
    default: TkvBaseForm::WndProc(message);
  }
}

void TkvBaseDataForm::FilesDropped(const QStringList& files) {
  // A form that was never bound to a list takes no files.
  if (!m_list || files.isEmpty()) return;
  PublicData().AddFiles(ListDroppedFiles(files), m_list, false);
}
