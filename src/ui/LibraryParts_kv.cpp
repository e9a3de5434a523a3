/*
 * Supplies the parts around the library list: quick filter lists of distinct artists and albums,
 * the filter state they yield, and a strip with the focused track's fields and picture.
 * BuildUniqueList reduces a track list to one copy per distinct text, which TkvQuickListModel
 * shows. Picking a row leads to TkvQuickFilterPanel::Choose, which updates the state and emits
 * Chosen unless m_building is set. The strip copies its track's fields under the list lock, reads
 * the picture on a pool thread and hands it back to the main thread, where a running number drops
 * late results.
 */
#include "ui/LibraryParts_kv.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSplitterHandle>
#include <QVBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "tags/Tags_kv.h"

namespace {

// Any key other than fkAlbum reads the artist.
QString FieldText(const TkvTrack& track, int key) {
  return key == fkAlbum ? track.Album() : track.Artist();
}

// The "all" row is known by its marker file name, not its caption, so an artist or album spelled
// like the caption is still an ordinary row.
bool IsAllTrack(const TkvTrack& track) {
  return track.Utf8(TkvTrack::txFileName) == QByteArrayView(QuickFilterAllFile);
}

}  // namespace

// Works in three steps: copy the first track of each text under the lock, sort the copies without
// it, then refill out. An unset onlyArtist takes every track, while an empty one takes only tracks
// without an artist. An empty source still gives the "all" row.
void BuildUniqueList(const TkvTrackList& source, int key, const QString& allCaption,
                     const std::optional<QString>& onlyArtist, Qt::SortOrder order, TkvTrackList& out) {
  std::vector<std::unique_ptr<TkvTrack>> rows;
  {
    TkvListLocker lock;
    std::unordered_set<QString> seen;
    for (int i = 0; i < source.Count(); ++i) {
      const TkvTrack* track = source.Get(i);
      // This test must come before the text is marked as seen. Otherwise another artist's album
      // "Gold" would use up the name, and the chosen artist's own "Gold" would be missing.
      if (onlyArtist && track->Artist().compare(*onlyArtist, Qt::CaseInsensitive) != 0)
        continue;
      // The first spelling of a text stands for all its spellings.
      if (!seen.insert(FieldText(*track, key).toUpper()).second) continue;
      auto copy = std::make_unique<TkvTrack>();
      copy->Assign(*track);
      rows.push_back(std::move(copy));
    }
  }
  std::vector<std::pair<QString, std::unique_ptr<TkvTrack>>> sorted;
  sorted.reserve(rows.size());
  // std::move only makes a reference here; the row is emptied inside emplace_back, after FieldText
  // has read it.
  for (auto& row : rows) sorted.emplace_back(FieldText(*row, key), std::move(row));
  // The descending case tests c > 0 rather than negating the ascending one, because equal texts
  // must compare false both ways for a valid ordering.
  std::stable_sort(sorted.begin(), sorted.end(), [order](const auto& a, const auto& b) {
    const int c = a.first.compare(b.first, Qt::CaseInsensitive);
    return order == Qt::AscendingOrder ? c < 0 : c > 0;
  });

  TkvListUpdate update(out);
  out.Clear();
  // Added before the sorted rows, so it is row 0 in either sort order; RowOfText and sort rely on
  // that.
  TkvTrack* all = out.AddNew();
  all->SetFileName(QLatin1String(QuickFilterAllFile));
  if (key == fkAlbum)
    all->SetAlbum(allCaption);
  else
    all->SetArtist(allCaption);
  for (auto& row : sorted) out.Add(std::move(row.second));
}

TkvQuickListModel::TkvQuickListModel(int key, QString header, QString allCaption,
                                     const QString& description, QObject* parent)
    : QAbstractListModel(parent), m_key(key), m_header(std::move(header)), m_allCaption(std::move(allCaption)) {
  m_list.Caption = description;
  m_list.Name = description;
}

TkvQuickListModel::~TkvQuickListModel() = default;

// The reset makes a view drop its current row, so the panel sets one again with Focus after each
// Build.
void TkvQuickListModel::Build(const TkvTrackList& source, const std::optional<QString>& onlyArtist) {
  beginResetModel();
  BuildUniqueList(source, m_key, m_allCaption, onlyArtist, m_order, m_list);
  endResetModel();
}

void TkvQuickListModel::Clear() {
  beginResetModel();
  m_list.Clear();
  endResetModel();
}

