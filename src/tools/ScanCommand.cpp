/*
 * Searches folders for music files, adds them to the program's library and saves it.
 * RunScanCommand refuses bad arguments and a running program first, then sets up the message
 * presenter and the services, loads the library and runs one lookout over the folders in turn.
 * What the search reports comes back through callbacks into a progress line, while problems go to
 * standard error. The exit status joins three signs of failure: an unsaved library, the lookout's
 * problem count and the presenter's flag.
 */
#include "tools/ScanCommand.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/Classes_kv.h"
#include "core/Core_kv.h"
#include "core/Helpers_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Services_kv.h"
#include "library/FileLookout_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"
#include "tools/CommandLine.h"
#include "tools/ProgramLibrary.h"

const char kScanCommandHelp[] =
    "Usage: kvtool scan FOLDER...\n"
    "\n"
    "Adds the music files below each folder to the program's library\n"
    "(data/Default.kvd in its home folder) as the music search of the program\n"
    "does, and saves the library. Every folder below is searched, hidden ones\n"
    "included; a folder reached again through a symbolic link is searched once.\n"
    "Files of 5120 bytes or less, files of kinds the program does not play and\n"
    "files the library holds already are passed over; the tags of each new file\n"
    "are read as the program reads them.\n"
    "\n"
    "On a terminal a progress line shows the files found and the folder being\n"
    "searched. Folders and files that cannot be read are named on standard\n"
    "error and the search goes on. The settings are never written. kvtool\n"
    "refuses to run while KivoV2 runs.\n"
    "\n"
    "Exit status: 0 done, 1 a folder or file could not be read or the library\n"
    "could not be read or saved, 2 bad arguments or KivoV2 runs.\n";

namespace {

// Tag errors the program would show in a box; called from the search's thread.
class TkvScanPresenter : public IkvMessagePresenter {
 public:
  bool Present(TkvMessageKind, const QString&, const QString& text) override {
    m_failed = true;
    // Line breaks become blanks, so each problem stays on one line.
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    PrintError(QStringLiteral("kvtool: ") + line);
    return false;
  }
  bool Failed() const { return m_failed.load(); }

 private:
  std::atomic<bool> m_failed{false};
};

// The progress line on a terminal: rewritten in place, cut to its width.
class TkvProgressLine {
 public:
  // Off when the output is a file or a pipe, which would otherwise fill with escape codes.
  TkvProgressLine() : m_on(::isatty(STDOUT_FILENO) == 1) {}
  ~TkvProgressLine() { Clear(); }
  void SetCount(const QString& text) {
    m_count = text;
    Show();
  }
  void SetFolder(const QString& folder) {
    m_folder = folder;
    Show();
  }
  void Clear() {
    if (!m_on || !m_shown) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    m_shown = false;
  }

 private:
  void Show() {
    if (!m_on) return;
    winsize size{};
    // An unknown width, or one of 20 columns or fewer, counts as 80.
    const int width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20 ? size.ws_col : 80;
    QString line = QStringLiteral("Found files: %1   Scanning: ").arg(m_count);
    // The last column stays free, so the line does not wrap and a carriage return can rewrite it.
    // With 80 columns and the count 12 the text before takes 28, leaving 51: a folder name of 60
    // characters shows as three dots and its last 48.
    const int room = width - 1 - int(line.size());
    // The end of a long folder name says most.
    if (room > 3 && m_folder.size() > room) line += QLatin1String("...") + m_folder.right(room - 3);
    else if (room > 3) line += m_folder;
    std::fputs("\r\033[K", stdout);
    std::fputs(line.left(width - 1).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    m_shown = true;
  }

  bool m_on;
  bool m_shown = false;
  QString m_count = QStringLiteral("0");
  QString m_folder;
};

}  // namespace

int RunScanCommand(const QStringList& args) {
  TkvCommandLine line("scan", kScanCommandHelp);
  if (const auto done = line.Parse(args)) return *done;
  const QStringList folders = line.Positional();
  if (folders.isEmpty()) return line.Usage(QStringLiteral("scan needs a folder"));
  for (const QString& folder : folders)
    if (!QFileInfo(folder).isDir()) return line.Usage(QStringLiteral("not a folder: %1").arg(folder));

  // Tested before anything is loaded, so a refusal changes nothing.
  if (TkvInstanceLock::HeldElsewhere()) {
    PrintError(QStringLiteral("kvtool: KivoV2 is running; close it before adding to its library"));
    return 2;
  }

  // Tag errors go to standard error, not into a message log of the program.
  qunsetenv("KIVO_MESSAGE_LOG");
  // Static, because the pointer handed over here stays set after the function returns.
  static TkvScanPresenter presenter;
  SetMessagePresenter(&presenter);
  StartServices({TkvServiceLevel::slTags, true});
  // The user's word lists (only read), so names come out as in the program.
  if (TagSettings().UseWordRules()) LoadWordLists();

  TkvTrackList list;
  list.Unique = true;
  if (const auto failed = LoadProgramLibrary(list, QStringLiteral("added"))) return *failed;

  TkvObjectPtr<TkvFileLookout> lookout = TKivoObject::Create<TkvFileLookout>();
  TkvProgressLine progress;
  lookout->LogLine = [&progress](const QString& text) {
    // The start and end lines are the program's log; problems are the user's.
    if (!text.startsWith(QLatin1String("Error!")) && !text.startsWith(QLatin1String("Warning!"))) return;
    // The progress line is wiped first, so the message starts on an empty row; the next count or
    // folder draws the line again.
    progress.Clear();
    PrintError(QStringLiteral("kvtool: ") + text);
  };
  QObject::connect(lookout.get(), &TkvFileLookout::CountChanged,
                   [&progress](int, const QString& text) { progress.SetCount(text); });
  QObject::connect(lookout.get(), &TkvFileLookout::FolderChanged,
                   [&progress](const QString& folder) { progress.SetFolder(folder); });

  int added = 0;
  int problems = 0;
  for (const QString& folder : folders) {
    added += lookout->Search(list, QDir(folder).absolutePath());
    // Read after each search and added up, so the sum takes Problems() as the count of the last
    // search alone.
    problems += lookout->Problems();
  }
  progress.Clear();

  bool saved = true;
  // With nothing new the library file is not written. No result is taken from SaveToFile, so a
  // list still marked as modified afterwards counts as a failed save.
  if (added > 0) {
    list.SaveToFile();
    saved = !list.Modified();
    if (!saved) PrintError(QStringLiteral("kvtool: cannot save %1: the %2 files found are not added").arg(list.ListFile()).arg(added));
  }
  std::printf("%d files added, %d could not be read\n", added, problems);
  std::fflush(stdout);
  // Files already saved stay in the library when others had problems; the status is 1 all the
  // same.
  return saved && problems == 0 && !presenter.Failed() ? 0 : 1;
}
