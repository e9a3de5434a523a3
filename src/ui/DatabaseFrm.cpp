/*
 * Shows the tracks of PublicData().Database() in a grid, with filter lists beside it and an
 * album-info strip below, each behind a splitter that can hide it. What is chosen or typed is kept
 * in the filter panel's state; RefreshFilter is called after a change, and ContributeFilter adds
 * that state to the row filter. Structural changes of the data source reach the filter lists
 * through m_rebuildTimer. Which panels are shown is read from the settings in the constructor and
 * stored again in the destructor.
 */
#include "ui/DatabaseFrm.h"

#include <algorithm>

#include <QDrag>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QVBoxLayout>

#include "core/Core_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "library/PublicDM.h"
#include "ui/CommandsDM.h"

TkvDataBaseForm::TkvDataBaseForm(QWidget* parent)
    : TkvBaseDataForm(parent),
      m_splitAlbumInfo(new TkvToggleSplitter(Qt::Vertical, tr("Click the splitter to show or hide the album info"), this)),
      m_spltFilters(new TkvToggleSplitter(Qt::Horizontal, tr("Click the splitter to show or hide the filter lists"), this)),
      m_pnlFilters(new TkvQuickFilterPanel(this)),
      m_pnlBottom(new TkvAlbumInfoStrip(this)) {
  setObjectName(QStringLiteral("DataBaseForm"));
  setAccessibleName(ViewCaption());
  SetAcceptsFiles(true);
  // Settings that cannot be read are reported, but the view is still built with the values
  // m_viewSettings then holds.
  try {
    LoadProperties(&m_viewSettings, QLatin1String(SettingsSection));
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()), false);
  }

  // Called from this constructor's body, where virtual calls already reach this class's own
  // methods; while the base constructor runs they would not.
  Initialize();

  // Filter lists | grid, above the album-info strip.
  m_spltFilters->setObjectName(QStringLiteral("spltFilters"));
  m_splitAlbumInfo->setObjectName(QStringLiteral("splitAlbumInfo"));
  // The grid panel leaves the form's layout before it moves into the splitter, so that only one of
  // them manages its geometry.
  FormLayout()->removeWidget(GridPanel());
  m_pnlFilters->setMinimumWidth(FiltersMinimumWidth);
  m_spltFilters->addWidget(m_pnlFilters);
  m_spltFilters->addWidget(GridPanel());
  // Index 1 is the grid: it takes the extra width when the window grows, while the filter lists
  // keep theirs.
  m_spltFilters->setStretchFactor(1, 1);
  m_pnlBottom->setMaximumHeight(AlbumInfoMaximumHeight);
  m_splitAlbumInfo->addWidget(m_spltFilters);
  m_splitAlbumInfo->addWidget(m_pnlBottom);
  m_splitAlbumInfo->setStretchFactor(0, 1);
  m_splitAlbumInfo->setSizes({400, AlbumInfoHeight});
  FormLayout()->addWidget(m_splitAlbumInfo);
  // Starts hidden, so that SetQuickFilterShown at the end of the constructor sees a difference if
  // the lists are to be shown, and builds them.
  m_pnlFilters->hide();

  // The splitters stand for the panels behind them: a click hides them.
  connect(m_spltFilters, &TkvToggleSplitter::HandleClicked, this,
          [this] { SetQuickFilterShown(!m_quickFilter); });
  connect(m_splitAlbumInfo, &TkvToggleSplitter::HandleClicked, this,
          [this] { SetAlbumPreviewShown(!m_albumPreview); });
  connect(m_pnlFilters, &TkvQuickFilterPanel::Chosen, this, [this] { QuickFilterChosen(); });
  m_pnlFilters->grdArtists()->OnStartDrag = [this] { DragFromQuickList(true); };
  m_pnlFilters->grdAlbums()->OnStartDrag = [this] { DragFromQuickList(false); };

  m_pnlBottom->SetTrackSource([this] { return FocusedTrack(); });
  // Tied to the strip and the timer, so that nothing reaches this view
  // while the base takes it down.
  connect(Grid()->selectionModel(), &QItemSelectionModel::currentChanged, m_pnlBottom, [strip = m_pnlBottom] {
    // A hidden strip can miss focus changes, because SetAlbumPreviewShown refreshes it when it is
    // shown again.
    if (!strip->isHidden()) strip->FocusChanged();
  });

  // Each signal restarts the zero timer, so a burst such as a reset followed by several insertions
  // leads to one rebuild, run from the event loop after the source has finished changing.
  m_rebuildTimer.setSingleShot(true);
  m_rebuildTimer.setInterval(0);
  connect(&m_rebuildTimer, &QTimer::timeout, this, &TkvDataBaseForm::LibraryChangedInStructure);
  QTimer* timer = &m_rebuildTimer;
  const auto rebuildSoon = [timer] { timer->start(); };
  TkvDataSource* source = DataSource();
  connect(source, &QAbstractItemModel::modelReset, timer, rebuildSoon);
  connect(source, &QAbstractItemModel::layoutChanged, timer, rebuildSoon);
  connect(source, &QAbstractItemModel::rowsInserted, timer, rebuildSoon);
  connect(source, &QAbstractItemModel::rowsRemoved, timer, rebuildSoon);
  connect(source, &QAbstractItemModel::rowsMoved, timer, rebuildSoon);

  // Applied last, when the track source and the connections that these two calls may use are in
  // place.
  SetAlbumPreviewShown(m_viewSettings.AlbumPreview());
  SetQuickFilterShown(m_viewSettings.QuickFilter());
}

