#include "library/PublicDM.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringTokenizer>
#include <QUrl>

#include <algorithm>

#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "fileio/AtomicFile.h"
#include "library/StreamFormats_kv.h"
#include "library/TagHooks_kv.h"

namespace {

struct TkvListDef {
  const char* Name;
  const char* Caption;
  const char* File;  // below data/, or none
  bool Unique;
  bool RemoveOnPlay;
};

const TkvListDef kListDefs[TkvPublicDataModule::ListCount] = {
    {"Database", "Music files", "Default.kvd", true, false},
    {"Queue", "Queued records", "Queue.kvd", false, true},
    {"Radio", "Radio stations", "Radio.kvd", true, false},
    {"CD", "CD tracks", nullptr, true, false},
    {"History", "History records", nullptr, false, false},
    {"Encoder", "Tracks to encode", nullptr, true, false},
};

const char* const kFileManagerService = "org.freedesktop.FileManager1";
const char* const kFileManagerPath = "/org/freedesktop/FileManager1";

// The format table's key of a file: its extension with the dot.
QString TypeKeyOf(const QString& fileName) {
  return QLatin1Char('.') + QFileInfo(fileName).suffix();
}

}  // namespace

TkvPublicDataModule::TkvPublicDataModule() {
  const QString home = ProgramFolder();
  QDir().mkpath(home + QLatin1String("logs"));
  QDir().mkpath(home + QLatin1String("data"));
  OpenLog(home);
  ApplyLookAndFeel();

  for (int i = 0; i < ListCount; ++i) {
    const TkvListDef& def = kListDefs[i];
    auto list = std::make_unique<TkvTrackList>();
    list->Name = QString::fromLatin1(def.Name);
    list->Caption = QString::fromLatin1(def.Caption);
    list->Unique = def.Unique;
    list->RemoveOnPlay = def.RemoveOnPlay;
    if (def.File) list->SetListFile(home + QLatin1String("data/") + QLatin1String(def.File));
    list->OnChange = [this](TkvTrackList* changed) { ListChanged(changed); };
    m_lists[size_t(i)] = std::move(list);
  }

  SetHandler(PM_SETTINGSCHANGED, &TkvPublicDataModule::OnSettingsChanged);
  SetHandler(PM_TAGSETTINGSCHANGED, &TkvPublicDataModule::OnTagSettingsChanged);
}

TkvPublicDataModule::~TkvPublicDataModule() {
  // Views detach themselves; by now they may be gone, so they are not touched.
  m_views.clear();
  for (auto it = m_lists.rbegin(); it != m_lists.rend(); ++it) it->reset();
  CloseLog();
}

TkvTrackList* TkvPublicDataModule::ListAt(int index) const {
  return index >= 0 && index < ListCount ? m_lists[size_t(index)].get() : nullptr;
}

TkvTrackList* TkvPublicDataModule::GetList(const QString& name) const {
  for (const auto& list : m_lists)
    if (list->Name.compare(name, Qt::CaseInsensitive) == 0) return list.get();
  return nullptr;
}

void TkvPublicDataModule::SaveLists() {
  for (const auto& list : m_lists)
    if (list->Modified() && !list->ListFile().isEmpty()) list->SaveToFile();
}

void TkvPublicDataModule::ApplyLookAndFeel() {
  const TkvAppSettings& settings = AppSettings();
  m_nativeStyle = settings.NativeStyle();
  m_lookAndFeel = settings.NonNativeStyle();
}

void TkvPublicDataModule::OnSettingsChanged(TkvMessage&) {
  ApplyLookAndFeel();
  // What the base handler does for every service.
  SaveSettings();
}

void TkvPublicDataModule::OnTagSettingsChanged(TkvMessage&) {
  // Whether FLAC, Ogg, Opus and M4A tags may be written may have changed.
  for (const auto& list : m_lists) list->RefreshTagsReadOnly();
}

void TkvPublicDataModule::ListChanged(TkvTrackList* list) {
  // Runs on whichever thread released the list lock: only post.
  const quint8 pending = list->PendingChanges();
  qintptr what = 0;
  if (pending & TkvTrackList::pcTrackChanged) what |= 1;
  if (pending & TkvTrackList::pcListChanged) what |= 2;
  // The notice is delivered under the list lock, so the view stays put.
  if (list->View) list->View->Refresh();
  PostToAll(PM_LISTCHANGED, ToParam(list), what);
}

void TkvPublicDataModule::ReadTags(TkvTrack& track, TkvTrackList* lockOwner) {
  if (TagHooks().ReadTrackTags) TagHooks().ReadTrackTags(lockOwner, track);
}

