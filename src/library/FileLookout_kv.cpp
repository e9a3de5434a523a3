#include "library/FileLookout_kv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "core/AppSettings_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"

namespace {

QString ErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The format table's key of a file name: its extension with the dot.
bool PlayableName(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  const qsizetype dot = path.lastIndexOf('.');
  if (dot <= slash) return false;
  return IsSupported(QString::fromUtf8(path.mid(dot)));
}

// The folder as the search names it: absolute, clean, with a trailing "/".
QString SearchFolderName(const QString& folder) {
  QString name = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (!name.endsWith(QLatin1Char('/'))) name += QLatin1Char('/');
  return name;
}

struct TkvScanEntry {
  QByteArray Name;
  unsigned char Type;
};

// A folder being walked: its entries, read whole so that no folder stays open
// while its sub-folders are walked.
struct TkvScanFrame {
  QByteArray Folder;  // with the trailing "/"
  std::vector<TkvScanEntry> Entries;
  size_t Next = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// TkvFolderScan

struct TkvFolderScan::Impl {
  TkvTags Tags;  // one facade for every file
  std::set<std::pair<dev_t, ino_t>> Visited;
};

TkvFolderScan::TkvFolderScan(TkvTrackList& list, TkvScanEvents events)
    : m_list(list), m_events(std::move(events)), m_impl(std::make_unique<Impl>()) {}

TkvFolderScan::~TkvFolderScan() = default;

void TkvFolderScan::Problem(const QString& text) {
  ++m_problems;
  if (m_events.LogLine) m_events.LogLine(text);
}

void TkvFolderScan::Scan(const QString& folder, const std::atomic<bool>& stop) {
  const QByteArray root = QFile::encodeName(SearchFolderName(folder));
  std::vector<TkvScanFrame> stack;
  // Enters a folder unless it was entered before (a link to it or to a parent).
  auto enter = [&](const QByteArray& path, const struct stat& st) {
    if (!m_impl->Visited.emplace(st.st_dev, st.st_ino).second) return;
    DIR* dir = ::opendir(path.constData());
    if (!dir) {
      const int error = errno;
      Problem(QStringLiteral("Error! Cannot read folder \"%1\": %2").arg(QFile::decodeName(path), ErrorText(error)));
      return;
    }
    TkvScanFrame frame;
    frame.Folder = path;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      frame.Entries.push_back({QByteArray(e->d_name), e->d_type});
      errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    // What was listed before the error is still walked.
    if (error)
      Problem(QStringLiteral("Error! Cannot read all of folder \"%1\": %2").arg(QFile::decodeName(path), ErrorText(error)));
    if (m_events.FolderEntered) m_events.FolderEntered(QFile::decodeName(path));
    stack.push_back(std::move(frame));
  };

  struct stat st {};
  if (::stat(root.constData(), &st) != 0) {
    const int error = errno;
    Problem(QStringLiteral("Error! Cannot read folder \"%1\": %2").arg(QFile::decodeName(root), ErrorText(error)));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    Problem(QStringLiteral("Error! Cannot read folder \"%1\": %2").arg(QFile::decodeName(root), ErrorText(ENOTDIR)));
    return;
  }
  enter(root, st);

  while (!stack.empty() && !stop.load(std::memory_order_relaxed)) {
    TkvScanFrame& frame = stack.back();
    if (frame.Next == frame.Entries.size()) {
      stack.pop_back();
      continue;
    }
    const TkvScanEntry& entry = frame.Entries[frame.Next++];
    // A file of a kind the program does not play needs no look.
    const bool playable = PlayableName(entry.Name);
    if (entry.Type == DT_REG && !playable) continue;
    const QByteArray path = frame.Folder + entry.Name;
    if (::stat(path.constData(), &st) != 0) {
      // A dangling link, or an entry that went away since the folder was read.
      const int error = errno;
      Problem(QStringLiteral("Warning! Cannot read \"%1\": %2").arg(QFile::decodeName(path), ErrorText(error)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      enter(path + '/', st);  // frame is not used after this
      continue;
    }
    // Devices and pipes are never opened (a pipe would wait for a writer).
    if (!S_ISREG(st.st_mode) || st.st_size <= MinFileSize || !playable) continue;
    AddFile(path);
  }
}

void TkvFolderScan::AddFile(const QByteArray& path) {
  const QString fileName = QFile::decodeName(path);
  if (QFile::encodeName(fileName) != path) {
    // The track could never find its file again.
    Problem(QStringLiteral("Warning! Skipped a file whose name is not valid text: \"%1\"").arg(fileName));
    return;
  }
  if (m_list.Unique && m_list.FindByFile(fileName)) return;
  // Read without the list lock: the windows never wait for the disk.
  auto track = std::make_unique<TkvTrack>();
  track->SetFileName(fileName);
  ReadTrackTags(nullptr, *track, &m_impl->Tags);
  if (track->HasFlag(tfFileNotFound)) {
    Problem(QStringLiteral("Warning! File vanished during the search: \"%1\"").arg(fileName));
    return;
  }
  {
    TkvListLocker lock;
    // Checked again: someone may have added it meanwhile.
    if (m_list.Unique && m_list.FindByFile(fileName)) return;
    // The notice for the files added waits for the end of the search; notices
    // of other changes made meanwhile go out as usual.
    const quint8 pending = m_list.PendingChanges();
    m_list.Add(std::move(track));
    m_list.SetPendingChanges(pending);
  }
  ++m_count;
  if (m_events.FileAdded) m_events.FileAdded(m_count);
}

// ---------------------------------------------------------------------------
// TkvSearchThread

TkvSearchThread::TkvSearchThread(TkvFileLookout& owner, TkvTrackList& list, QString folder)
    : m_owner(owner), m_list(list), m_folder(std::move(folder)) {}

TkvSearchThread::~TkvSearchThread() {
  Stop();
  wait();
}

void TkvSearchThread::run() {
  TkvFileLookout* owner = &m_owner;
  QElapsedTimer sinceFolder;
  QElapsedTimer sinceCount;
  TkvScanEvents events;
  events.FolderEntered = [owner, &sinceFolder](const QString& folder) {
    if (sinceFolder.isValid() && sinceFolder.elapsed() < TkvFileLookout::FolderIntervalMs) return;
    sinceFolder.start();
    QMetaObject::invokeMethod(owner, [owner, folder] { owner->ShowFolder(folder); }, Qt::QueuedConnection);
  };
  events.FileAdded = [this, owner, &sinceCount](int count) {
    m_count = count;
    // The end of the search shows the last count in any case.
    if (sinceCount.isValid() && sinceCount.elapsed() < TkvFileLookout::CountIntervalMs) return;
    sinceCount.start();
    QMetaObject::invokeMethod(owner, [owner, count] { owner->ShowCount(count); }, Qt::QueuedConnection);
  };
  events.LogLine = [this, owner](const QString& text) {
    if (text.startsWith(QLatin1String("Error!")) || text.startsWith(QLatin1String("Warning!"))) ++m_problems;
    owner->WriteLog(text);
  };
  TkvFolderScan scan(m_list, std::move(events));
  scan.Scan(m_folder, m_stop);
  m_count = scan.Count();
}

// ---------------------------------------------------------------------------
// TkvFileLookout

TkvFileLookout::TkvFileLookout() : TKivoObject(true), m_countText(QStringLiteral("0")) {}

TkvFileLookout::~TkvFileLookout() {
  // Normally Finalize has ended the search; the worker never outlives us.
  m_thread.reset();
  if (m_jobHeld && EndJob) EndJob();
}

void TkvFileLookout::WriteLog(const QString& text) {
  if (LogLine)
    LogLine(text);
  else
    Log(text, QLatin1String(LogSource));
}

void TkvFileLookout::SearchMusic() {
  if (m_searching || !BrowseFolder) return;
  const QString folder = BrowseFolder(AppSettings().LastSearchPath());
  if (folder.isEmpty()) return;
  AppSettings().SetLastSearchPath(folder);
  Search(PublicData().Database(), folder);
}

int TkvFileLookout::Search(TkvTrackList& list, const QString& folder) {
  if (!StartSearch(list, folder)) return 0;
  // As the search always did: the windows work on while it runs.
  while (m_searching) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return m_count;
}

bool TkvFileLookout::StartSearch(TkvTrackList& list, const QString& folder) {
  if (m_searching || Finalized()) return false;
  m_list = &list;
  m_folder = SearchFolderName(folder);
  m_count = 0;
  m_shownCount = 0;
  m_problems = 0;
  m_cancelled = false;
  m_searching = true;
  m_countText = QStringLiteral("0");
  m_shownFolder = m_folder;
  WriteLog(QStringLiteral("Started searching for new files in path: ") + folder);
  m_clock.start();
  Q_EMIT SearchStarted(m_folder);
  Q_EMIT FolderChanged(m_shownFolder);
  // Running jobs are asked to stop; those that cannot (the loader, a save)
  // are waited for, as they held the list before.
  if (StopJobs) StopJobs();
  TryStartWorker();
  return true;
}

void TkvFileLookout::TryStartWorker() {
  if (!m_searching || m_thread) return;
  if (m_cancelled) {
    Finish();
    return;
  }
  if (TryBeginJob) {
    if (!TryBeginJob()) {
      // Loading the lists or organizing: the search begins when it ends.
      QTimer::singleShot(100, this, [this] { TryStartWorker(); });
      return;
    }
    m_jobHeld = true;
  }
  m_thread = std::make_unique<TkvSearchThread>(*this, *m_list, m_folder);
  connect(m_thread.get(), &QThread::finished, this, &TkvFileLookout::WorkerDone, Qt::QueuedConnection);
  m_thread->start(QThread::LowPriority);
}

void TkvFileLookout::Cancel() {
  if (!m_searching) return;
  m_cancelled = true;
  if (m_thread) m_thread->Stop();
  // Still waiting for the maintainer: TryStartWorker ends it on its next try.
}

void TkvFileLookout::ShowCount(int count) {
  if (!m_searching || count == m_shownCount) return;
  m_count = count;
  m_shownCount = count;
  m_countText = QStringLiteral("%1  in %2 seconds").arg(count).arg(m_clock.elapsed() / 1000);
  Q_EMIT CountChanged(count, m_countText);
}

void TkvFileLookout::ShowFolder(const QString& folder) {
  if (!m_searching) return;
  m_shownFolder = folder;
  Q_EMIT FolderChanged(folder);
}

void TkvFileLookout::WorkerDone() {
  if (!m_thread || m_thread->isRunning()) return;
  Finish();
}

void TkvFileLookout::Finish() {
  if (!m_searching) return;
  if (m_thread) {
    m_thread->wait();
    m_count = m_thread->Count();
    m_problems = m_thread->Problems();
    m_thread.reset();
  }
  // The count posted last may be older than the end.
  const bool cancelled = m_cancelled;
  ShowCount(m_count);
  m_cancelled = cancelled;
  // Anything the worker posted that is still queued is dropped now.
  m_searching = false;
  if (m_count > 0 && m_list) m_list->Notify(2);  // one notice for every file added
  if (m_jobHeld) {
    m_jobHeld = false;
    if (EndJob) EndJob();
  }
  if (!m_cancelled) WriteLog(QStringLiteral("Finished searching for new files, found: %1").arg(m_count));
  m_list = nullptr;
  Q_EMIT SearchFinished(m_count, m_cancelled);
}

void TkvFileLookout::Finalize() {
  if (Finalized()) return;
  TKivoObject::Finalize();
  if (!m_searching) return;
  Cancel();
  Finish();
}

TkvFileLookout& FileLookout() { return SingletonOf<TkvFileLookout>(); }
