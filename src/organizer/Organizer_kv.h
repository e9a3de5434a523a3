// The file organizer: moves and renames the library's music files into a
// folder tree under one root, with folder and file names made from the tags.
// A run walks the list "Database" on a worker thread at the lowest priority,
// holding the list lock for each track, and is one of the library's
// maintenance jobs: it never runs beside another.
#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "core/Classes_kv.h"
#include "core/Types_kv.h"

class TkvTrack;
class TkvTrackList;

class EOrganizer : public EKivoError {
 public:
  using EKivoError::EKivoError;
};

// What a run works with; read once at its start.
struct TkvOrganizeSettings {
  QString RootDir;
  TkvOrganizeDirPart DirPart = odpArtistSubAlbum;
  TkvOrganizeFilePart FilePart1 = ofpTrackNumber;
  TkvOrganizeFilePart FilePart2 = ofpArtist;
  TkvOrganizeFilePart FilePart3 = ofpTitle;
  bool SmartMode = true;
};

// The user's music folder: the default root.
QString DefaultOrganizeRoot();

// The error texts of the organizer.
QString OrganizerIncompleteTagsText(const QString& fileName);
QString OrganizerDirectoryText(const QString& folder);
QString OrganizerRenameText(const QString& from, const QString& to);

// The folder (with a trailing "/") and file name the track belongs at. Every
// part made from a tag is one folder or file name: a "/" in it becomes "_",
// and a leading dot cannot hide it nor ".." climb. Throws EOrganizer
// (incomplete tags) when a part needs the artist or title and it is empty, or
// when no file name remains.
struct TkvOrganizeTarget {
  QString Folder;
  QString Path;
};
TkvOrganizeTarget OrganizeTarget(const TkvTrack& track, const TkvOrganizeSettings& settings);

// The dialog's example line for fixed sample values.
QString OrganizeExample(const TkvOrganizeSettings& settings);

// Moves and renames one track's file and sets its file name; the folders the
// file left are cleaned up. Throws EOrganizer when the track cannot be moved;
// the file then stays where it was and the track is unchanged. False when the
// file was in place already.
bool OrganizeTrack(TkvTrack& track, const TkvOrganizeSettings& settings);

namespace kvorg {

// Test points of a move across file systems, so a test can stop it there.
enum class TkvMoveStep { Copied, Placed };

// Moves a file to a path that must not exist; nothing is ever overwritten.
// Within one file system it is a rename. Across file systems the file is
// copied to a temporary name beside the target, flushed, renamed into place
// and only then is the original deleted; at every step one whole copy exists.
// afterPlaced runs once the new file is in place, before the original goes.
// False with a reason when the file was not moved (the original is then
// untouched and no temporary file is left).
bool MoveFileNoReplace(const QString& from, const QString& to, QString* error = nullptr,
                       const std::function<void()>& afterPlaced = {});

// Set by tests: called at each step of a move across file systems; a throw
// there stands for an interruption.
void SetMoveStepHook(std::function<void(TkvMoveStep)> hook);

// True for folders the clean-up never removes: "/", the user's home folder,
// the standard user folders, mount points and the given root.
bool IsKeptFolder(const QString& folder, const QString& root);

// Removes folder and then its parents while they hold nothing at all (hidden
// files count), stopping at the first kept folder (IsKeptFolder).
void RemoveEmptyFolders(const QString& folder, const QString& root);

}  // namespace kvorg

// The walk of one run over a list, as the thread does it; also used by kvtool.
struct TkvOrganizeRun {
  TkvOrganizeSettings Settings;
  // The file of the playing track (never moved); may be empty.
  std::function<QString()> PlayingFileName;
  // Percent done, called when it grows.
  std::function<void(int)> Progress;
  // Exceptions other than EOrganizer (shown by the caller).
  std::function<void(const QString&)> OtherError;
  const std::atomic<bool>* Terminated = nullptr;

  QStringList Errors;
  int Moved = 0;
  // The list's change bits gathered while it was locked.
  quint8 Changes = 0;

  void Walk(TkvTrackList& list);
};

// The worker of a run.
class TkvOrganizeThread : public QThread {
  Q_OBJECT

 public:
  TkvOrganizeThread(TkvTrackList& list, TkvOrganizeRun run);
  ~TkvOrganizeThread() override;