void TkvPublicDataModule::PlayTrack(TkvTrack& track) {
  // Until the player is linked in, whoever plays listens on PlayRequested.
  if (PlayRequested) PlayRequested(track);
}

void TkvPublicDataModule::AddFiles(const QString& text, TkvTrackList* target, bool play) {
  SendToAll(PM_STATUSTEXT, 0, QStringLiteral("Adding files from the Explorer..."));
  {
    TkvTrackList added;
    for (QStringView line : QStringTokenizer(text, u'\n')) {
      if (line.endsWith(u'\r')) line.chop(1);
      if (line.isEmpty()) continue;
      const QString fileName = line.toString();
      if (!IsSupported(TypeKeyOf(fileName))) continue;
      TkvTrack* track = added.AddNew();
      track->SetFileName(fileName);
      ReadTags(*track, &added);
    }
    if (target) target->AddCopies(added);
    if (play && added.Count() > 0) {
      TkvTrack& first = *added.Get(0);
      PlayTrack(first);
      if (target && target->RemoveOnPlay)
        if (TkvTrack* queued = target->FindByFile(first.FileName())) target->Remove(queued);
    }
  }
  PostToAll(PM_STATUSTEXT, 0, QString());
}

bool TkvPublicDataModule::AddFileToList(const QString& fileName, TkvTrackList& list) {
  if (!IsSupported(TypeKeyOf(fileName))) return false;
  if (list.Unique && list.FindByFile(fileName)) return false;
  // The file is read before the list is locked: other threads (the window)
  // never wait for a disk.
  TkvTrack scratch;
  scratch.SetFileName(fileName);
  ReadTags(scratch, nullptr);
  // Checked again under the lock so two workers cannot both add the file.
  TkvListUpdate update(list);
  if (list.Unique && list.FindByFile(fileName)) return false;
  TkvTrack* track = list.AddNew();
  track->Assign(scratch);
  track->SetBitRate(scratch.BitRate());
  return true;
}

void TkvPublicDataModule::AttachView(IkvDataView* view) {
  if (!view) return;
  if (std::find(m_views.begin(), m_views.end(), view) == m_views.end()) m_views.push_back(view);
  if (TkvTrackList* list = view->List()) {
    TkvListLocker lock;
    list->View = view;
  }
}

void TkvPublicDataModule::DetachView(IkvDataView* view) {
  if (!view) return;
  m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
  if (TkvTrackList* list = view->List()) {
    TkvListLocker lock;
    if (list->View == view) list->View = nullptr;
  }
}

IkvDataView* TkvPublicDataModule::ViewOf(const TkvTrackList* list) const {
  if (!list || !list->View) return nullptr;
  for (IkvDataView* view : m_views)
    if (static_cast<IkvListRows*>(view) == list->View) return view;
  return nullptr;
}

const std::vector<TkvTrack*>& TkvPublicDataModule::SelectedTracks(const IkvDataView& view) {
  m_selectedTracks.clear();
  m_seen.clear();
  const int rows = view.SelectedRowCount();
  for (int i = 0; i < rows; ++i) {
    // Append the row's tracks, then keep only those not seen before.
    size_t kept = m_selectedTracks.size();
    view.AppendSelectedRowTracks(i, m_selectedTracks);
    for (size_t j = kept; j < m_selectedTracks.size(); ++j) {
      TkvTrack* track = m_selectedTracks[j];
      if (track && m_seen.insert(track).second) m_selectedTracks[kept++] = track;
    }
    m_selectedTracks.resize(kept);
  }
  return m_selectedTracks;
}

const std::vector<TkvTrack*>& TkvPublicDataModule::ViewTracks(const IkvDataView& view) {
  m_viewTracks.clear();
  const int rows = view.RowCount();
  m_viewTracks.reserve(size_t(std::max(rows, 0)));
  for (int r = 0; r < rows; ++r)
    if (TkvTrack* track = view.RowTrack(r)) m_viewTracks.push_back(track);
  return m_viewTracks;
}

TkvTrack* TkvPublicDataModule::NextInView(const TkvTrack* track) {
  if (!track) return nullptr;
  IkvDataView* view = ViewOf(track->Owner());
  if (!view) return nullptr;
  const int rows = view->RowCount();
  // A track the view filters out continues from the top.
  int current = -1;
  for (int r = 0; r < rows; ++r) {
    if (view->RowTrack(r) == track) {
      current = r;
      break;
    }
  }
  // Group rows have no track and are passed over.
  for (int step = 1; step <= rows; ++step) {
    if (TkvTrack* next = view->RowTrack((current + step) % rows)) {
      view->FocusTrack(next);
      return next;
    }
  }
  return nullptr;
}

