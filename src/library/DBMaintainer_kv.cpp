#include "library/DBMaintainer_kv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <sys/stat.h>

#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"

namespace {

const QString kSource = QStringLiteral("DBMaintainer");

struct TkvJobText {
  const char* LogLine;  // at start; none for the loader
  const char* Status;   // PM_TASKTEXT at start
};

const TkvJobText kJobTexts[] = {
    {nullptr, nullptr},
    {"Auto-saving the databases", "Saving Databases..."},
    {"Checking the databases for missing files", "Checking files..."},
    {"Refreshing the tags", "Refreshing tags..."},
    {"Saving tags in the background", "Saving tags..."},
};

enum class TkvFileState { fsPresent, fsMissing, fsUnknown };

// Whether a track's file is there. A folder that cannot be looked into says
// nothing about the file: such a track keeps its state (and is never removed
// for it).
TkvFileState FileState(const QString& fileName, int* error) {
  if (fileName.isEmpty()) return TkvFileState::fsMissing;
  struct stat st {};
  const QByteArray name = QFile::encodeName(fileName);
  if (::stat(name.constData(), &st) == 0)
    return S_ISDIR(st.st_mode) ? TkvFileState::fsMissing : TkvFileState::fsPresent;
  *error = errno;
  if (errno == ENOENT || errno == ENOTDIR) return TkvFileState::fsMissing;
  return TkvFileState::fsUnknown;
}

// The track at index i when it still is the one taken before (a track the
// main thread deleted or moved meanwhile is skipped). Call under the lock.
TkvTrack* StillThere(TkvTrackList& list, int i, const TkvTrack* track, const QString& fileName) {
  if (i >= list.Count() || list.Get(i) != track) return nullptr;
  TkvTrack* t = list.Get(i);
  return t->FileName() == fileName ? t : nullptr;
}

// What a tag write takes from a track; a track whose fields differ from the
// ones written was edited during the write.
struct TkvTagFields {
  explicit TkvTagFields(const TkvTrack& t)
      : Texts{t.Artist(), t.Title(), t.Album(), t.AlbumArtist(), t.Genre(),
              t.TrackNo(), t.Year(), t.Comment(), t.PicturePath()},
        Rating(t.Rating()),
        PlayCount(t.PlayCount()) {}
  bool operator==(const TkvTagFields&) const = default;
  QString Texts[9];
  quint8 Rating;
  qint32 PlayCount;
};

}  // namespace

// ---------------------------------------------------------------------------
// TkvTaskThread

TkvTaskThread::TkvTaskThread(TkvDBMaintainer& owner, std::vector<TkvTrackList*> lists)
    : m_owner(owner), m_lists(std::move(lists)) {}

TkvTaskThread::~TkvTaskThread() {
  requestInterruption();
  wait();
}