// The track stays owned by m_list and is gone after the next Build or Clear. Callers that read
// from it hold the lock themselves around this call, so the same thread must be able to take that
// lock twice.
TkvTrack* TkvQuickListModel::TrackAt(int row) const {
  TkvListLocker lock;
  return row >= 0 && row < m_list.Count() ? m_list.Get(row) : nullptr;
}

bool TkvQuickListModel::IsAllRow(int row) const {
  TkvListLocker lock;
  const TkvTrack* track = TrackAt(row);
  return track && IsAllTrack(*track);
}

// Empty for the "all" row and for a row out of range, but also for a track whose field is empty;
// IsAllRow tells the first case apart.
QString TkvQuickListModel::TextAt(int row) const {
  TkvListLocker lock;
  const TkvTrack* track = TrackAt(row);
  return track && !IsAllTrack(*track) ? FieldText(*track, m_key) : QString();
}

int TkvQuickListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  TkvListLocker lock;
  return m_list.Count();
}

int TkvQuickListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant TkvQuickListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole &&
                           role != Qt::ToolTipRole))
    return QVariant();
  TkvListLocker lock;
  const TkvTrack* track = TrackAt(index.row());
  if (!track) return QVariant();
  // The caption as given, whatever the word rules made of the stored text.
  if (IsAllTrack(*track)) return m_allCaption;
  return FieldText(*track, m_key);
}

QVariant TkvQuickListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) return m_header;
  return QAbstractListModel::headerData(section, orientation, role);
}

// Without the drag flag the view would not begin a drag, and TkvQuickListView::startDrag would not
// be reached.
Qt::ItemFlags TkvQuickListModel::flags(const QModelIndex& index) const {
  const Qt::ItemFlags flags = QAbstractListModel::flags(index);
  return index.isValid() ? flags | Qt::ItemIsDragEnabled : flags;
}

void TkvQuickListModel::sort(int column, Qt::SortOrder order) {
  if (column != 0) return;
  // Remembered for the next Build, which sorts the new rows the same way.
  m_order = order;
  // Must go out before the persistent indexes are read, since a listener may still create some in
  // answer to it.
  Q_EMIT layoutAboutToBeChanged();
  // Selections and the current row follow their tracks.
  const QModelIndexList before = persistentIndexList();
  std::vector<const TkvTrack*> held;
  held.reserve(before.size());
  for (const QModelIndex& index : before) held.push_back(TrackAt(index.row()));
  {
    // Sorting the copies again keeps the "all" row first.
    TkvListUpdate update(m_list);
    std::vector<TkvTrack*> tracks;
    // Starts at 1 to leave the "all" row out of the sorting.
    for (int i = 1; i < m_list.Count(); ++i) tracks.push_back(m_list.Get(i));
    std::stable_sort(tracks.begin(), tracks.end(), [this, order](TkvTrack* a, TkvTrack* b) {
      const int c = FieldText(*a, m_key).compare(FieldText(*b, m_key), Qt::CaseInsensitive);
      return order == Qt::AscendingOrder ? c < 0 : c > 0;
    });
    // Before each turn rows 1 to i are final, so a track only moves up. With [all, B, A] sorted
    // ascending, A goes from 2 to 1, giving [all, A, B]; B is then at 2 and stays.
    for (int i = 0; i < int(tracks.size()); ++i) {
      const int from = m_list.IndexOf(tracks[i]);
      if (from != i + 1) m_list.Move(from, i + 1);
    }
  }
  QModelIndexList after;
  after.reserve(before.size());
  // The tracks were only reordered, not replaced, so the held pointers find their new rows.
  for (const TkvTrack* track : held) after.push_back(index(m_list.IndexOf(track), 0));
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged();
}

// Turns the choice into conditions. An album chosen under an artist gives two Equal entries,
// artist and album; an album chosen alone gives one. WithArtist counts only in the album state,
// and an empty Text adds no text condition.
TkvRowFilter TkvLibraryFilterState::RowFilter(std::function<bool(const TkvTrack&)> extra) const {
  TkvRowFilter filter;
  filter.Extra = std::move(extra);
  if (State == fsArtist || (State == fsAlbum && WithArtist))
    filter.Equal.emplace_back(fkArtist, Artist);
  if (State == fsAlbum) filter.Equal.emplace_back(fkAlbum, Album);
  if (!Text.isEmpty()) {
    filter.Text = Text;
    filter.TextKeys = LibraryTextFilterKeys();
  }
  return filter;
}