TkvDataBaseForm::~TkvDataBaseForm() {
  m_viewSettings.SetQuickFilter(m_quickFilter);
  m_viewSettings.SetAlbumPreview(m_albumPreview);
  // Nothing may be thrown out of a destructor, as that would end the program; a failed save is
  // therefore noted instead.
  try {
    SaveProperties(&m_viewSettings, QLatin1String(SettingsSection));
  } catch (const std::exception& e) {
    // Told once with the other settings that could not be saved.
    Core().NoteSaveFailure(QStringLiteral("Music library view"), QString::fromUtf8(e.what()));
  }
}

void TkvDataBaseForm::SetupColumns() {
  BindList(&PublicData().Database());
  using E = TkvGridDelegate::Editor;
  // The columns are added in the order of this table. The read-only ones show properties of the
  // file rather than editable tags, apart from the rating and tag columns above them.
  const struct {
    int key;
    const char* caption;
    int width;
    bool readOnly;
    E editor;
  } columns[] = {
      {fkTrackNo, "#", 50, false, TkvGridDelegate::edSpin},
      {fkArtist, "Artist", 150, false, TkvGridDelegate::edText},
      {fkTitle, "Title", 150, false, TkvGridDelegate::edText},
      {fkAlbum, "Album", 150, false, TkvGridDelegate::edText},
      {fkAlbumArtist, "Album Artist", 150, false, TkvGridDelegate::edText},
      {fkGenre, "Genre", 100, false, TkvGridDelegate::edGenre},
      {fkYear, "Year", 50, false, TkvGridDelegate::edText},
      {fkRating, "Rating", 75, false, TkvGridDelegate::edRating},
      {fkDuration, "Duration", 75, true, TkvGridDelegate::edText},
      {fkBitRate, "BitRate", 75, true, TkvGridDelegate::edText},
      {fkFormat, "Format", 75, true, TkvGridDelegate::edText},
      {fkState, "State", 75, true, TkvGridDelegate::edText},
      {fkFileName, "FileName", 250, true, TkvGridDelegate::edText},
  };
  for (const auto& c : columns) {
    TkvGridColumn column;
    column.Key = c.key;
    column.Caption = tr(c.caption);
    column.Width = c.width;
    column.ReadOnly = c.readOnly;
    // Every column except the track number offers a column filter.
    column.ColumnFilter = c.key != fkTrackNo;
    column.Editor = c.editor;
    AddColumn(column);
  }
}

QString TkvDataBaseForm::ViewCaption() const { return tr("Music library"); }
QString TkvDataBaseForm::SettingsKey() const { return QLatin1String(SettingsSection); }
QString TkvDataBaseForm::EmptyText() const { return tr("<No music files available>"); }

// An empty selection gives false. The list lock is held while the flags are read.
bool TkvDataBaseForm::SelectionHasNewStatus() const {
  const std::vector<TkvTrack*>& tracks = PublicData().SelectedTracks(*this);
  TkvListLocker lock;
  return std::any_of(tracks.begin(), tracks.end(),
                     [](const TkvTrack* track) { return track->HasFlag(tfNewlyAdded); });
}

void TkvDataBaseForm::ClearNewStatus() {
  TkvTrackList* list = List();
  if (!list) return;
  // Copied, unlike the reference in SelectionHasNewStatus, so the loop does not depend on the
  // vector behind SelectedTracks staying unchanged while the list is updated.
  const std::vector<TkvTrack*> tracks = PublicData().SelectedTracks(*this);
  TkvListUpdate update(*list);
  for (TkvTrack* track : tracks)
    // The selection may name a track deleted meanwhile by a worker.
    if (list->IndexOf(track) >= 0) track->SetFlags(track->Flags() & ~quint16(tfNewlyAdded));
}

QString TkvDataBaseForm::FilterText() const { return m_pnlFilters->State().Text; }

void TkvDataBaseForm::SetFilterText(const QString& text) {
  m_pnlFilters->State().Text = text;
  RefreshFilter();
}

