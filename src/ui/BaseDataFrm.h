// The base of the list views: a grid over one track list with the program's
// look, keys, mouse, drag and drop, column filters, grouping, persisted
// column layout and the bus announcements the command set and the next-track
// selection follow.
//
// The grid is a tree view over three models: the list's TkvDataSource, a
// TkvSortFilterProxy that sorts and filters it, and TkvGroupRowsModel, which
// adds group rows ("12 Tracks") while columns are grouped and is a plain
// pass-through otherwise. The group model keeps two int vectors of the shown
// rows and one record per group, so grouping 100,000 rows stays cheap.
//
// A concrete view calls Initialize() at the end of its constructor: that sets
// up the columns (SetupColumns), binds the data source, restores the saved
// column layout and applies the grid look. The layout is saved when the view
// is destroyed.
//
// Main thread only.
#pragma once

#include <QAbstractProxyModel>
#include <QBuffer>
#include <QLabel>
#include <QMenu>
#include <QPen>
#include <QGlyphRun>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <memory>
#include <unordered_map>
#include <vector>

#include "library/DataSource_kv.h"
#include "library/DataView_kv.h"
#include "ui/controls/BaseFrm.h"

class QLineEdit;
class QVBoxLayout;
class TkvBaseDataForm;

// Adds group rows over a TkvSortFilterProxy. Without group keys every row of
// the proxy is a top-level row. With keys, the top level holds one group row
// per distinct value of the first key, the next level one per value of the
// second key inside it, and the last level holds the track rows. Groups come
// in the order of their first row after sorting by the group keys; inside a
// group the proxy's order is kept.
class TkvGroupRowsModel : public QAbstractProxyModel {
  Q_OBJECT

 public:
  enum Role {
    // True on group rows.
    GroupRowRole = Qt::UserRole + 40,
    // The number of tracks below a group row.
    GroupCountRole,
    // Depth of a group row (0 for the top level).
    GroupLevelRole,
  };

  explicit TkvGroupRowsModel(QObject* parent = nullptr);
  ~TkvGroupRowsModel() override;

  // Only a TkvSortFilterProxy is taken.
  void setSourceModel(QAbstractItemModel* source) override;
  TkvSortFilterProxy* SortProxy() const { return m_proxy.data(); }

  void SetGroupKeys(std::vector<int> keys);
  const std::vector<int>& GroupKeys() const { return m_groupKeys; }
  bool Grouped() const { return !m_groupKeys.empty(); }

  // Columns whose cells cannot be edited whatever the source says.
  void SetReadOnlyColumns(std::vector<int> columns) {
    m_readOnly = std::move(columns);
    m_trackFlags.clear();
  }

  bool IsGroupRow(const QModelIndex& index) const;
  // The proxy rows below an index in view order: its own for a track row,
  // all of the group's for a group row.
  void AppendProxyRows(const QModelIndex& index, std::vector<int>& out) const;
  // All track rows in the order shown (groups in their order, expanded or
  // not): the proxy rows.
  int ShownCount() const;
  int ShownProxyRow(int i) const;
  // The index of a proxy row's track row, or invalid.
  QModelIndex IndexOfProxyRow(int proxyRow, int column = 0) const;
  // The text path of a group row ("Artist value/Album value"), for keeping
  // group rows expanded across rebuilds.
  QString GroupPath(const QModelIndex& index) const;
  QModelIndex GroupByPath(const QString& path) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
  QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
  QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  struct Group {
    int Parent = -1;     // group index, -1 at the top
    int Level = 0;
    int RowInParent = 0;
    int FirstChild = -1;  // first child group (contiguous), -1 for a last level
    int ChildCount = 0;
    int First = 0;  // range in m_rows
    int Count = 0;
    QString Text;   // the shown value of the group key
  };
  struct Layout {
    std::vector<int> Rows;   // proxy rows in shown order
    std::vector<int> PosOf;  // proxy row -> position in Rows (grouped only)
    std::vector<Group> Groups;
    int TopCount = 0;   // groups at the top level
    int LeafStart = 0;  // the last level's groups, in row order, from here
  };

  Layout Compute() const;
  // Rebuilds after a change of the proxy or the keys: a layout change when
  // the groups and their sizes stay, otherwise a reset.
  void Rebuild();
  bool SameShape(const Layout& a, const Layout& b) const;
  int GroupOf(const QModelIndex& index) const;   // group index of a group row, -1
  int LeafGroupAt(int position) const;           // the last-level group holding a position
  QModelIndex GroupIndex(int group, int column = 0) const;
  QString GroupText(int group) const;

