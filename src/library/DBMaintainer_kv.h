// The library maintainer: keeps the stored lists healthy without the user's
// help. It loads the list files and word lists at start, saves the lists
// periodically, checks whether the tracks' files still exist, re-reads tags
// whose files changed and writes pending tag changes into the files a second
// after they were made. Each job is a worker thread; one runs at a time, and
// a job that comes due while another runs waits 10 s and tries again.
//
// It reads and writes tags, so it lives above the tag facade (kivo_app).
#pragma once

#include <QPointer>
#include <QThread>

#include <QStringList>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "core/Classes_kv.h"

class TkvTrack;
class TkvTrackList;
class TkvTags;
class TkvDBMaintainer;

// Thrown inside a job to end it without telling the user.
class EJobAborted : public EKivoError {
 public:
  EJobAborted() : EKivoError(QStringLiteral("Aborted")) {}
};

// One maintenance job on a worker thread. The owner keeps it while it runs and
// frees it from its end handler, on the main thread.
class TkvTaskThread : public QThread {
  Q_OBJECT

 public:
  TkvTaskThread(TkvDBMaintainer& owner, std::vector<TkvTrackList*> lists);
  ~TkvTaskThread() override;

  // Asks the job to stop after the step it is in.
  void Stop() { requestInterruption(); }
  bool Stopping() const { return isInterruptionRequested(); }
  const std::vector<TkvTrackList*>& Lists() const { return m_lists; }
  int ListsDone() const { return m_listsDone.load(); }

 protected:
  void run() final;
  // The job's steps; a step that throws ends the loop.
  virtual void Execute() = 0;
  // In the worker: unless the failure is a silent abort, shows it from the
  // main thread.
  virtual void HandleException(std::exception_ptr failure);
  // In the main thread: the failure's message in an error box.
  virtual void ShowException(const QString& message);
  // Hands the bits gathered for the current list to the main thread, where the
  // list sends them as one change notice; then clears them.
  virtual void DeliverChanges();

  // Moves the list's pending change bits into the gathered bits, so that its
  // notice is not delivered from this thread. Call with the list lock held.
  void Gather(TkvTrackList& list);
  // Posts PM_PROGRESS when the percentage done grew.
  void Progress(int index, int count);
  void SetList(TkvTrackList* list);
  void ListDone() { ++m_listsDone; }

  TkvDBMaintainer& m_owner;
  TkvTrackList* m_list = nullptr;  // the list being worked on
  quint8 m_changes = 0;            // gathered change bits of m_list

 private:
  std::vector<TkvTrackList*> m_lists;
  std::atomic<int> m_listsDone{0};
  int m_lastProgress = 0;
};

class TkvLoadDatabasesThread : public TkvTaskThread {
  Q_OBJECT
 public:
  using TkvTaskThread::TkvTaskThread;
 protected:
  void Execute() override;
};

class TkvAutoSaveThread : public TkvTaskThread {
  Q_OBJECT
 public:
  using TkvTaskThread::TkvTaskThread;
 protected:
  void Execute() override;
};

class TkvFileCheckThread : public TkvTaskThread {
  Q_OBJECT
 public:
  using TkvTaskThread::TkvTaskThread;
 protected:
  void Execute() override;
};

class TkvTagRefreshThread : public TkvTaskThread {
  Q_OBJECT
 public:
  using TkvTaskThread::TkvTaskThread;
 protected:
  void Execute() override;
};

// What a save of chosen tracks did, by file name in the order asked: the
// files written, the one that could not be written, and the ones after it,
// which were not tried and keep their pending tags.
struct TkvTagSaveOutcome {
  QStringList Written;
  QString Failed;
  QStringList Pending;
};

// Chosen tracks of one list to write now, in order, stopping at the first
// file that cannot be written.
struct TkvTagSaveRequest {
  TkvTrackList* List = nullptr;
  std::vector<const TkvTrack*> Tracks;
  QStringList Files;  // each track's file, to know it again
  std::function<void(const TkvTagSaveOutcome&)> Done;
  TkvTagSaveOutcome Outcome;
};

class TkvTagSaveThread : public TkvTaskThread {
  Q_OBJECT
 public:
  // playingFile: the file of the track that plays now, never written. With a
  // request only its tracks are written.
  TkvTagSaveThread(TkvDBMaintainer& owner, std::vector<TkvTrackList*> lists, QString playingFile,
                   std::unique_ptr<TkvTagSaveRequest> request = nullptr);
  ~TkvTagSaveThread() override;
  // A file could not be written (read after the thread ended).
  bool WriteFailed() const { return m_writeFailed; }
  TkvTagSaveRequest* Request() const { return m_request.get(); }
 protected:
  void Execute() override;
 private:
  enum class TkvWrite { wrSkipped, wrWritten, wrFailed };
  // Writes the track at index i of the list (taken as track with that file)
  // from a copy, without the lock, and puts the result back.
  TkvWrite WriteOne(TkvTrackList& list, int i, const TkvTrack* track);
  void ExecuteRequest();

  std::unique_ptr<TkvTags> m_tags;
  QString m_playingFile;
  std::unique_ptr<TkvTagSaveRequest> m_request;
  std::atomic<bool> m_writeFailed{false};
};