const std::vector<int>& LibraryTextFilterKeys() {
  // Built on the first call and kept, so the returned reference stays good for the whole run.
  static const std::vector<int> keys{fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName};
  return keys;
}

// Opens a painter on the widget, so it may only be called from that widget's paintEvent.
void PaintSoftGradient(QWidget* widget) {
  QPainter painter(widget);
  const QColor face = widget->palette().color(QPalette::Button);
  QLinearGradient gradient(0, 0, 0, widget->height());
  // 112 means 12 percent brighter than the button colour at the top, fading to the plain colour at
  // the bottom.
  gradient.setColorAt(0, face.lighter(112));
  gradient.setColorAt(1, face);
  painter.fillRect(widget->rect(), gradient);
}

TkvAlbumInfoStrip::TkvAlbumInfoStrip(QWidget* parent)
    : QWidget(parent),
      m_imgAlbum(new QLabel(this)),
      m_lblArtist(new QLabel(this)),
      m_lblAlbum(new QLabel(this)),
      m_lblYear(new QLabel(this)) {
  setObjectName(QStringLiteral("pnlBottom"));
  setAccessibleName(tr("Album info"));
  m_imgAlbum->setObjectName(QStringLiteral("imgAlbum"));
  m_imgAlbum->setAccessibleName(tr("Album picture"));
  m_imgAlbum->setAlignment(Qt::AlignCenter);
  // Without this the label would ask for at least the size of its pixmap, and the strip could not
  // be made lower again.
  m_imgAlbum->setMinimumSize(1, 1);
  m_imgAlbum->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

  auto* fields = new QGridLayout;
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setVerticalSpacing(0);
  const std::pair<const char*, QLabel*> rows[] = {
      {"Artist", m_lblArtist}, {"Album", m_lblAlbum}, {"Year", m_lblYear}};
  int row = 0;
  for (const auto& [caption, value] : rows) {
    auto* label = new QLabel(tr(caption), this);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setBuddy(value);
    // The object name is made from the untranslated caption, so it stays "lblArtist" in any
    // language.
    value->setObjectName(QStringLiteral("lbl") + QLatin1String(caption));
    value->setAccessibleName(tr(caption));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    value->setFocusPolicy(Qt::TabFocus);
    fields->addWidget(label, row, 0);
    fields->addWidget(value, row, 1);
    ++row;
  }
  fields->setColumnStretch(1, 1);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(m_imgAlbum);
  layout->addLayout(fields, 1);

  m_timer.setSingleShot(true);
  m_timer.setInterval(DelayMs);
  connect(&m_timer, &QTimer::timeout, this, &TkvAlbumInfoStrip::UpdateNow);
}

TkvAlbumInfoStrip::~TkvAlbumInfoStrip() = default;

// Starting a running timer begins its wait again, so moving quickly through many rows leads to one
// update, DelayMs after the last move.
void TkvAlbumInfoStrip::FocusChanged() { m_timer.start(); }

void TkvAlbumInfoStrip::UpdateNow() {
  // A direct call also takes care of a waiting one, which would otherwise repeat the work.
  m_timer.stop();
  QString artist, albumArtist, album, year, fileName;
  quint16 flags = 0;
  bool found = false;
  {
    TkvListLocker lock;
    // The track is used only while the lock is held; everything needed later is copied out. A
    // missing m_source counts as no track.
    if (const TkvTrack* track = m_source ? m_source() : nullptr) {
      found = true;
      artist = track->Artist();
      albumArtist = track->AlbumArtist();
      album = track->Album();
      year = track->Year();
      fileName = track->FileName();
      flags = track->Flags();
    }
  }
  // Artist A with album artist B shows as "A (B)"; an equal or empty album artist adds nothing.
  if (!albumArtist.isEmpty() && albumArtist != artist)
    artist += QStringLiteral(" (") + albumArtist + QLatin1Char(')');
  const QString none = QStringLiteral("-");
  m_lblArtist->setText(artist);
  m_lblAlbum->setText(album.isEmpty() ? none : album);
  m_lblYear->setText(year.isEmpty() ? none : year);

  // Raised even when there is no track, so that a picture still being read for the former track
  // cannot appear over the empty one.
  const quint64 number = ++m_readNumber;
  if (!found) {
    ShowPicture(QImage());
    return;
  }
  ++m_reading;
  // The strip may be deleted during the read. The worker only passes this pointer on; it is tested
  // and used on the main thread alone.
  QPointer<TkvAlbumInfoStrip> self(this);
  QThreadPool::globalInstance()->start([self, number, fileName, flags] {
    // A track of no list of its own: the library's may change meanwhile.
    TkvTrack track;
    track.SetFileName(fileName);
    track.SetFlags(flags);
    QImage image = ReadTagPicture(track);
    // Posted to the application object, which does not depend on the strip still existing, and so
    // run on the main thread, where widgets may be touched.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, number, image] {
      if (!self) return;
      // Counted down before the number is compared, so dropped reads count as finished too. If
      // read 5 was started while 4 was running, 4 lowers the count but its picture is not shown.
      --self->m_reading;
      if (number == self->m_readNumber) self->ShowPicture(image);
    });
  });
}