  void SourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);
  void SourceAboutToBeReset();
  void SourceReset();
  void SourceLayoutAboutToBeChanged();
  void SourceLayoutChanged();

  QPointer<TkvSortFilterProxy> m_proxy;
  std::vector<int> m_groupKeys;
  std::vector<int> m_readOnly;
  // A track row's flags by column, made on first use after a reset.
  mutable std::vector<Qt::ItemFlags> m_trackFlags;
  Layout m_layout;
  std::vector<QMetaObject::Connection> m_connections;
  // Between the proxy's layoutAboutToBeChanged and layoutChanged.
  QModelIndexList m_layoutOwn;
  QList<QPersistentModelIndex> m_layoutRows;  // track rows: the proxy's index
  QStringList m_layoutPaths;                  // group rows: their path
  bool m_inLayout = false;
  bool m_resetting = false;
};

// Cells of a list view: the track state colours, the row indicator in the
// first visual column, and the in-place editors (spin for track numbers,
// rating and genre lists).
class TkvGridDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  enum Editor { edText, edSpin, edRating, edGenre };

  explicit TkvGridDelegate(TkvBaseDataForm* form);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  // A cell's text laid out as the style lays it out (elided to the width,
  // centred in the height), kept while the text, width, slant and font stay.
  struct CellText {
    QList<QGlyphRun> Runs;  // shaped once: a layout shapes again on each draw
    QSize Size;             // of the whole text, for the vertical centring
  };
  struct CellTextKey {
    QString Text;
    int Width = 0;
    bool Italic = false;
    bool operator==(const CellTextKey& other) const = default;
  };
  struct CellTextHash {
    size_t operator()(const CellTextKey& key) const;
  };

  // The view's palette with the text in a state colour; made once per
  // colour, since setting a colour copies the whole palette.
  const QPalette& CellPalette(const QPalette& base, const QColor& color) const;
  // Draws a track cell's plain text itself; false when the style must.
  bool PaintText(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                 const QColor& color, bool italic) const;
  const CellText& LaidOut(const QString& text, int width, const QFont& font, bool italic) const;

  TkvBaseDataForm* m_form;
  mutable qint64 m_paletteBase = 0;  // the cacheKey of the view's palette
  mutable std::vector<std::pair<QColor, QPalette>> m_palettes;
  mutable QFont m_textFont;  // the font the laid-out texts were made with
  mutable QPen m_textPen;
  mutable std::unordered_map<CellTextKey, CellText, CellTextHash> m_texts;
};

// The grid widget of a list view.
class TkvGridView : public QTreeView {
  Q_OBJECT

 public:
  explicit TkvGridView(TkvBaseDataForm* form);

  // The row under the mouse, for the indicator; invalid when none.
  QModelIndex HoverIndex() const { return m_hover; }
  // A cell editor is open.
  bool Editing() const { return state() == QAbstractItemView::EditingState; }

 Q_SIGNALS:
  void FocusEntered();

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool event(QEvent* event) override;

 private:
  TkvBaseDataForm* m_form;
  QPersistentModelIndex m_hover;
};

// One column of a list view.
struct TkvGridColumn {
  int Key = 0;
  QString Caption;
  int Width = 100;
  bool ReadOnly = false;
  bool ColumnFilter = true;
  TkvGridDelegate::Editor Editor = TkvGridDelegate::edText;
};

// The settings of a list view, under the view's subkey: the column layout.
class TkvBaseDataFormSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(QBuffer* ColumnData READ ColumnData)

 public:
  TkvBaseDataFormSettings();
  QBuffer* ColumnData() const { return m_columnData.get(); }

 private:
  std::unique_ptr<QBuffer> m_columnData;
};

class TkvBaseDataForm : public TkvBaseForm, public IkvDataView {
  Q_OBJECT

 public:
  // The mime type of rows dragged from a list view: the view's address.
  static constexpr const char* RowsMimeType = "application/x-kivo-gridrows";

  explicit TkvBaseDataForm(QWidget* parent = nullptr);
  ~TkvBaseDataForm() override;

  // The operations a view adds, in this order.
  // Binds the list (BindList) and adds the columns (AddColumn).
  virtual void SetupColumns() = 0;
  int SelectedCount() const override;
  QString ListName() const override;
  QString ListDescription() const override;

  // IkvDataView
  TkvTrackList* List() const override { return m_list; }
  int SelectedRowCount() const override;
  void AppendSelectedRowTracks(int i, std::vector<TkvTrack*>& out) const override;
  TkvTrack* FocusedTrack() const override;
  void FocusTrack(TkvTrack* track) override;
  void DeleteFocusedRow() override;
  int RowCount() const override;
  TkvTrack* RowTrack(int row) const override;
  // The list reported a change; any thread, the list lock held.
  void Refresh() override;

  // The caption that the delete confirmation names ("Music library").
  virtual QString ViewCaption() const = 0;
  // The settings subkey of the view ("QueueForm").
  virtual QString SettingsKey() const = 0;
  // The text shown while the view is empty.
  virtual QString EmptyText() const = 0;
  // Whether Delete asks first.
  virtual bool AsksBeforeDelete() const { return true; }
  // Whether rows dragged from a list view may be dropped here.
  virtual bool AcceptsRowDrops() const { return false; }
  // Whether a new row may be inserted (Insert key).
  virtual bool AllowsInsert() const { return false; }

