// Grid helpers: the track behind a row of a list view, and the view's column
// layout saved to and restored from a binary stream (the views' ColumnData).
//
// A list view is an item view over a TkvDataSource, possibly through proxy
// models. Its columns are the header's logical sections, each showing the
// field key the model gives as KeyRole. Sorting by several columns lives on
// the view's TkvSortFilterProxy (its sort keys, first key shown in the
// header); grouping lives on the view as the dynamic property "kvGroupKeys"
// (the grouped field keys in order), which the view watches through
// QEvent::DynamicPropertyChange.
//
// Layout record, 25 bytes per column in logical order, little-endian: field
// key (4), visible (1), visual position (4), width (4), group index (4, -1
// not grouped), sort order (4: 0 none, 1 ascending, 2 descending), sort index
// (4, -1 not sorted).
//
// Main thread only.
#pragma once

#include <QByteArray>
#include <QIODevice>

#include <vector>

#include "library/DataSource_kv.h"

class QAbstractItemView;
class QHeaderView;

constexpr int GridColumnRecordSize = 25;
constexpr const char* GridGroupKeysProperty = "kvGroupKeys";

TkvDataSource* DataSourceOf(const QAbstractItemView* view);
TkvTrackList* ListOf(const QAbstractItemView* view);
// The view's sort and filter proxy, when one is among its models.
TkvSortFilterProxy* SortProxyOf(const QAbstractItemView* view);
// The column header of a tree or table view, or none.
QHeaderView* HeaderOf(const QAbstractItemView* view);

// The track of a top-level row of the view's model, none for -1 or a row
// without a track (a group row).
TkvTrack* TrackAt(const QAbstractItemView* view, int row);
TkvTrack* TrackAt(const QAbstractItemView* view, const QModelIndex& index);
TkvTrack* FocusedTrack(const QAbstractItemView* view);

std::vector<int> GroupKeys(const QAbstractItemView* view);
void SetGroupKeys(QAbstractItemView* view, const std::vector<int>& keys);

// Empties the stream and writes one record per column.
void ColumnsToStream(QAbstractItemView* view, QIODevice& stream);
QByteArray ColumnsToBytes(QAbstractItemView* view);
// Applies a layout written by ColumnsToStream. A stream of another size than
// 25 bytes per column throws EKivoError and changes nothing.
void StreamToColumns(QIODevice& stream, QAbstractItemView* view);
void BytesToColumns(const QByteArray& bytes, QAbstractItemView* view);