void TkvAlbumInfoStrip::ShowPicture(const QImage& image) {
  // The full-size picture is kept, so each resize scales from it and not from an already reduced
  // copy.
  m_picture = image;
  ScalePicture();
  Q_EMIT PictureShown();
}

void TkvAlbumInfoStrip::ScalePicture() {
  // The 4 is the layout's upper and lower margin of 2 each: a strip 64 high gives a side of 60.
  // The lower limit of 1 covers a strip with no height yet.
  const int side = std::max(1, height() - 4);
  // Set for an empty picture too, so the fields beside it do not shift sideways between tracks.
  m_imgAlbum->setFixedWidth(side);
  if (m_picture.isNull()) {
    m_imgAlbum->clear();
    return;
  }
  // The aspect ratio is ignored: a picture that is not square is stretched to fill the square.
  m_imgAlbum->setPixmap(QPixmap::fromImage(
      m_picture.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

void TkvAlbumInfoStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The picture stays square: its width follows the strip's height.
  if (event->size().height() != event->oldSize().height()) ScalePicture();
}

void TkvAlbumInfoStrip::paintEvent(QPaintEvent* event) {
  Q_UNUSED(event);
  PaintSoftGradient(this);
}

namespace {

// A splitter handle that can also be clicked. It tells a click from a drag by how far the mouse
// went between press and release, and offers the same click by keyboard.
class TkvToggleHandle : public QSplitterHandle {
 public:
  TkvToggleHandle(Qt::Orientation orientation, TkvToggleSplitter* parent)
      : QSplitterHandle(orientation, parent), m_splitter(parent) {
    setToolTip(parent->Hint());
    setAccessibleName(parent->Hint());
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    m_pressAt = event->globalPosition().toPoint();
    m_moved = false;
    QSplitterHandle::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    // Steps of 1 across and 1 down add up to 2 and still count as a click; 2 and 1 make a drag.
    // Once set, the flag stays until the next press, so dragging back to the start is no click.
    if ((event->globalPosition().toPoint() - m_pressAt).manhattanLength() > 2) m_moved = true;
    QSplitterHandle::mouseMoveEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The base class ends its own drag handling first, before a slot of HandleClicked changes the
    // sizes.
    QSplitterHandle::mouseReleaseEvent(event);
    // A drag sizes the panes; only a click shows or hides.
    if (event->button() == Qt::LeftButton && !m_moved) Q_EMIT m_splitter->HandleClicked();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      Q_EMIT m_splitter->HandleClicked();
      return;
    }
    QSplitterHandle::keyPressEvent(event);
  }

 private:
  TkvToggleSplitter* m_splitter;
  QPoint m_pressAt;
  bool m_moved = false;
};

void SetUpQuickList(QTableView* view, TkvQuickListModel* model, const QString& name) {
  view->setObjectName(name);
  view->setAccessibleName(model->headerData(0, Qt::Horizontal).toString());
  // Setting a model gives the view a new selection model, so the panel connects to the selection
  // only after this function has run.
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setShowGrid(false);
  view->setWordWrap(false);
  view->setTextElideMode(Qt::ElideRight);
  view->setFocusPolicy(Qt::StrongFocus);
  view->setDragEnabled(true);
  view->setDragDropMode(QAbstractItemView::DragOnly);
  view->verticalHeader()->hide();
  view->verticalHeader()->setDefaultSectionSize(18);
  view->horizontalHeader()->setStretchLastSection(true);
  view->setSortingEnabled(true);
  // Enabling sorting already sorts by the header's indicator, which starts out descending; this
  // makes the first order ascending.
  view->sortByColumn(0, Qt::AscendingOrder);
}

}  // namespace

// The base class is not called, so Qt's own drag of the model's data never runs. Without
// OnStartDrag nothing happens.
void TkvQuickListView::startDrag(Qt::DropActions supportedActions) {
  Q_UNUSED(supportedActions);
  if (OnStartDrag) OnStartDrag();
}

TkvToggleSplitter::TkvToggleSplitter(Qt::Orientation orientation, QString hint, QWidget* parent)
    : QSplitter(orientation, parent), m_hint(std::move(hint)) {
  setChildrenCollapsible(false);
}

// QSplitter calls this as widgets are added, after the constructor, so the hint the handle reads
// is already set.
QSplitterHandle* TkvToggleSplitter::createHandle() { return new TkvToggleHandle(orientation(), this); }

TkvQuickFilterPanel::TkvQuickFilterPanel(QWidget* parent)
    : QWidget(parent),
      m_artists(fkArtist, tr("Artist"), tr("[ All artists ]"), QStringLiteral("Unique Artists")),
      m_albums(fkAlbum, tr("Album"), tr("[ All albums ]"), QStringLiteral("Unique Albums")),
      m_spltAlbums(new TkvToggleSplitter(Qt::Vertical, tr("Click the splitter to show or hide the albums list"), this)),
      m_grdArtists(new TkvQuickListView),
      m_grdAlbums(new TkvQuickListView) {
  setObjectName(QStringLiteral("pnlFilters"));
  setAccessibleName(tr("Filter lists"));
  m_spltAlbums->setObjectName(QStringLiteral("spltAlbums"));
  SetUpQuickList(m_grdArtists, &m_artists, QStringLiteral("grdArtists"));
  SetUpQuickList(m_grdAlbums, &m_albums, QStringLiteral("grdAlbums"));
  m_grdAlbums->setMinimumHeight(AlbumsMinimumHeight);
  m_spltAlbums->addWidget(m_grdArtists);
  m_spltAlbums->addWidget(m_grdAlbums);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_spltAlbums);

  // The albums list folds away to nothing, so that its handle stays there to
  // be clicked again.
  m_spltAlbums->setCollapsible(1, true);
  connect(m_spltAlbums, &TkvToggleSplitter::HandleClicked, this, [this] {
    // With sizes {300, 150} a click keeps 150 and sets {450, 0}. The next click finds 0 and goes
    // back to {300, 150}, provided the minimum height is no more than 150.
    const QList<int> sizes = m_spltAlbums->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (sizes.value(1) > 0) {
      m_albumsHeight = sizes.value(1);
      m_spltAlbums->setSizes({total, 0});
    } else {
      const int height = std::max(m_albumsHeight, AlbumsMinimumHeight);
      m_spltAlbums->setSizes({std::max(total - height, 0), height});
    }
  });
  connect(m_grdArtists->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
    if (!m_building) Choose(false);
  });
  connect(m_grdAlbums->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
    if (!m_building) Choose(true);
  });
}