void TkvPublicDataModule::PlaySelection(IkvDataView& view, int mode) {
  TkvTrackList* list = view.List();
  if (!list) return;
  TkvTrack* focused = view.FocusedTrack();
  const bool queueView = list->RemoveOnPlay;
  if (!queueView) {
    TkvTrackList& queue = Queue();
    TkvListUpdate update(queue);
    for (const TkvTrack* track : SelectedTracks(view)) queue.AddNew()->Assign(*track);
    // The focused track plays now, so it does not wait in the queue as well.
    if (mode == 0 && focused)
      if (TkvTrack* queued = queue.FindByFile(focused->FileName())) queue.Remove(queued);
  }
  if (focused && (mode == 0 || queueView)) {
    PlayTrack(*focused);
    if (queueView) view.DeleteFocusedRow();
  }
}

void TkvPublicDataModule::SelectionToEncoder(const IkvDataView& view) {
  TkvTrackList& encoder = Encoder();
  TkvListUpdate update(encoder);
  TkvTrackList copies;
  for (const TkvTrack* track : SelectedTracks(view)) copies.AddNew()->Assign(*track);
  // AddCopies skips the files the encoder list holds already.
  encoder.AddCopies(copies);
}

void TkvPublicDataModule::LocatePlayingTrack(IkvDataView& view, const QString& playingFileName) {
  TkvTrackList* list = view.List();
  if (!list) return;
  if (TkvTrack* track = list->FindByFile(playingFileName)) view.FocusTrack(track);
}

void TkvPublicDataModule::OpenInExplorer(const IkvDataView& view) {
  const TkvTrack* track = view.FocusedTrack();
  if (!track) return;
  const QString fileName = track->FileName();
  m_revealFolder = QFileInfo(fileName).absolutePath();

  QDBusMessage call = QDBusMessage::createMethodCall(
      QLatin1String(kFileManagerService), QLatin1String(kFileManagerPath),
      QLatin1String(kFileManagerService), QStringLiteral("ShowItems"));
  call << QStringList{QString::fromUtf8(QUrl::fromLocalFile(fileName).toEncoded())} << QString();
  // Asynchronous: a file manager that is slow to start must not freeze the
  // windows. A desktop without one gets the folder opened instead.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() ||
      !bus.callWithCallback(call, this, nullptr, SLOT(ShowItemsFailed(QDBusError))))
    ShowItemsFailed(QDBusError());
}

void TkvPublicDataModule::ShowItemsFailed(const QDBusError&) {
  // With two requests in flight the later folder opens; it is the one wanted.
  QDesktopServices::openUrl(QUrl::fromLocalFile(m_revealFolder));
}

void TkvPublicDataModule::ExportM3U(const IkvDataView& view, const QString& fileName) {
  AppSettings().SetLastExportPath(QFileInfo(fileName).absolutePath() + QLatin1Char('/'));
  QByteArray data;
  {
    TkvListLocker lock;  // tag workers may be changing the texts
    const std::vector<TkvTrack*>& tracks = SelectedTracks(view);
    if (tracks.empty()) return;
    data += "#EXTM3U\r\n";
    for (const TkvTrack* track : tracks) {
      data += "#EXTINF:";
      data += QByteArray::number(track->Duration());
      data += ',';
      data.append(track->Utf8(TkvTrack::txArtist));
      data += " - ";
      data.append(track->Utf8(TkvTrack::txTitle));
      data += "\r\n";
      data.append(track->Utf8(TkvTrack::txFileName));
      data += "\r\n";
    }
  }
  QString error;
  if (!kvio::WriteFileAtomically(fileName, data, &error))
    throw EKivoError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, error));
}

void TkvPublicDataModule::AppendPlayHistory(const QString& composedTitle) {
  const QLocale locale = QLocale::system();
  const QDateTime now = QDateTime::currentDateTime();
  const QString line = locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                       locale.toString(now.time(), QLocale::LongFormat) + QLatin1String("  ") +
                       composedTitle + QLatin1Char('\n');
  QFile file(ProgramFolder() + QLatin1String("PlayHistory.txt"));
  // The history is a courtesy: failing to write it never stops playing.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(line.toUtf8()) < 0)
    Log(QStringLiteral("Error! Play history not written: %1").arg(file.errorString()),
        QStringLiteral("Library"));
}

TkvPublicDataModule& PublicData() { return SingletonOf<TkvPublicDataModule>(); }
