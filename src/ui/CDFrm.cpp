/*
 * Keeps the CD list in step with the disc in the selected drive. The drives are listed once on a
 * worker; after that a timer tick runs ProbeDrive(), and DriveProbed() starts a fill when the list
 * is empty or the disc's query string has changed. A fill reads the disc on a worker, asks the
 * CDDB client for titles and goes on to LookupDone(), which appends the tracks with or without a
 * match. m_driveIndex holds the drive a probe or read was started for, so an answer for a drive
 * since deselected is dropped. m_filling holds back the timer and new probes during a fill.
 */
#include "ui/CDFrm.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "audiolib/CdAudio.h"
#include "audiolib/Source.h"
#include "encoder/CDDBConnect.h"
#include "library/PublicDM.h"
#include "ui/CommandsDM.h"

namespace {

// The audio layer's calls open the drive, which may wait for a disc to spin
// up: they run on the worker pool only.
constexpr int MaxDrives = 10;

// Stops at the first drive without a description, so a position in the result is also the audio
// layer's drive number: if drive 2 has none, the result holds drives 0 and 1 even when more paths
// follow. ProbeDrive() and ReadDisc() are given such a position as their drive.
std::vector<TkvDriveEntry> ListDrives() {
  std::vector<TkvDriveEntry> list;
  const std::vector<std::string> paths = kva::CdDrives();
  for (int i = 0; i < MaxDrives && i < int(paths.size()); ++i) {
    const std::string description = kva::CdDriveDescription(i);
    if (description.empty()) break;
    list.push_back({QString::fromStdString(paths[std::size_t(i)]), QString::fromStdString(description)});
  }
  return list;
}

// Ready stays false while the door is open, and Query stays empty unless a disc is ready, so a
// caller can test Ready alone before it uses Query.
TkvDriveState ProbeDrive(int drive) {
  TkvDriveState state;
  state.DoorOpen = kva::CdDoorIsOpen(drive);
  if (!state.DoorOpen) state.Ready = kva::CdIsReady(drive);
  if (state.Ready) state.Query = QString::fromStdString(kva::CdCddbQuery(drive));
  return state;
}

// A track count of -1 is passed on as it is: the loop does not run and Query stays empty.
// Otherwise Lengths gets one entry per track, in track order.
TkvDiscContents ReadDisc(int drive) {
  TkvDiscContents disc;
  disc.TrackCount = kva::CdTrackCount(drive);
  for (int i = 0; i < disc.TrackCount; ++i) disc.Lengths.push_back(kva::CdTrackLength(drive, i));
  if (disc.TrackCount >= 0) disc.Query = QString::fromStdString(kva::CdCddbQuery(drive));
  return disc;
}

// Pads with a zero to two places and never cuts: 7 gives "07", 12 gives "12".
QString TwoDigits(int number) { return QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0')); }

}  // namespace

// ---------------------------------------------------------------------------
// TCDDBMultipleMatchesForm

TCDDBMultipleMatchesForm::TCDDBMultipleMatchesForm(const QStringList& entries, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CDDBMultipleMatchesForm"));
  setWindowTitle(QStringLiteral("Multiple matches found"));
  auto* layout = new QVBoxLayout(this);  // owned by the dialog
  auto* label = new QLabel(QStringLiteral("Select the correct CD (if any)"), this);
  m_list = new QListWidget(this);
  m_list->setObjectName(QStringLiteral("lstMatches"));
  m_list->setAccessibleName(label->text());
  m_list->addItems(entries);
  label->setBuddy(m_list);
  auto* buttons = new QDialogButtonBox(this);
  m_ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  m_ok->setDefault(true);
  // Nothing is selected at first. The selection handler below switches OK from then on, so that OK
  // has an entry for Chosen() to return.
  m_ok->setEnabled(false);
  layout->addWidget(label);
  layout->addWidget(m_list, 1);
  layout->addWidget(buttons);
  connect(m_list, &QListWidget::itemSelectionChanged, this,
          [this] { m_ok->setEnabled(!m_list->selectedItems().isEmpty()); });
  connect(m_list, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(420, 240);
}

TCDDBMultipleMatchesForm::~TCDDBMultipleMatchesForm() = default;

// ---------------------------------------------------------------------------
// TkvDriveComboBox

void TkvDriveComboBox::showPopup() {
  // Sent before the list opens, so the form has already stopped its timer when the list appears.
  Q_EMIT PopupShown();
  QComboBox::showPopup();
}

void TkvDriveComboBox::hidePopup() {
  // The list closes first; the signal then lets the form start its timer again. A repeated call
  // does no harm, as the form's handler merely clears a flag.
  QComboBox::hidePopup();
  Q_EMIT PopupHidden();
}

// ---------------------------------------------------------------------------
// TkvCDForm

TkvCDForm::TkvCDForm(QWidget* parent) : TkvBaseDataForm(parent) {
  setObjectName(QStringLiteral("CDForm"));

  auto* strip = new QWidget(this);  // owned by the form
  strip->setObjectName(QStringLiteral("pnlDrive"));
  auto* row = new QHBoxLayout(strip);  // owned by the strip
  row->setContentsMargins(4, 4, 4, 4);
  auto* caption = new QLabel(QStringLiteral("CD Drive:"), strip);
  m_drives = new TkvDriveComboBox(strip);
  m_drives->setObjectName(QStringLiteral("cbDrives"));
  m_drives->setAccessibleName(QStringLiteral("CD Drive"));
  m_drives->setFocusPolicy(Qt::StrongFocus);
  m_drives->setMinimumWidth(250);
  // Stays off until DrivesListed() has found at least one drive.
  m_drives->setEnabled(false);
  caption->setBuddy(m_drives);
  m_status = new QLabel(QStringLiteral("Drive status"), strip);
  m_status->setObjectName(QStringLiteral("lblStatus"));
  row->addWidget(caption);
  row->addWidget(m_drives);
  row->addSpacing(12);
  row->addWidget(m_status, 1);
  FormLayout()->insertWidget(0, strip);

  m_timer.setInterval(TimerInterval);
  connect(&m_timer, &QTimer::timeout, this, &TkvCDForm::Tick);
  connect(m_drives, &TkvDriveComboBox::PopupShown, this, [this] {
    m_popupOpen = true;
    UpdateTimer();
  });
  connect(m_drives, &TkvDriveComboBox::PopupHidden, this, [this] {
    m_popupOpen = false;
    UpdateTimer();
  });
  connect(m_drives, &QComboBox::currentIndexChanged, this, &TkvCDForm::DriveChanged);
  connect(&m_listWatcher, &QFutureWatcherBase::finished, this, &TkvCDForm::DrivesListed);
  connect(&m_probeWatcher, &QFutureWatcherBase::finished, this, &TkvCDForm::DriveProbed);
  connect(&m_readWatcher, &QFutureWatcherBase::finished, this, &TkvCDForm::DiscContentsRead);
  Initialize();
}

TkvCDForm::~TkvCDForm() {
  m_timer.stop();
  // A worker still running keeps its result to itself; the lookup is given
  // up before the list it would fill goes away.
  if (m_cddb) {
    // Disconnected before Cancel(), so that a signal sent while cancelling cannot call
    // LookupDone() on a form being destroyed.
    m_cddb->disconnect(this);
    m_cddb->Cancel();
    // A message box of the lookup may be open with the client on the stack
    // below it: the client goes when that stack has unwound.
    m_cddb.release()->deleteLater();
  }
}

void TkvCDForm::SetupColumns() {
  BindList(&PublicData().CD());
  AddColumn({fkTrackNo, QStringLiteral("#"), 35, false, true, TkvGridDelegate::edSpin});
  AddColumn({fkArtist, QStringLiteral("Artist"), 150});
  AddColumn({fkTitle, QStringLiteral("Title"), 150});
  AddColumn({fkAlbum, QStringLiteral("Album"), 150});
  AddColumn({fkDuration, QStringLiteral("Duration"), 50, true});
  AddColumn({fkFileName, QStringLiteral("FileName"), 250, true});
}

void TkvCDForm::FillPopupMenu(QMenu& menu) {
  TkvBaseDataForm::FillPopupMenu(menu);
  menu.addSeparator();
  menu.addAction(&Commands().actSelectionToEncoder);
  menu.addAction(&Commands().actOnlineInfo);
}

QString TkvCDForm::DriveText(const TkvDriveEntry& drive) {
  // A device is named by its node ("sr0"), an image by its file name.
  return QStringLiteral("%1: %2").arg(QFileInfo(drive.Path).fileName(), drive.Description);
}

// Numbers count from 1: "/dev/sr0" and 3 give "/dev/sr0/Track03.cda".
QString TkvCDForm::TrackFileName(const QString& drivePath, int number) {
  return drivePath + QLatin1String("/Track") + TwoDigits(number) + QLatin1String(".cda");
}

void TkvCDForm::ActivateView() {
  TkvBaseDataForm::ActivateView();
  FillDriveList();
}

void TkvCDForm::showEvent(QShowEvent* event) {
  TkvBaseDataForm::showEvent(event);
  FillDriveList();
  UpdateTimer();
}

void TkvCDForm::hideEvent(QHideEvent* event) {
  TkvBaseDataForm::hideEvent(event);
  UpdateTimer();
}

void TkvCDForm::FillDriveList() {
  // ActivateView() and showEvent() both come here, in either order and repeatedly. The flag is not
  // cleared again, so the drives are listed once in the form's life.
  if (m_drivesRequested) return;
  m_drivesRequested = true;
  m_listWatcher.setFuture(QtConcurrent::run(ListDrives));
}

void TkvCDForm::DrivesListed() {
  m_driveList = m_listWatcher.result();
  m_drivesListed = true;
  {
    // Filling the box changes its current index, which would otherwise run DriveChanged() for a
    // choice the user did not make.
    const QSignalBlocker blocker(m_drives);
    m_drives->clear();
    for (const TkvDriveEntry& drive : m_driveList) m_drives->addItem(DriveText(drive));
    if (m_driveList.empty()) m_drives->addItem(QStringLiteral("No CD-Players found"));
    m_drives->setCurrentIndex(0);
  }
  m_drives->setEnabled(!m_driveList.empty());
  // Without a drive no probe will ever run, so the question of what the drive holds is settled
  // here.
  if (m_driveList.empty()) m_discRead = true;
  UpdateTimer();
}

// Derives the timer's state afresh from the flags, so it is called after a change to any of them
// and may be called too often. A running timer is left alone, because start() would begin its
// interval again.
void TkvCDForm::UpdateTimer() {
  const bool run = isVisible() && m_drivesListed && !m_driveList.empty() && !m_popupOpen && !m_filling;
  if (run && !m_timer.isActive()) m_timer.start();
  else if (!run) m_timer.stop();
}

// The "No CD-Players found" entry has index 0 while m_driveList is empty; the range check turns it
// into an empty path.
QString TkvCDForm::DrivePath() const {
  const int index = m_drives->currentIndex();
  return index >= 0 && index < int(m_driveList.size()) ? m_driveList[std::size_t(index)].Path : QString();
}

void TkvCDForm::DriveChanged() {
  // Another drive: its disc is listed afresh.
  if (m_cddb) m_cddb->Cancel();
  ClearList();
  // m_driveIndex keeps its old value on purpose of the checks elsewhere: a probe or read still
  // running no longer matches the box, and its answer is dropped.
  m_listedQuery.clear();
}

void TkvCDForm::Tick() {
  // One question at a time: a slow drive only makes the ticks wait.
  if (m_probeWatcher.isRunning() || m_filling) return;
  // Set on the window's thread before the worker starts. As no tick gets here during a probe or a
  // fill, the value stays that of the pending question until it is answered.
  m_driveIndex = m_drives->currentIndex();
  if (m_driveIndex < 0 || m_driveIndex >= int(m_driveList.size())) return;
  m_probeWatcher.setFuture(QtConcurrent::run(ProbeDrive, m_driveIndex));
}

void TkvCDForm::DriveProbed() {
  const TkvDriveState state = m_probeWatcher.result();
  // The answer is for a drive no longer chosen, or came while filling.
  if (m_driveIndex != m_drives->currentIndex() || m_filling) return;
  m_status->setText(state.DoorOpen ? QStringLiteral("Door opened")
                                   : QStringLiteral("Door closed") + (state.Ready ? QLatin1String(" - CD found")
                                                                                  : QLatin1String(" - No CD in drive")));
  // An open door counts as no disc too, since ProbeDrive() leaves Ready false then.
  if (!state.Ready) {
    ClearList();
    m_listedQuery.clear();
    m_discRead = true;
    return;
  }
  // The same disc with tracks listed is left alone, so edits in the list survive the ticks. An
  // empty list is filled again even when the query string is unchanged.
  if (List()->Count() == 0 || state.Query != m_listedQuery) StartFilling();
  else m_discRead = true;
}

void TkvCDForm::StartFilling() {
  // Set before UpdateTimer(), which reads it and stops the timer. A path that ends the fill has to
  // clear the flag and call UpdateTimer() again, or the drive is no longer watched.
  m_filling = true;
  UpdateTimer();
  m_readWatcher.setFuture(QtConcurrent::run(ReadDisc, m_driveIndex));
}

void TkvCDForm::DiscContentsRead() {
  m_disc = m_readWatcher.result();
  // Another drive was chosen during the read: the result is dropped and the timer goes on to probe
  // the new one.
  if (m_driveIndex != m_drives->currentIndex()) {
    m_filling = false;
    UpdateTimer();
    return;
  }
  ClearList();
  m_listedQuery.clear();
  // The list stays empty, so the next probe that finds the disc ready tries the read again.
  if (m_disc.TrackCount == -1) {
    m_filling = false;
    UpdateTimer();
    return;
  }
  m_status->setText(QStringLiteral("Querying freedb..."));
  m_cddb = std::make_unique<TCDDBConnect>();
  // Read for each disc: a changed server or proxy counts from the next one.
  m_cddb->LoadSettings();
  // Called when the server offers several entries. It returns at once with the dialog open; the
  // answer goes to choose() later, when the dialog finishes, with -1 for no choice.
  m_cddb->SetMatchChooser([this](const QStringList& entries, std::function<void(int)> choose) {
    m_matches = new TCDDBMultipleMatchesForm(entries, this);  // owned by this form until it closes
    m_matches->setAttribute(Qt::WA_DeleteOnClose);
    m_matches->setWindowModality(Qt::WindowModal);
    connect(m_matches, &QDialog::finished, this, [this, choose](int result) {
      // The selection is read before m_matches is cleared, while the dialog still exists: deletion
      // on close is deferred to the event loop.
      const int chosen = result == QDialog::Accepted ? m_matches->Chosen() : -1;
      m_matches = nullptr;
      choose(chosen);
    });
    m_matches->open();
  });
  // Connected before Lookup(), so that an end reported during that call is not missed.
  connect(m_cddb.get(), &TCDDBConnect::LookupFinished, this, &TkvCDForm::LookupDone);
  // The exchanges do not hold the window up; the cursor tells they run.
  setCursor(Qt::BusyCursor);
  m_cddb->SetDiscInfo(m_disc.Query);
  m_cddb->Lookup();
}

void TkvCDForm::LookupDone(bool found) {
  unsetCursor();
  // A choice still open is now pointless. reject() runs the finished handler at once, which clears
  // m_matches and passes -1 to the client, so this must come before the client is released.
  if (m_matches) m_matches->reject();
  // Reads the artist, album and titles from m_cddb, so it too has to run before the release below.
  AppendTracks(found);
  // The client may still be on the stack that emitted the signal.
  if (m_cddb) m_cddb.release()->deleteLater();
  m_filling = false;
  m_discRead = true;
  UpdateTimer();
}

void TkvCDForm::AppendTracks(bool found) {
  // The box has moved to another drive, whose list must not receive this disc's tracks.
  if (m_driveIndex != m_drives->currentIndex()) return;
  const QString artist = found ? m_cddb->Artist() : QString();
  const QString album = found ? m_cddb->Album() : QString();
  const QString genre = found ? m_cddb->Category() : QString();
  const QStringList titles = found ? m_cddb->TrackTitles() : QStringList();
  const QString drivePath = DrivePath();
  TkvTrackList& list = *List();
  {
    TkvListUpdate update(list);
    for (int i = 0; i < m_disc.TrackCount; ++i) {
      const qint64 length = i < int(m_disc.Lengths.size()) ? m_disc.Lengths[std::size_t(i)] : -1;
      QString titleText = length == -1 ? QStringLiteral("(data)") : QString();
      TkvTrack* track = list.AddNew();
      track->SetDriveIndex(m_driveIndex);
      track->SetTrackNo(TwoDigits(i + 1));
      track->SetFileName(TrackFileName(drivePath, i + 1));
      track->UpdateTypeKey();
      track->SetAlbumArtist(artist);
      track->SetArtist(artist);
      track->SetAlbum(album);
      track->SetGenre(genre);
      // A title from the server replaces "(data)" as well; without one, a data track keeps that
      // text.
      if (i < titles.size()) titleText = titles[i];
      // Splits at the first slash only: "Ann/One/Two" gives the artist "Ann" and the title
      // "One/Two". The album artist stays that of the disc.
      const qsizetype slash = titleText.indexOf(QLatin1Char('/'));
      QString title = titleText;
      if (slash >= 0) {
        // A disc of several artists names each track's own.
        track->SetArtist(titleText.left(slash).trimmed());
        title = titleText.mid(slash + 1).trimmed();
      }
      // Reached when the server gave no title, or nothing after the slash: track 7 is then called
      // "Track07".
      if (title.isEmpty()) title = QLatin1String("Track") + TwoDigits(i + 1);
      track->SetTitle(title);
      // The layer's lengths are of decoded float frames at 44100 Hz.
      if (length != -1) track->SetDuration(qint32(length / (qint64(44100) * kva::kBytesPerFrame)));
      // CD tracks are never read from or written to tags.
      track->SetFlags(tfTagNotSupported);
    }
  }
  // Set last, from the query string read together with the tracks. DriveProbed() compares later
  // probes with it.
  m_listedQuery = m_disc.Query;
}

void TkvCDForm::ClearList() {
  TkvTrackList& list = *List();
  // DriveProbed() calls this at each tick without a disc; leaving early spares an empty list a
  // pointless update.
  if (list.Count() == 0) return;
  TkvListUpdate update(list);
  list.Clear();
}