void TkvTaskThread::run() {
  try {
    Execute();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TkvTaskThread::HandleException(std::exception_ptr failure) {
  QString message;
  try {
    std::rethrow_exception(failure);
  } catch (const EJobAborted&) {
    return;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown error in a maintenance job");
  }
  Log(QStringLiteral("Error! %1").arg(message), kSource);
  // The thread is freed by the end handler, which is queued after this.
  QMetaObject::invokeMethod(&m_owner, [this, message] { ShowException(message); }, Qt::QueuedConnection);
}

void TkvTaskThread::ShowException(const QString& message) { ShowError(message); }

void TkvTaskThread::DeliverChanges() {
  TkvTrackList* list = m_list;
  const quint8 bits = m_changes;
  m_changes = 0;
  if (!list || bits == 0) return;
  QMetaObject::invokeMethod(
      &m_owner,
      [list, bits] {
        // One notice for the whole job's changes to the list.
        // Only the notice: whether the list needs saving was settled by the
        // changes themselves.
        list->BeginUpdate();
        const bool modified = list->Modified();
        list->SetPendingChanges(quint8(list->PendingChanges() | bits));
        list->SetModified(modified);
        list->EndUpdate();
      },
      Qt::QueuedConnection);
}

void TkvTaskThread::Gather(TkvTrackList& list) {
  const quint8 pending = list.PendingChanges();
  if (pending == 0) return;
  m_changes |= pending;
  const bool modified = list.Modified();
  list.SetPendingChanges(0);
  list.SetModified(modified);
}

void TkvTaskThread::Progress(int index, int count) {
  if (count <= 0) return;
  const int p = int(qint64(index) * 100 / count);
  if (p <= m_lastProgress) return;
  m_lastProgress = p;
  PostToAll(PM_PROGRESS, p, 100);
}

void TkvTaskThread::SetList(TkvTrackList* list) {
  m_list = list;
  m_changes = 0;
  m_lastProgress = 0;
}

// ---------------------------------------------------------------------------
// The jobs

void TkvLoadDatabasesThread::Execute() {
  for (TkvTrackList* list : Lists()) {
    SetList(list);
    {
      TkvListLocker lock;
      list->LoadFromFile();
      const bool changed = list->Modified();
      // The load's own notice is replaced by the one below.
      list->SetPendingChanges(0);
      // A file of an older version is written anew at the next save; an
      // unchanged current one is not rewritten.
      const qint64 version = list->FileVersion();
      list->SetModified(changed || (version != 0 && version < TkvTrackList::CurrentFileVersion));
    }
    m_changes = TkvTrackList::pcListChanged;
    DeliverChanges();
    ListDone();
  }
  SetList(nullptr);
  LoadWordLists();
  m_owner.m_wordListsLoaded = true;
}

void TkvAutoSaveThread::Execute() {
  // Each list is written while its snapshot is taken under the list lock.
  for (TkvTrackList* list : Lists()) {
    if (list->Modified() && !list->ListFile().isEmpty()) list->SaveToFile();
    ListDone();
  }
}

void TkvFileCheckThread::Execute() {
  QSet<QString> unreadable;  // folders logged once per check
  for (TkvTrackList* list : Lists()) {
    if (Stopping()) return;
    SetList(list);
    int count = 0;
    {
      TkvListLocker lock;
      count = list->Count();
    }
    for (int i = 0; i < count && !Stopping(); ++i) {
      const TkvTrack* track = nullptr;
      QString fileName;
      {
        TkvListLocker lock;
        if (i >= list->Count()) break;
        track = list->Get(i);
        if (track->Format() == QLatin1String("RADIO")) continue;
        fileName = track->FileName();
      }
      // The disk is asked without the lock: a slow disk must not stall the
      // windows.
      int error = 0;
      const TkvFileState state = FileState(fileName, &error);
      if (state == TkvFileState::fsUnknown) {
        const QString folder = QFileInfo(fileName).absolutePath();
        if (!unreadable.contains(folder)) {
          unreadable.insert(folder);
          Log(QStringLiteral("Warning! Cannot look into %1: %2")
                  .arg(folder, QString::fromLocal8Bit(std::strerror(error))),
              kSource);
        }
      }
      {
        TkvListLocker lock;
        if (TkvTrack* t = StillThere(*list, i, track, fileName)) {
          if (state == TkvFileState::fsMissing) t->SetFlags(t->Flags() | tfFileNotFound);
          else if (state == TkvFileState::fsPresent) t->SetFlags(t->Flags() & quint16(~tfFileNotFound));
        }
        Gather(*list);
      }
      Progress(i, count);
    }
    DeliverChanges();
    ListDone();
  }
}

void TkvTagRefreshThread::Execute() {
  for (TkvTrackList* list : Lists()) {
    SetList(list);
    int count = 0;
    {
      TkvListLocker lock;
      count = list->Count();
    }
    TkvTrack copy;
    for (int i = 0; i < count && !Stopping(); ++i) {
      const TkvTrack* track = nullptr;
      QString fileName;
      bool due = false;
      double knownDate = 0;
      {
        TkvListLocker lock;
        if (i >= list->Count()) break;
        TkvTrack* t = list->Get(i);
        // Pending edits are the user's newer word: never read over them.
        if (t->FileName().isEmpty() || t->HasFlag(tfTagNotSaved) || t->Format() == QLatin1String("RADIO")) {
          continue;
        }
        track = t;
        fileName = t->FileName();
        knownDate = t->FileDate();
        due = t->HasFlag(tfTagNotRead);
      }
      // The disk is asked without the lock.
      due = due || knownDate != FileDateOrZero(fileName);
      if (due) {
        TkvListLocker lock;
        TkvTrack* t = StillThere(*list, i, track, fileName);
        if (!t || t->HasFlag(tfTagNotSaved)) continue;
        copy.Assign(*t);
      }
      if (due) {
        // Read into a copy, without the lock; the track takes the result only
        // when nobody changed it meanwhile.
        ReadTrackTags(nullptr, copy);
        if (copy.HasFlag(tfFileNotFound))
          Log(QStringLiteral("Warning! File not found, its tags are not read: %1").arg(fileName), kSource);
        TkvListLocker lock;
        TkvTrack* t = StillThere(*list, i, track, fileName);
        if (t && !t->HasFlag(tfTagNotSaved)) {
          t->Assign(copy);
          t->NotifyChanged(false);
        }
        Gather(*list);
      }
      Progress(i, count);
    }
    DeliverChanges();
    ListDone();
  }
}

TkvTagSaveThread::TkvTagSaveThread(TkvDBMaintainer& owner, std::vector<TkvTrackList*> lists,
                                   QString playingFile, std::unique_ptr<TkvTagSaveRequest> request)
    : TkvTaskThread(owner, std::move(lists)),
      m_tags(std::make_unique<TkvTags>()),
      m_playingFile(std::move(playingFile)),
      m_request(std::move(request)) {}

TkvTagSaveThread::~TkvTagSaveThread() {
  // The facade is used by the worker: it goes after the worker has ended.
  requestInterruption();
  wait();
}

TkvTagSaveThread::TkvWrite TkvTagSaveThread::WriteOne(TkvTrackList& list, int i, const TkvTrack* track) {
  QString fileName;
  TkvTrack copy;
  std::optional<TkvTagFields> written;
  {
    TkvListLocker lock;
    if (i < 0 || i >= list.Count() || list.Get(i) != track) return TkvWrite::wrSkipped;
    TkvTrack* t = list.Get(i);
    // What the writer would refuse is not copied for it.
    if (!t->HasFlag(tfTagNotSaved) || (t->Flags() & (tfFileNotFound | tfTagNotSupported | tfTagReadOnly)))
      return TkvWrite::wrSkipped;
    fileName = t->FileName();
    // The playing file stays as it is until it no longer plays.
    if (fileName == m_playingFile) return TkvWrite::wrSkipped;
    copy.Assign(*t);
    written.emplace(*t);
  }
  // Written from a copy, without the lock: the main thread may delete or
  // edit the track meanwhile.
  WriteTrackTags(nullptr, copy, m_tags.get());
  if (copy.HasFlag(tfFileNotFound))
    Log(QStringLiteral("Warning! File not found, its tags are not saved: %1").arg(fileName), kSource);
  TkvListLocker lock;
  TkvTrack* t = StillThere(list, i, track, fileName);
  if (t) {
    if (!copy.HasFlag(tfTagNotSaved)) {
      // Saved; edits made during the write stay pending for the next save.
      if (TkvTagFields(*t) == *written) {
        t->SetPicturePath(QString());
        t->Assign(copy);
        t->NotifyChanged(false);
      }
    } else if (copy.HasFlag(tfFileNotFound)) {
      t->SetFlags(t->Flags() | tfFileNotFound);
    }
  }
  Gather(list);
  if (!copy.HasFlag(tfTagNotSaved)) return TkvWrite::wrWritten;
  // A vanished file is not tried again; a file that refused the write is.
  if (!copy.HasFlag(tfFileNotFound)) m_writeFailed = true;
  return TkvWrite::wrFailed;
}

void TkvTagSaveThread::Execute() {
  if (m_request) {
    ExecuteRequest();
    return;
  }
  for (TkvTrackList* list : Lists()) {
    if (Stopping()) return;
    SetList(list);
    if (!list->HasUnsavedTags()) {
      ListDone();
      continue;
    }
    int count = 0;
    {
      TkvListLocker lock;
      count = list->Count();
    }
    for (int i = 0; i < count && !Stopping(); ++i) {
      const TkvTrack* track = nullptr;
      {
        TkvListLocker lock;
        if (i >= list->Count()) break;
        track = list->Get(i);
      }
      WriteOne(*list, i, track);
    }
    DeliverChanges();
    ListDone();
  }
}

void TkvTagSaveThread::ExecuteRequest() {
  TkvTagSaveRequest& request = *m_request;
  TkvTrackList& list = *request.List;
  SetList(&list);
  // Where each track is; found again only when the list's order changed.
  std::unordered_map<const TkvTrack*, int> index;
  quint64 stamp = 0;
  auto indexOf = [&](const TkvTrack* track) {
    TkvListLocker lock;
    if (index.empty() || stamp != list.LayoutStamp()) {
      index.clear();
      for (int i = 0; i < list.Count(); ++i) index.emplace(list.Get(i), i);
      stamp = list.LayoutStamp();
    }
    const auto found = index.find(track);
    return found == index.end() ? -1 : found->second;
  };
  const int count = int(request.Tracks.size());
  for (int k = 0; k < count; ++k) {
    const QString& fileName = request.Files.at(k);
    if (Stopping()) {
      request.Outcome.Pending << fileName;
      continue;
    }
    const TkvTrack* track = request.Tracks[size_t(k)];
    int i = indexOf(track);
    {
      TkvListLocker lock;
      // A track deleted meanwhile (its place maybe taken by another).
      if (i >= 0 && (i >= list.Count() || list.Get(i) != track || list.Get(i)->FileName() != fileName)) i = -1;
    }
    switch (i < 0 ? TkvWrite::wrSkipped : WriteOne(list, i, track)) {
      case TkvWrite::wrWritten: request.Outcome.Written << fileName; break;
      case TkvWrite::wrSkipped: break;
      case TkvWrite::wrFailed:
        request.Outcome.Failed = fileName;
        for (int rest = k + 1; rest < count; ++rest) request.Outcome.Pending << request.Files.at(rest);
        k = count;
        break;
    }
    Progress(k, count);
  }
  DeliverChanges();
  ListDone();
}

// ---------------------------------------------------------------------------
// TkvDBMaintainer

TkvDBMaintainer::TkvDBMaintainer() {
  SetSettingsName(QStringLiteral("DBMaintainer"));
  SetPersistent(true);
  // Through the setters, so the timers run with the defaults too.
  SetAutoSaveInterval(900000);
  SetAutoSave(true);
  SetFileCheckInterval(300000);
  SetFileCheck(true);
  SetTagRefreshInterval(600000);
  SetTagRefresh(true);
  SetHandler(WM_TIMER, &TkvDBMaintainer::OnTimer);
  SetHandler(PM_LISTCHANGED, &TkvDBMaintainer::OnListChanged);
}

TkvDBMaintainer::~TkvDBMaintainer() {
  // Normally StopJobs has waited for them; a job left running is stopped and
  // waited for by its destructor.
  for (auto& job : m_jobs) {
    if (job) job->Stop();
  }
  for (auto& job : m_jobs) job.reset();
}

void TkvDBMaintainer::RestartTimer(int timer, bool on, int intervalMs) {
  KillTimer(timer);
  // A zero or negative interval would fire without pause.
  if (on && intervalMs > 0 && !Finalized()) SetTimer(timer, intervalMs);
}

void TkvDBMaintainer::SetAutoSave(bool on) {
  if (on == m_autoSave) return;
  m_autoSave = on;
  RestartTimer(TimerAutoSave, m_autoSave, m_autoSaveInterval);
}

void TkvDBMaintainer::SetAutoSaveInterval(int ms) {
  if (ms == m_autoSaveInterval) return;
  m_autoSaveInterval = ms;
  RestartTimer(TimerAutoSave, m_autoSave, m_autoSaveInterval);
}

void TkvDBMaintainer::SetFileCheck(bool on) {
  if (on == m_fileCheck) return;
  m_fileCheck = on;
  RestartTimer(TimerFileCheck, m_fileCheck, m_fileCheckInterval);
}

void TkvDBMaintainer::SetFileCheckInterval(int ms) {
  if (ms == m_fileCheckInterval) return;
  m_fileCheckInterval = ms;
  RestartTimer(TimerFileCheck, m_fileCheck, m_fileCheckInterval);
}

void TkvDBMaintainer::SetTagRefresh(bool on) {
  if (on == m_tagRefresh) return;
  m_tagRefresh = on;
  RestartTimer(TimerTagRefresh, m_tagRefresh, m_tagRefreshInterval);
}

void TkvDBMaintainer::SetTagRefreshInterval(int ms) {
  if (ms == m_tagRefreshInterval) return;
  m_tagRefreshInterval = ms;
  RestartTimer(TimerTagRefresh, m_tagRefresh, m_tagRefreshInterval);
}

void TkvDBMaintainer::SetRetryDelays(int postponeMs, int tagSaveRetryMs) {
  m_postponeMs = postponeMs;
  m_tagSaveRetryMs = tagSaveRetryMs;
}

std::vector<TkvTrackList*> TkvDBMaintainer::ListsOf(TkvJob job) const {
  TkvPublicDataModule& data = PublicData();
  switch (job) {
    case TkvJob::jbLoad:
      return {&data.Queue(), &data.Radio(), &data.Database()};
    case TkvJob::jbAutoSave: {
      std::vector<TkvTrackList*> all;
      for (int i = 0; i < TkvPublicDataModule::ListCount; ++i) all.push_back(data.ListAt(i));
      return all;
    }
    case TkvJob::jbFileCheck:
    case TkvJob::jbTagSave:
      return {&data.Database(), &data.Queue(), &data.History()};
    case TkvJob::jbTagRefresh:
      return {&data.Database()};
    case TkvJob::jbCount:
      break;
  }
  return {};
}

int TkvDBMaintainer::TimerOf(TkvJob job) const {
  switch (job) {
    case TkvJob::jbLoad: return TimerLoad;
    case TkvJob::jbAutoSave: return TimerAutoSave;
    case TkvJob::jbFileCheck: return TimerFileCheck;
    case TkvJob::jbTagRefresh: return TimerTagRefresh;
    case TkvJob::jbTagSave: return TimerTagSave;
    case TkvJob::jbCount: break;
  }
  return 0;
}

bool TkvDBMaintainer::BeginOutsideJob() {
  if (m_busy || !m_loaded) return false;
  m_busy = true;
  return true;
}

void TkvDBMaintainer::EndOutsideJob() { m_busy = false; }

bool TkvDBMaintainer::StartJob(TkvJob job) {
  const int timer = TimerOf(job);
  KillTimer(timer);
  if (m_busy) {
    SetTimer(timer, job == TkvJob::jbLoad ? LoadRetryMs : m_postponeMs);
    return false;
  }
  m_busy = true;
  const TkvJobText& text = kJobTexts[size_t(job)];
  if (text.LogLine) Log(QString::fromLatin1(text.LogLine), kSource);
  if (text.Status) SendToAll(PM_TASKTEXT, 0, QString::fromLatin1(text.Status));
  if (job == TkvJob::jbTagSave) PostToAll(PM_TAGSTATE, tsSaving, 0);

  std::vector<TkvTrackList*> lists = ListsOf(job);
  std::unique_ptr<TkvTaskThread> thread;
  switch (job) {
    case TkvJob::jbLoad:
      thread = std::make_unique<TkvLoadDatabasesThread>(*this, std::move(lists));
      break;
    case TkvJob::jbAutoSave:
      thread = std::make_unique<TkvAutoSaveThread>(*this, std::move(lists));
      break;
    case TkvJob::jbFileCheck:
      thread = std::make_unique<TkvFileCheckThread>(*this, std::move(lists));
      break;
    case TkvJob::jbTagRefresh:
      thread = std::make_unique<TkvTagRefreshThread>(*this, std::move(lists));
      break;
    case TkvJob::jbTagSave: {
      // Compared exactly: another file that differs only in letter case is
      // another file.
      const QString playing = SingletonExists<TkvPlayingTrack>() ? PlayingTrack().FileName() : QString();
      std::unique_ptr<TkvTagSaveRequest> request;
      if (!m_saveRequests.empty()) {
        request = std::move(m_saveRequests.front());
        m_saveRequests.pop_front();
      }
      thread = std::make_unique<TkvTagSaveThread>(*this, std::move(lists), playing, std::move(request));
      m_saveDue = false;
      m_retryAfterFailure = false;
      break;
    }
    case TkvJob::jbCount:
      m_busy = false;
      return false;
  }
  TkvTaskThread* worker = thread.get();
  connect(worker, &QThread::finished, this, [this, worker] { JobEnded(worker); }, Qt::QueuedConnection);
  m_jobs[size_t(job)] = std::move(thread);
  worker->start(job == TkvJob::jbLoad ? QThread::LowPriority : QThread::LowestPriority);
  return true;
}

void TkvDBMaintainer::JobEnded(TkvTaskThread* thread) {
  for (size_t j = 0; j < size_t(TkvJob::jbCount); ++j) {
    if (m_jobs[j].get() != thread) continue;
    thread->wait();
    // Freed after its end handler, which reads what it did.
    const std::unique_ptr<TkvTaskThread> ended = std::move(m_jobs[j]);
    m_busy = false;
    switch (TkvJob(j)) {
      case TkvJob::jbLoad: EndLoad(); break;
      case TkvJob::jbAutoSave: EndAutoSave(); break;
      case TkvJob::jbFileCheck: EndFileCheck(); break;
      case TkvJob::jbTagRefresh: EndTagRefresh(); break;
      case TkvJob::jbTagSave: EndTagSave(static_cast<TkvTagSaveThread&>(*thread)); break;
      case TkvJob::jbCount: break;
    }
    return;
  }
}

void TkvDBMaintainer::EndLoad() { m_loaded = true; }

void TkvDBMaintainer::EndAutoSave() {
  Log(QStringLiteral("Succes! Auto-saved the databases"), kSource);
  PostToAll(PM_PROGRESS, 0, 100);
  PostToAll(PM_TASKTEXT, 0, QString());
  RestartTimer(TimerAutoSave, m_autoSave, m_autoSaveInterval);
}

void TkvDBMaintainer::EndFileCheck() {
  Log(QStringLiteral("Succes! Checked the databases for missing files"), kSource);
  PostToAll(PM_PROGRESS, 0, 100);
  PostToAll(PM_TASKTEXT, 0, QString());
  if (m_fileCheckAutoRemove) RemoveMissingFiles();
  RestartTimer(TimerFileCheck, m_fileCheck, m_fileCheckInterval);
}

void TkvDBMaintainer::EndTagRefresh() {
  Log(QStringLiteral("Succes! Refreshed the tags"), kSource);
  PostToAll(PM_PROGRESS, 0, 100);
  PostToAll(PM_TASKTEXT, 0, QString());
  RestartTimer(TimerTagRefresh, m_tagRefresh, m_tagRefreshInterval);
}

void TkvDBMaintainer::EndTagSave(TkvTagSaveThread& job) {
  PostToAll(PM_TASKTEXT, 0, QString());
  if (TkvTagSaveRequest* request = job.Request(); request && request->Done) request->Done(request->Outcome);
  // A waiting request waits for no timer.
  if (!m_saveRequests.empty() && !Finalized()) SetTimer(TimerTagSave, 0);
  if (!AnyUnsavedTags()) {
    Log(QStringLiteral("Succes! Saved the tags"), kSource);
    PostToAll(PM_TAGSTATE, tsSaved, 0);
    CleanTempFolder();
    return;
  }
  if (m_saveDue && !job.WriteFailed() && m_saveRequests.empty()) {
    // Changed again while the save ran: saved a second after that change. A
    // file that could not be written is tried again only after the retry
    // delay, not at once.
    PostToAll(PM_TAGSTATE, tsUnsaved, 0);
    if (!Finalized()) SetTimer(TimerTagSave, TagSaveDelayMs);
    return;
  }
  if (!m_saveRequests.empty()) return;
  Log(QStringLiteral("Warning! Unable to save all tags, will try again later"), kSource);
  PostToAll(PM_TAGSTATE, tsUnsaved, 0);
  // The notices of this save's own writes arrive after it: they must not
  // bring the retry forward to a second from now.
  m_retryAfterFailure = job.WriteFailed();
  if (!Finalized()) SetTimer(TimerTagSave, m_tagSaveRetryMs);
}

void TkvDBMaintainer::CleanTempFolder() {
  Log(QStringLiteral("Clean-up the temp directory"), kSource);
  QDir folder(ProgramFolder() + QLatin1String("tmp"));
  const QStringList names = folder.entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
  for (const QString& name : names) folder.remove(name);
}

bool TkvDBMaintainer::AnyUnsavedTags() const {
  for (TkvTrackList* list : ListsOf(TkvJob::jbTagSave))
    if (list->HasUnsavedTags()) return true;
  return false;
}

void TkvDBMaintainer::OnListChanged(TkvMessage& message) {
  if (Finalized() || !SingletonExists<TkvPublicDataModule>()) return;
  const auto* changed = FromParam<TkvTrackList>(message.WParam);
  const std::vector<TkvTrackList*> watched = ListsOf(TkvJob::jbTagSave);
  if (std::find(watched.begin(), watched.end(), changed) == watched.end()) return;
  if (!AnyUnsavedTags()) return;
  if (JobRunning(TkvJob::jbTagSave)) {
    // The running save decides at its end; its own writes notify too.
    m_saveDue = true;
    return;
  }
  PostToAll(PM_TAGSTATE, tsUnsaved, 0);
  // After a file refused a write the next try waits for the retry delay.
  if (m_retryAfterFailure) return;
  SetTimer(TimerTagSave, TagSaveDelayMs);
}

void TkvDBMaintainer::OnTimer(TkvMessage& message) {
  if (Finalized()) return;
  switch (int(message.WParam)) {
    case TimerAutoSave: StartJob(TkvJob::jbAutoSave); break;
    case TimerFileCheck: StartJob(TkvJob::jbFileCheck); break;
    case TimerTagRefresh: StartJob(TkvJob::jbTagRefresh); break;
    case TimerTagSave: StartJob(TkvJob::jbTagSave); break;
    case TimerLoad: StartJob(TkvJob::jbLoad); break;
    default: break;
  }
}

void TkvDBMaintainer::LoadLists() {
  if (JobRunning(TkvJob::jbLoad)) return;
  // Nothing may be saved over a list file before it was read.
  for (TkvTrackList* list : ListsOf(TkvJob::jbLoad)) list->ExpectLoad();
  StopJobs();
  StartJob(TkvJob::jbLoad);
}

void TkvDBMaintainer::CheckFilesNow() {
  if (JobRunning(TkvJob::jbFileCheck)) return;
  StopJobs();
  StartJob(TkvJob::jbFileCheck);
}

void TkvDBMaintainer::RefreshTagsNow() {
  if (JobRunning(TkvJob::jbTagRefresh)) return;
  StopJobs();
  StartJob(TkvJob::jbTagRefresh);
}

void TkvDBMaintainer::SaveTagsNow() {
  if (!JobRunning(TkvJob::jbTagRefresh)) return;
  StopJobs();
  StartJob(TkvJob::jbTagSave);
}

void TkvDBMaintainer::SaveTracksNow(TkvTrackList& list, const std::vector<TkvTrack*>& tracks,
                                    std::function<void(const TkvTagSaveOutcome&)> done) {
  auto request = std::make_unique<TkvTagSaveRequest>();
  request->List = &list;
  request->Done = std::move(done);
  {
    TkvListLocker lock;
    for (const TkvTrack* track : tracks) {
      request->Tracks.push_back(track);
      request->Files << track->FileName();
    }
  }
  m_saveRequests.push_back(std::move(request));
  if (!JobRunning(TkvJob::jbTagSave)) StartJob(TkvJob::jbTagSave);
}

void TkvDBMaintainer::SaveListsNow() {
  if (JobRunning(TkvJob::jbAutoSave)) return;
  StartJob(TkvJob::jbAutoSave);
}

void TkvDBMaintainer::RemoveMissingFiles() {
  Log(QStringLiteral("Removing missing files from the databases"), kSource);
  for (TkvTrackList* list : ListsOf(TkvJob::jbFileCheck)) {
    TkvListUpdate update(*list);
    for (int i = list->Count() - 1; i >= 0; --i)
      if (list->Get(i)->HasFlag(tfFileNotFound)) list->Delete(i);
  }
  Log(QStringLiteral("Succes! Removed missing files from the databases"), kSource);
}

void TkvDBMaintainer::StopJobs() {
  for (TkvJob job : {TkvJob::jbFileCheck, TkvJob::jbTagRefresh, TkvJob::jbTagSave})
    if (m_jobs[size_t(job)]) m_jobs[size_t(job)]->Stop();
  // The end handlers arrive as messages; the windows stay responsive meanwhile.
  while (m_busy) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TkvDBMaintainer::Finalize() {
  if (Finalized()) return;
  TKivoObject::Finalize();
  for (int timer : {TimerAutoSave, TimerFileCheck, TimerTagRefresh, TimerTagSave, TimerOrganize, TimerLoad})
    KillTimer(timer);
  StopJobs();
}

TkvDBMaintainer& DBMaintainer() { return SingletonOf<TkvDBMaintainer>(); }