class TkvDBMaintainer : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool AutoSave READ AutoSave WRITE SetAutoSave)
  Q_PROPERTY(int AutoSaveInterval READ AutoSaveInterval WRITE SetAutoSaveInterval)
  Q_PROPERTY(bool FileCheck READ FileCheck WRITE SetFileCheck)
  Q_PROPERTY(int FileCheckInterval READ FileCheckInterval WRITE SetFileCheckInterval)
  Q_PROPERTY(bool FileCheckAutoRemove READ FileCheckAutoRemove WRITE SetFileCheckAutoRemove)
  Q_PROPERTY(bool TagRefresh READ TagRefresh WRITE SetTagRefresh)
  Q_PROPERTY(int TagRefreshInterval READ TagRefreshInterval WRITE SetTagRefreshInterval)

 public:
  // Timer identifiers of the hidden window.
  enum : int {
    TimerAutoSave = 1,
    TimerFileCheck = 2,
    TimerTagRefresh = 3,
    TimerTagSave = 4,
    TimerOrganize = 5,
    TimerLoad = 6,
  };
  enum class TkvJob { jbLoad, jbAutoSave, jbFileCheck, jbTagRefresh, jbTagSave, jbCount };

  static constexpr int PostponeMs = 10000;      // a job due while another runs
  static constexpr int LoadRetryMs = 100;       // the loader, likewise
  static constexpr int TagSaveDelayMs = 1000;   // after the last change
  static constexpr int TagSaveRetryMs = 10000;  // after a save that left tags unsaved

  // Colours of the tags indicator sent with PM_TAGSTATE.
  enum : int { tsSaving = 1, tsSaved = 3, tsUnsaved = 4 };

  TkvDBMaintainer();
  ~TkvDBMaintainer() override;

  bool AutoSave() const { return m_autoSave; }
  void SetAutoSave(bool on);
  int AutoSaveInterval() const { return m_autoSaveInterval; }
  void SetAutoSaveInterval(int ms);
  bool FileCheck() const { return m_fileCheck; }
  void SetFileCheck(bool on);
  int FileCheckInterval() const { return m_fileCheckInterval; }
  void SetFileCheckInterval(int ms);
  bool FileCheckAutoRemove() const { return m_fileCheckAutoRemove; }
  void SetFileCheckAutoRemove(bool on) { m_fileCheckAutoRemove = on; }
  bool TagRefresh() const { return m_tagRefresh; }
  void SetTagRefresh(bool on);
  int TagRefreshInterval() const { return m_tagRefreshInterval; }
  void SetTagRefreshInterval(int ms);

  bool Busy() const { return m_busy; }
  // The lists (and word lists) have been loaded once.
  bool Loaded() const { return m_loaded; }
  // The word lists have been read (until then they must not be saved over
  // their files).
  bool WordListsLoaded() const { return m_wordListsLoaded.load(); }
  bool JobRunning(TkvJob job) const { return m_jobs[size_t(job)] != nullptr; }

  // Unless the loader runs: StopJobs, then load the lists and the word lists.
  void LoadLists();
  void CheckFilesNow();
  void RefreshTagsNow();
  // Starts the tag save only while a tag refresh runs; the save a second after
  // each change writes pending tags in any case.
  void SaveTagsNow();
  // Writes the pending tags of the given tracks of list as the tag save job,
  // as soon as no other job runs, in the order given. The first file that
  // cannot be written (its error shown) ends it: the files before it are
  // written, it stays whole, the ones after it stay pending. done runs on the
  // main thread with what was written.
  void SaveTracksNow(TkvTrackList& list, const std::vector<TkvTrack*>& tracks,
                     std::function<void(const TkvTagSaveOutcome&)> done);
  void SaveListsNow();
  // Deletes every track with "File not Found" from Database, Queue and History.
  void RemoveMissingFiles();
  // Asks the running jobs (not the loader) to stop, then processes messages
  // until no job runs.
  void StopJobs();
  // For a job run by another service (the organizer): takes the Busy flag
  // when no job runs and the lists are loaded, else false. EndOutsideJob
  // gives it back.
  bool BeginOutsideJob();
  void EndOutsideJob();
  // Saves the settings, then StopJobs.
  void Finalize() override;

  // The postponement of a job due while another runs (PostponeMs) and the
  // retry of a tag save that left tags unsaved (TagSaveRetryMs); for tests.
  void SetRetryDelays(int postponeMs, int tagSaveRetryMs);

 private:
  friend class TkvTaskThread;
  friend class TkvLoadDatabasesThread;

  void OnTimer(TkvMessage& message);
  void OnListChanged(TkvMessage& message);
  void RestartTimer(int timer, bool on, int intervalMs);
  // The starter shared by every job; false when it was postponed.
  bool StartJob(TkvJob job);
  void JobEnded(TkvTaskThread* thread);
  void EndLoad();
  void EndAutoSave();
  void EndFileCheck();
  void EndTagRefresh();
  void EndTagSave(TkvTagSaveThread& job);
  void CleanTempFolder();
  bool AnyUnsavedTags() const;
  std::vector<TkvTrackList*> ListsOf(TkvJob job) const;
  int TimerOf(TkvJob job) const;

  bool m_autoSave = false;
  int m_autoSaveInterval = 0;
  bool m_fileCheck = false;
  int m_fileCheckInterval = 0;
  bool m_fileCheckAutoRemove = false;
  bool m_tagRefresh = false;
  int m_tagRefreshInterval = 0;

  bool m_busy = false;
  bool m_loaded = false;
  std::atomic<bool> m_wordListsLoaded{false};
  bool m_saveDue = false;  // a list change left unsaved tags while the tag save ran
  bool m_retryAfterFailure = false;  // the last tag save met a file that refused the write
  int m_postponeMs = PostponeMs;
  int m_tagSaveRetryMs = TagSaveRetryMs;
  std::unique_ptr<TkvTaskThread> m_jobs[size_t(TkvJob::jbCount)];
  std::deque<std::unique_ptr<TkvTagSaveRequest>> m_saveRequests;  // waiting, in order
};

// The one library maintainer, created on first use.
TkvDBMaintainer& DBMaintainer();