  TkvGridView* Grid() const { return m_grid; }
  TkvDataSource* DataSource() const { return m_source.get(); }
  TkvSortFilterProxy* SortProxy() const { return m_sortProxy.get(); }
  TkvGroupRowsModel* GroupModel() const { return m_groupModel.get(); }
  // The group-by box: shown only while columns are grouped.
  QWidget* GroupBox() const { return m_groupBox; }
  QMenu* PopupMenu() const { return m_popup.get(); }
  // The column filter of a column (by field key): the edit, or none.
  QLineEdit* ColumnFilterEdit(int key) const;
  const std::vector<TkvGridColumn>& GridColumns() const { return m_columns; }

  // Column filters by field key; "*" is a wildcard, case is ignored.
  void SetColumnFilter(int key, const QString& text);
  QString ColumnFilter(int key) const;
  // Groups by the keys (empty: no grouping); tells the bus.
  void SetGroupKeys(const std::vector<int>& keys);
  std::vector<int> GroupKeys() const;

  // The host shows the view (announced as the active view) or takes it away.
  void ActivateView() override;
  void DeactivateView() override;

  // Saves the column layout into the view's settings now.
  void SaveColumnLayout();
  // Deletes the selected rows, asking first when the view does.
  void DeleteSelection();
  // Runs PlaySelection with the mode (0 play, 1 queue).
  void PlaySelectionWith(int mode);

  // The grid look from the settings, as last applied.
  QColor TextColor(quint16 flags, const QString& fileName, bool* italic) const;
  QString PlayingFileName() const { return m_playingFileName; }
  // The file playing now, for the playing colour and indicator; the player
  // sets it (PM_TRACKCHANGED repaints).
  void SetPlayingFileName(const QString& fileName);

 Q_SIGNALS:
  void GroupingChanged();
  void FilterChanged();

 protected:
  // Creates the view: columns, data source, saved layout, look. Concrete
  // views call it at the end of their constructor.
  void Initialize();
  void BindList(TkvTrackList* list);
  void AddColumn(const TkvGridColumn& column);
  // The layout of the form: the grid panel (group box, filter row, grid) is
  // its last item; views add strips above or below, or move the panel.
  QVBoxLayout* FormLayout() const { return m_formLayout; }
  QWidget* GridPanel() const { return m_gridPanel; }

  // Adds the view's own record filter (the library's quick filter and text,
  // the radio text) to the column filters.
  virtual void ContributeFilter(TkvRowFilter& filter) const { Q_UNUSED(filter); }
  // Applies the filter again (after ContributeFilter's inputs changed) and
  // tells the bus.
  void RefreshFilter();
  // Fills the row popup menu; the base adds the commands every view has.
  virtual void FillPopupMenu(QMenu& menu);
  // A cell of the track was edited through the grid.
  virtual void CellEdited(TkvTrack* track, int key) { Q_UNUSED(track); Q_UNUSED(key); }

  void WndProc(TkvMessage& message) override;
  void FilesDropped(const QStringList& files) override;

 private:
  friend class TkvGridView;
  friend class TkvGridDelegate;

  void ApplyLook();
  void RestoreColumnLayout();
  void UpdateGroupBox();
  void LayoutFilterRow();
  void AnnounceActive();
  void SelectionChanged();
  void RowsDropped(const QByteArray& payload, const QModelIndex& target);
  void AppendCopiesFrom(IkvDataView& from);
  void MoveSelectionTo(int proxyRow);
  std::vector<TkvTrack*> SelectedTrackList() const;

  TkvTrackList* m_list = nullptr;
  std::vector<TkvGridColumn> m_columns;
  TkvBaseDataFormSettings m_settings;
  // The selected rows, kept until the selection or the rows change.
  mutable QModelIndexList m_selectedRows;
  mutable bool m_selectedRowsValid = false;
  int m_selectedCount = 0;
  std::unique_ptr<TkvDataSource> m_source;
  std::unique_ptr<TkvSortFilterProxy> m_sortProxy;
  std::unique_ptr<TkvGroupRowsModel> m_groupModel;
  std::unique_ptr<QMenu> m_popup;
  QVBoxLayout* m_formLayout = nullptr;
  QWidget* m_gridPanel = nullptr;
  QWidget* m_groupBox = nullptr;
  QLabel* m_groupLabel = nullptr;
  QWidget* m_filterRow = nullptr;
  std::vector<QLineEdit*> m_filterEdits;  // by column, none for no filter
  // The column filters last given to the proxy, by field key.
  std::vector<std::pair<int, QString>> m_columnFilterTexts;
  bool m_ownFilterBefore = false;  // the view's own test was part of it
  TkvGridView* m_grid = nullptr;
  QString m_settingsKey;
  QString m_playingFileName;
  bool m_initialized = false;
  bool m_announcedActive = false;
  // Grid look from the settings.
  QColor m_textColor, m_playingColor, m_newColor, m_missingColor, m_errorColor, m_oddColor, m_evenColor;
  int m_groupRowStyle = 1;
};