// Adds to the filter instead of replacing it: one condition already in Equal and two from the
// panel make three. Text and its keys are overwritten together, and only if the panel has a text,
// so an empty one leaves the caller's text in force.
void TkvDataBaseForm::ContributeFilter(TkvRowFilter& filter) const {
  const TkvRowFilter own = m_pnlFilters->State().RowFilter(nullptr);
  filter.Equal.insert(filter.Equal.end(), own.Equal.begin(), own.Equal.end());
  if (!own.Text.isEmpty()) {
    filter.Text = own.Text;
    filter.TextKeys = own.TextKeys;
  }
}

// Has no early return, so calling it again with true refreshes the strip once more. Hiding stops
// the strip's timer, so that no pending timeout works for a strip nobody sees.
void TkvDataBaseForm::SetAlbumPreviewShown(bool shown) {
  m_albumPreview = shown;
  m_pnlBottom->setVisible(shown);
  if (shown)
    m_pnlBottom->FocusChanged();
  else
    m_pnlBottom->Timer().stop();
}

void TkvDataBaseForm::SetQuickFilterShown(bool shown) {
  // Both the flag and the panel must already agree with the request. If the flag says shown while
  // the panel is still hidden, the lists are built after all.
  if (shown == m_quickFilter && shown == !m_pnlFilters->isHidden()) return;
  m_quickFilter = shown;
  if (shown) {
    // The splitter's handle shows with the panel.
    m_pnlFilters->show();
    m_pnlFilters->Build(PublicData().Database());
    return;
  }
  // Refreshing the filter also tells the bus; the message arrives after the
  // remaining steps, as a broadcast at their end would.
  m_pnlFilters->State().State = TkvLibraryFilterState::fsNone;
  // The state is reset first, so that this refresh no longer applies the choice made in the lists.
  RefreshFilter();
  // The grid takes the focus before the panel goes; hiding a panel that holds it would let Qt pass
  // it to the next widget in the tab order.
  Grid()->setFocus();
  m_pnlFilters->hide();
  m_pnlFilters->Clear();
}

void TkvDataBaseForm::QuickFilterChosen() { RefreshFilter(); }

void TkvDataBaseForm::LibraryChangedInStructure() {
  // With the lists off there is nothing to keep up to date, since showing them builds them anew.
  if (!m_quickFilter) return;
  if (!m_pnlFilters->Rebuild(PublicData().Database())) RefreshFilter();
}

void TkvDataBaseForm::DragFromQuickList(bool fromArtists) {
  // All of the artist's tracks are taken, whatever album was chosen.
  if (fromArtists && m_pnlFilters->WidenAlbumChoice()) RefreshFilter();
  // The grid is already narrowed to the choice in the lists, so selecting all its rows picks the
  // tracks to drag. This replaces the user's earlier selection.
  Grid()->selectAll();
  if (SelectedRowCount() == 0) return;
  QDrag drag(fromArtists ? static_cast<QWidget*>(m_pnlFilters->grdArtists()) : m_pnlFilters->grdAlbums());
  drag.setMimeData(RowsMimeData().release());  // owned by the drag
  // Copy is the only action offered, so a drop target cannot ask for the tracks to be moved out of
  // the library.
  drag.exec(Qt::CopyAction, Qt::CopyAction);
}

std::unique_ptr<QMimeData> TkvDataBaseForm::RowsMimeData() const {
  // As the grid's own drag: a drop takes the library's selection.
  auto mime = std::make_unique<QMimeData>();
  // The data is the view's address as decimal text. The cast comes first because the IkvDataView
  // part may lie at another address than the form itself, and a reader must turn the number back
  // into exactly that type. It has a meaning only within this process and while the view exists.
  mime->setData(QString::fromLatin1(RowsMimeType),
                QByteArray::number(quintptr(static_cast<const IkvDataView*>(this))));
  return mime;
}

void TkvDataBaseForm::FillPopupMenu(QMenu& menu) {
  TkvBaseDataForm::FillPopupMenu(menu);
  TkvCommandsDataModule& commands = Commands();
  menu.addSeparator();
  // The menu borrows these shared actions and does not own them, so they outlive it.
  menu.addAction(&commands.actSelectionToEncoder);
  menu.addAction(&commands.actSelectionToM3U);
  menu.addSeparator();
  // Looked up by name; if there is no such command, the entry is left out.
  if (QAction* clearNew = commands.Action(QStringLiteral("actClearNewStatus"))) menu.addAction(clearNew);
  menu.addAction(&commands.actOnlineInfo);
}

void TkvDataBaseForm::showEvent(QShowEvent* event) {
  TkvBaseDataForm::showEvent(event);
  // Set on each show event, so that the keyboard works on the track list at once.
  Grid()->setFocus();
}