  void Terminate() { m_terminated = true; }
  bool Terminated() const { return m_terminated; }
  TkvTrackList& List() const { return m_list; }
  const TkvOrganizeRun& Run() const { return m_run; }
  QStringList Errors() const { return m_run.Errors; }

 protected:
  void run() override;

 private:
  TkvTrackList& m_list;
  TkvOrganizeRun m_run;
  std::atomic<bool> m_terminated{false};
};

// The organizer's settings and runs. Its settings live in the library
// maintainer's section, "DBMaintainer"; the maintainer's job control (its
// Busy flag and StopJobs) is reached through the hooks below, which the
// services wire up.
class TkvOrganizer : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool Organize READ Organize WRITE SetOrganize)
  Q_PROPERTY(int OrganizeInterval READ OrganizeInterval WRITE SetOrganizeInterval)
  Q_PROPERTY(QString OrganizeRootDir READ OrganizeRootDir WRITE SetOrganizeRootDir)
  Q_PROPERTY(kv::TkvOrganizeDirPart OrganizeDirPart MEMBER m_dirPart)
  Q_PROPERTY(kv::TkvOrganizeFilePart OrganizeFilePart1 MEMBER m_filePart1)
  Q_PROPERTY(kv::TkvOrganizeFilePart OrganizeFilePart2 MEMBER m_filePart2)
  Q_PROPERTY(kv::TkvOrganizeFilePart OrganizeFilePart3 MEMBER m_filePart3)
  Q_PROPERTY(bool OrganizeSmartMode MEMBER m_smartMode)

 public:
  enum : int { TimerOrganize = 5 };
  static constexpr int RetryMs = 10000;

  TkvOrganizer();
  ~TkvOrganizer() override;

  bool Organize() const { return m_organize; }
  void SetOrganize(bool on);
  int OrganizeInterval() const { return m_interval; }
  void SetOrganizeInterval(int ms);
  QString OrganizeRootDir() const { return m_rootDir; }
  void SetOrganizeRootDir(const QString& folder) { m_rootDir = folder; }
  TkvOrganizeSettings Settings() const;
  void SetSettings(const TkvOrganizeSettings& settings);
  void SetDefaults();

  // The dialog's "Organize": warns about unsaved tags, stops the other jobs
  // and starts a run. Nothing happens while a run is active.
  void OrganizeNow();
  // Starts a run, or postpones it by 10 s while another job runs or tags
  // wait to be written.
  void StartOrganizing();
  // Asks the run to stop and waits, processing messages, until it has.
  void Stop();
  bool Running() const { return m_thread != nullptr; }
  bool InteractiveRun() const { return m_interactiveRun; }
  // The errors of the last run.
  QStringList LastErrors() const { return m_lastErrors; }
  static QString LogFileName();  // logs/Organizer.log in the program folder

  void Finalize() override;

  // Hooks to the library maintainer. TryBeginJob sets its Busy flag when no
  // job runs (false when one does); EndJob clears it; StopJobs asks its
  // other jobs to stop and waits for them. Without them the organizer keeps
  // a Busy flag of its own.
  std::function<bool()> TryBeginJob;
  std::function<void()> EndJob;
  std::function<void()> StopJobs;
  // The playing track's file (read from the worker thread).
  std::function<QString()> PlayingFileName;
  // The list a run walks; the public data module's "Database" when unset.
  std::function<TkvTrackList*()> DatabaseList;

 private:
  void OnTimer(TkvMessage& message);
  void RearmTimer();
  TkvTrackList* Database() const;
  static bool HasPendingTagWrites(const TkvTrackList& list);
  void OrganizerDone();

  bool m_organize = false;
  int m_interval = 1800000;
  QString m_rootDir;
  kv::TkvOrganizeDirPart m_dirPart = odpArtistSubAlbum;
  kv::TkvOrganizeFilePart m_filePart1 = ofpTrackNumber;
  kv::TkvOrganizeFilePart m_filePart2 = ofpArtist;
  kv::TkvOrganizeFilePart m_filePart3 = ofpTitle;
  bool m_smartMode = true;

  std::unique_ptr<TkvOrganizeThread> m_thread;
  bool m_ownBusy = false;
  bool m_interactiveRun = false;
  QStringList m_lastErrors;
};

// The one organizer, created on first use.
TkvOrganizer& Organizer();