TkvQuickFilterPanel::~TkvQuickFilterPanel() = default;

void TkvQuickFilterPanel::Focus(QTableView* view, int row) {
  // The old value is kept and put back, not simply false, so a Focus within Build or Rebuild does
  // not end their silence early.
  const bool building = std::exchange(m_building, true);
  view->setCurrentIndex(view->model()->index(row, 0));
  view->scrollTo(view->currentIndex());
  m_building = building;
}

// Starts at row 1 to pass over the "all" row. Case is ignored as in BuildUniqueList, so a text is
// found even when another spelling now stands for it. Gives -1 when it is gone.
int TkvQuickFilterPanel::RowOfText(const TkvQuickListModel& model, const QString& text) const {
  for (int row = 1; row < model.rowCount(); ++row)
    if (model.TextAt(row).compare(text, Qt::CaseInsensitive) == 0) return row;
  return -1;
}

void TkvQuickFilterPanel::Build(const TkvTrackList& library) {
  // Only the address is kept, and Choose builds the albums from it later, so the list must live as
  // long as the panel can be used.
  m_library = &library;
  const bool building = std::exchange(m_building, true);
  m_artists.Build(library);
  m_albums.Build(library);
  Focus(m_grdArtists, 0);
  Focus(m_grdAlbums, 0);
  m_building = building;
}

