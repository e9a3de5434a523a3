// The music search: fills a list (the library) with the audio files below a
// folder that it does not hold yet, their tags read.
//
// The disk is walked and the tags are read on a worker thread, so a slow or
// network disk never freezes the windows. As the user sees it nothing else
// changes: the list sends one change notice when the search ends, Cancel
// keeps what was found, and the library maintenance jobs wait until the
// search is over. The progress window only shows what the signals below say
// and calls Cancel.
//
// It reads tags, so it lives above the tag facade (kivo_app).
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "core/Classes_kv.h"

class TkvTrackList;

// The texts of the search's progress window.
namespace kvSearchTexts {
inline constexpr const char* Caption = "Search progress";
inline constexpr const char* FoundLabel = "Found files:";
inline constexpr const char* FolderLabel = "Scanning Directory:";
inline constexpr const char* Explanation =
    "You can interrupt the search process at any time by pressing the cancel button. The files which have "
    "been found so far will be added to the database.";
inline constexpr const char* CancelButton = "Cancel";
}  // namespace kvSearchTexts

// What the walk of one search reports; each is called on the search's thread.
struct TkvScanEvents {
  std::function<void(const QString& folder)> FolderEntered;
  std::function<void(int count)> FileAdded;
  // A log line (without source); "Error! ..." and "Warning! ..." for what
  // could not be read.
  std::function<void(const QString& text)> LogLine;
};

// The walk itself: depth first, every entry of a folder in the order the file
// system gives them, hidden files included. A folder reached a second time
// (through a symbolic link) is passed over, so the walk always ends. Only
// regular files larger than MinFileSize whose extension the program plays are
// read and added; a file the list holds already (same name, exactly) is
// skipped. Runs on any thread; tracks are added under the list lock, and their
// change notice is held back for whoever ends the search.
class TkvFolderScan {
 public:
  static constexpr qint64 MinFileSize = 5120;

  TkvFolderScan(TkvTrackList& list, TkvScanEvents events);
  ~TkvFolderScan();
  TkvFolderScan(const TkvFolderScan&) = delete;
  TkvFolderScan& operator=(const TkvFolderScan&) = delete;

  // Walks the folder until done or stop is set.
  void Scan(const QString& folder, const std::atomic<bool>& stop);
  int Count() const { return m_count; }
  // Folders or files that could not be read.
  int Problems() const { return m_problems; }

 private:
  struct Impl;
  void AddFile(const QByteArray& path);
  void Problem(const QString& text);

  TkvTrackList& m_list;
  TkvScanEvents m_events;
  std::unique_ptr<Impl> m_impl;
  int m_count = 0;
  int m_shownCount = 0;
  int m_problems = 0;
};

class TkvFileLookout;

// The worker of one search.
class TkvSearchThread : public QThread {
  Q_OBJECT

 public:
  TkvSearchThread(TkvFileLookout& owner, TkvTrackList& list, QString folder);
  ~TkvSearchThread() override;
  void Stop() { m_stop = true; }
  int Count() const { return m_count.load(); }
  int Problems() const { return m_problems.load(); }

 protected:
  void run() override;

 private:
  TkvFileLookout& m_owner;
  TkvTrackList& m_list;
  QString m_folder;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_count{0};
  std::atomic<int> m_problems{0};
};

class TkvFileLookout : public TKivoObject {
  Q_OBJECT

 public:
  static constexpr const char* LogSource = "FileLookout";
  // The folder shown changes at most this often; a fast disk passes hundreds
  // of folders a second.
  static constexpr int FolderIntervalMs = 50;
  // Likewise the count: the window shows it at most this often, and at the end.
  static constexpr int CountIntervalMs = 50;

  TkvFileLookout();
  ~TkvFileLookout() override;

  // Asks for a folder (BrowseFolder, starting at LastSearchPath); when one is
  // chosen it becomes LastSearchPath and the library is searched.
  void SearchMusic();
  // Searches the folder for new files of the list and returns when the search
  // has ended (processing events meanwhile). Returns the number of files
  // added, also after Cancel.
  int Search(TkvTrackList& list, const QString& folder);
  // Starts a search and returns at once; SearchFinished tells when it ends.
  // False when a search runs already.
  bool StartSearch(TkvTrackList& list, const QString& folder);
  // What Cancel and Escape in the progress window do: the search stops after
  // the file it reads; the files found so far stay in the list.
  void Cancel();

  bool Searching() const { return m_searching; }
  bool Cancelled() const { return m_cancelled; }
  int Count() const { return m_count; }
  // Folders or files the last search could not read (each was logged).
  int Problems() const { return m_problems; }
  // The found label: "0" at first, then "N  in S seconds".
  QString CountText() const { return m_countText; }
  // The folder being scanned (the window shortens it to fit).
  QString Folder() const { return m_shownFolder; }

  // Stops a running search and waits for it.
  void Finalize() override;

  // Shows the folder browser from the given folder; the chosen folder or empty.
  std::function<QString(const QString& start)> BrowseFolder;
  // The library maintainer: its Busy flag is held while the search runs, so
  // that its jobs wait (TryBeginJob is false while a job runs or the lists
  // are not loaded yet); StopJobs asks running jobs to stop first.
  std::function<bool()> TryBeginJob;
  std::function<void()> EndJob;
  std::function<void()> StopJobs;
  // Where log lines go; the application log (source "FileLookout") when unset.
  // Called on the search's thread too.
  std::function<void(const QString& text)> LogLine;

 Q_SIGNALS:
  // Show the progress window.
  void SearchStarted(const QString& folder);
  // ShowCount: the found label's new text (at most every CountIntervalMs,
  // and the last count before SearchFinished).
  void CountChanged(int count, const QString& text);
  // ShowFolder.
  void FolderChanged(const QString& folder);
  // Close the progress window.
  void SearchFinished(int count, bool cancelled);

 private:
  friend class TkvSearchThread;

  void WriteLog(const QString& text);
  void TryStartWorker();
  void WorkerDone();
  void Finish();
  // Queued from the worker.
  void ShowCount(int count);
  void ShowFolder(const QString& folder);

  TkvTrackList* m_list = nullptr;
  QString m_folder;
  std::unique_ptr<TkvSearchThread> m_thread;
  QElapsedTimer m_clock;
  QString m_countText;
  QString m_shownFolder;
  int m_count = 0;
  int m_shownCount = 0;
  int m_problems = 0;
  bool m_searching = false;
  bool m_cancelled = false;
  bool m_jobHeld = false;
};

// The one file lookout, created on first use.
TkvFileLookout& FileLookout();
