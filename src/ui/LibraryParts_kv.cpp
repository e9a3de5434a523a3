#include "ui/LibraryParts_kv.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "tags/Tags_kv.h"

namespace {

QString FieldText(const TkvTrack& track, int key) {
  return key == fkAlbum ? track.Album() : track.Artist();
}

bool IsAllTrack(const TkvTrack& track) {
  return track.Utf8(TkvTrack::txFileName) == QByteArrayView(QuickFilterAllFile);
}

}  // namespace

void BuildUniqueList(const TkvTrackList& source, int key, const QString& allCaption,
                     const QString& onlyArtist, Qt::SortOrder order, TkvTrackList& out) {
  std::vector<std::unique_ptr<TkvTrack>> rows;
  {
    TkvListLocker lock;
    std::unordered_set<QString> seen;
    for (int i = 0; i < source.Count(); ++i) {
      const TkvTrack* track = source.Get(i);
      if (!onlyArtist.isNull() && track->Artist().compare(onlyArtist, Qt::CaseInsensitive) != 0)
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
  for (auto& row : rows) sorted.emplace_back(FieldText(*row, key), std::move(row));
  std::stable_sort(sorted.begin(), sorted.end(), [order](const auto& a, const auto& b) {
    const int c = a.first.compare(b.first, Qt::CaseInsensitive);
    return order == Qt::AscendingOrder ? c < 0 : c > 0;
  });

  TkvListUpdate update(out);
  out.Clear();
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

void TkvQuickListModel::Build(const TkvTrackList& source, const QString& onlyArtist) {
  beginResetModel();
  m_onlyArtist = onlyArtist;
  BuildUniqueList(source, m_key, m_allCaption, onlyArtist, m_order, m_list);
  endResetModel();
}

void TkvQuickListModel::Clear() {
  beginResetModel();
  m_list.Clear();
  endResetModel();
}

TkvTrack* TkvQuickListModel::TrackAt(int row) const {
  TkvListLocker lock;
  return row >= 0 && row < m_list.Count() ? m_list.Get(row) : nullptr;
}

bool TkvQuickListModel::IsAllRow(int row) const {
  TkvListLocker lock;
  const TkvTrack* track = TrackAt(row);
  return track && IsAllTrack(*track);
}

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

void TkvQuickListModel::sort(int column, Qt::SortOrder order) {
  if (column != 0) return;
  m_order = order;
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
    for (int i = 1; i < m_list.Count(); ++i) tracks.push_back(m_list.Get(i));
    std::stable_sort(tracks.begin(), tracks.end(), [this, order](TkvTrack* a, TkvTrack* b) {
      const int c = FieldText(*a, m_key).compare(FieldText(*b, m_key), Qt::CaseInsensitive);
      return order == Qt::AscendingOrder ? c < 0 : c > 0;
    });
    for (int i = 0; i < int(tracks.size()); ++i) {
      const int from = m_list.IndexOf(tracks[i]);
      if (from != i + 1) m_list.Move(from, i + 1);
    }
  }
  QModelIndexList after;
  after.reserve(before.size());
  for (const TkvTrack* track : held) after.push_back(index(m_list.IndexOf(track), 0));
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged();
}

TkvRowFilter TkvLibraryFilterState::RowFilter(std::function<bool(const TkvTrack&)> extra) const {
  TkvRowFilter filter;
  filter.Extra = std::move(extra);
  if (State == fsArtist || (State == fsAlbum && !Artist.isEmpty()))
    filter.Equal.emplace_back(fkArtist, Artist);
  if (State == fsAlbum) filter.Equal.emplace_back(fkAlbum, Album);
  if (!Text.isEmpty()) {
    filter.Text = Text;
    filter.TextKeys = LibraryTextFilterKeys();
  }
  return filter;
}

const std::vector<int>& LibraryTextFilterKeys() {
  static const std::vector<int> keys{fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName};
  return keys;
}

void PaintSoftGradient(QWidget* widget) {
  QPainter painter(widget);
  const QColor face = widget->palette().color(QPalette::Button);
  QLinearGradient gradient(0, 0, 0, widget->height());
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

void TkvAlbumInfoStrip::FocusChanged() { m_timer.start(); }

void TkvAlbumInfoStrip::UpdateNow() {
  m_timer.stop();
  QString artist, albumArtist, album, year, fileName;
  quint16 flags = 0;
  bool found = false;
  {
    TkvListLocker lock;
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
  if (!albumArtist.isEmpty() && albumArtist != artist)
    artist += QStringLiteral(" (") + albumArtist + QLatin1Char(')');
  const QString none = QStringLiteral("-");
  m_lblArtist->setText(artist);
  m_lblAlbum->setText(album.isEmpty() ? none : album);
  m_lblYear->setText(year.isEmpty() ? none : year);

  const quint64 number = ++m_readNumber;
  if (!found) {
    ShowPicture(QImage());
    return;
  }
  ++m_reading;
  QPointer<TkvAlbumInfoStrip> self(this);
  QThreadPool::globalInstance()->start([self, number, fileName, flags] {
    // A track of no list of its own: the library's may change meanwhile.
    TkvTrack track;
    track.SetFileName(fileName);
    track.SetFlags(flags);
    QImage image = ReadTagPicture(track);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, number, image] {
      if (!self) return;
      --self->m_reading;
      if (number == self->m_readNumber) self->ShowPicture(image);
    });
  });
}

void TkvAlbumInfoStrip::ShowPicture(const QImage& image) {
  m_picture = image;
  ScalePicture();
  Q_EMIT PictureShown();
}

void TkvAlbumInfoStrip::ScalePicture() {
  const int side = std::max(1, height() - 4);
  m_imgAlbum->setFixedWidth(side);
  if (m_picture.isNull()) {
    m_imgAlbum->clear();
    return;
  }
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