// Builds both lists again and looks up the former choice by text. True means the state kind is
// unchanged. If the chosen album is gone but its artist remains, fsAlbum becomes fsArtist and the
// result is false.
bool TkvQuickFilterPanel::Rebuild(const TkvTrackList& library) {
  m_library = &library;
  const bool building = std::exchange(m_building, true);
  const TkvLibraryFilterState old = m_state;
  const bool withArtist = m_state.State == TkvLibraryFilterState::fsArtist || m_state.WithArtist;
  m_artists.Build(library);
  // Row 0 means no artist was chosen, above 0 that it was found, and -1 that it is gone. A lost
  // artist falls back to the "all" row and no longer narrows the albums.
  const int artistRow = withArtist ? RowOfText(m_artists, m_state.Artist) : 0;
  Focus(m_grdArtists, std::max(artistRow, 0));
  m_albums.Build(library, artistRow > 0 ? std::optional<QString>(m_artists.TextAt(artistRow)) : std::nullopt);
  const int albumRow = m_state.State == TkvLibraryFilterState::fsAlbum ? RowOfText(m_albums, m_state.Album) : 0;
  Focus(m_grdAlbums, std::max(albumRow, 0));
  m_building = building;
  if (artistRow >= 0 && albumRow >= 0) return true;
  // What is gone is no longer chosen; what remains stays.
  m_building = true;
  // Reads the state back from the rows just focused. Passing true keeps the album row, which false
  // would reset, and m_building holds back Chosen; the caller learns the outcome from the result.
  Choose(true);
  m_building = building;
  return old.State == m_state.State;
}

// Leaves the lists without even their "all" row. The state's Text is not touched.
void TkvQuickFilterPanel::Clear() {
  const bool building = std::exchange(m_building, true);
  m_artists.Clear();
  m_albums.Clear();
  m_building = building;
  m_state.State = TkvLibraryFilterState::fsNone;
  m_state.Artist.clear();
  m_state.Album.clear();
  m_state.WithArtist = false;
}

// Derives the state from the current rows. Coming from the artists, a former album choice is
// dropped and the albums are built again for that artist; coming from the albums, both rows count.
void TkvQuickFilterPanel::Choose(bool fromAlbums) {
  const int artistRow = m_grdArtists->currentIndex().row();
  const int albumRow = m_grdAlbums->currentIndex().row();
  const bool artistChosen = artistRow >= 0 && !m_artists.IsAllRow(artistRow);
  m_state.Artist = artistChosen ? m_artists.TextAt(artistRow) : QString();
  m_state.WithArtist = artistChosen;
  m_state.Album.clear();
  if (fromAlbums && albumRow >= 0 && !m_albums.IsAllRow(albumRow)) {
    m_state.State = TkvLibraryFilterState::fsAlbum;
    m_state.Album = m_albums.TextAt(albumRow);
  } else {
    m_state.State = artistChosen ? TkvLibraryFilterState::fsArtist : TkvLibraryFilterState::fsNone;
  }
  if (!fromAlbums && m_library) {
    // Rebuilding and refocusing the albums changes their current row, which would otherwise call
    // Choose again from within itself.
    const bool building = std::exchange(m_building, true);
    m_albums.Build(*m_library, artistChosen ? std::optional<QString>(m_state.Artist) : std::nullopt);
    Focus(m_grdAlbums, 0);
    m_building = building;
  }
  // Emitted last, so receivers find the state and the albums list already up to date.
  if (!m_building) Q_EMIT Chosen(fromAlbums);
}

// Goes one step wider: an album under an artist becomes that artist, an album alone becomes no
// choice. Chosen is not emitted, so the caller must apply the new state when this returns true.
bool TkvQuickFilterPanel::WidenAlbumChoice() {
  if (m_state.State != TkvLibraryFilterState::fsAlbum) return false;
  Focus(m_grdAlbums, 0);
  m_state.Album.clear();
  m_state.State = m_state.WithArtist ? TkvLibraryFilterState::fsArtist : TkvLibraryFilterState::fsNone;
  return true;
}

void TkvQuickFilterPanel::paintEvent(QPaintEvent* event) {
  Q_UNUSED(event);
  PaintSoftGradient(this);
}
