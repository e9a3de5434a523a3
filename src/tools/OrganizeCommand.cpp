/*
 * Runs the organizer over the program's library, with the stored settings as a base and the
 * command line laid over them. RunOrganizeCommand checks the options first, then whether the
 * program is running, and only then loads the list, so a bad call ends before a file is moved. The
 * walk moves files and the list is saved once after it, if anything moved. Errors can come from
 * the run's list, from its callback or from the save, and one of them is enough for exit status 1.
 */
#include "tools/OrganizeCommand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "core/Classes_kv.h"
#include "core/Core_kv.h"
#include "core/Helpers_kv.h"
#include "library/Tracklist_kv.h"
#include "organizer/Organizer_kv.h"
#include "tools/CommandLine.h"
#include "tools/ProgramLibrary.h"

const char kOrganizeCommandHelp[] =
    "Usage: kvtool organize [--root=DIR] [--pattern=0..7] [--parts=P1,P2,P3] [--smart=0|1]\n"
    "\n"
    "Moves and renames the music files of the program's library (data/Default.kvd\n"
    "in its home folder) into a folder tree made from their tags, as the\n"
    "organizer of the program does with its stored settings, and saves the\n"
    "library. Each option overrides its setting for this run only; the settings\n"
    "are never written.\n"
    "\n"
    "  --root=DIR       the root folder of the tree\n"
    "  --pattern=N      the folders below the root:\n"
    "                     0 none             4 Album - Artist\n"
    "                     1 Artist           5 Artist/Album\n"
    "                     2 Album            6 Genre/Artist - Album\n"
    "                     3 Artist - Album   7 Genre/Artist/Album\n"
    "  --parts=P1,P2,P3 the three parts of the file name, joined by \" - \":\n"
    "                     0 none, 1 track number, 2 artist, 3 title, 4 album,\n"
    "                     5 genre\n"
    "  --smart=0|1      smart mode: the track number only with an album, the\n"
    "                   album artist for the folders, missing values left out\n"
    "\n"
    "Nothing is ever overwritten: a file whose place is taken stays where it is.\n"
    "Every error is printed on standard error. New tracks (whose tags were never\n"
    "read) and tracks whose file is missing are passed over. kvtool refuses to\n"
    "run while KivoV2 runs.\n"
    "\n"
    "Exit status: 0 every track is in place, 1 a track had an error or the\n"
    "library could not be read or saved, 2 bad arguments or KivoV2 runs.\n";

namespace {

// The whole text must be a number, spaces around it aside: " 3" passes and "3x" does not. value is
// written even when the result is false, so callers use it only after true.
bool ReadNumber(const QString& text, int low, int high, int& value) {
  bool ok = false;
  value = text.trimmed().toInt(&ok);
  return ok && value >= low && value <= high;
}

}  // namespace

int RunOrganizeCommand(const QStringList& args) {
  TkvCommandLine line("organize", kOrganizeCommandHelp);
  line.Add({QStringLiteral("root")}, QStringLiteral("DIR"));
  line.Add({QStringLiteral("pattern")}, QStringLiteral("0..7"));
  line.Add({QStringLiteral("parts")}, QStringLiteral("P1,P2,P3"));
  line.Add({QStringLiteral("smart")}, QStringLiteral("0|1"));
  if (const auto done = line.Parse(args)) return *done;
  if (!line.Positional().isEmpty())
    return line.Usage(QStringLiteral("organize takes no file names: %1").arg(line.Positional().front()));

  // The stored settings, never written back.
  TkvObjectPtr<TkvOrganizer> organizer = TKivoObject::Create<TkvOrganizer>();
  // Saving is switched off before anything else is done with the organizer, so that this run
  // cannot write the stored settings.
  organizer->DisableSaving();
  // A copy: the options below change this one and not the organizer's own settings.
  TkvOrganizeSettings settings = organizer->Settings();
  if (line.IsSet(QStringLiteral("root"))) {
    const QString root = line.Value(QStringLiteral("root"));
    // An empty --root= is refused instead of falling back to the stored folder.
    if (root.trimmed().isEmpty()) return line.Usage(QStringLiteral("--root needs a folder"));
    // A relative folder is resolved against the current one: --root=music run in /srv becomes
    // /srv/music.
    settings.RootDir = QDir(root).absolutePath();
  }
  int value = 0;
  if (line.IsSet(QStringLiteral("pattern"))) {
    if (!ReadNumber(line.Value(QStringLiteral("pattern")), 0, 7, value))
      return line.Usage(QStringLiteral("--pattern must be a number from 0 to 7: %1").arg(line.Value(QStringLiteral("pattern"))));
    // The number is cast straight to the enum, so the range check above is what keeps it among the
    // patterns the help text lists.
    settings.DirPart = TkvOrganizeDirPart(value);
  }
  if (line.IsSet(QStringLiteral("parts"))) {
    const QString text = line.Value(QStringLiteral("parts"));
    const QStringList parts = text.split(QLatin1Char(','));
    int numbers[3] = {};
    bool good = parts.size() == 3;
    // The count is tested before the loop, so "1,2" never reaches parts.at(2). An empty part stays
    // in the split, so "1,,3" has three parts and fails on the second.
    for (int i = 0; good && i < 3; ++i) good = ReadNumber(parts.at(i), 0, 5, numbers[i]);
    if (!good) return line.Usage(QStringLiteral("--parts must be three numbers from 0 to 5, as 1,2,3: %1").arg(text));
    settings.FilePart1 = TkvOrganizeFilePart(numbers[0]);
    settings.FilePart2 = TkvOrganizeFilePart(numbers[1]);
    settings.FilePart3 = TkvOrganizeFilePart(numbers[2]);
  }
  if (line.IsSet(QStringLiteral("smart"))) {
    if (!ReadNumber(line.Value(QStringLiteral("smart")), 0, 1, value))
      return line.Usage(QStringLiteral("--smart must be 0 or 1: %1").arg(line.Value(QStringLiteral("smart"))));
    settings.SmartMode = value == 1;
  }
  // Tested after the options are applied, so --root can make up for a stored setting that is
  // empty.
  if (settings.RootDir.trimmed().isEmpty())
    return line.Usage(QStringLiteral("no root folder is set: give one with --root=DIR"));

  if (TkvInstanceLock::HeldElsewhere()) {
    PrintError(QStringLiteral("kvtool: KivoV2 is running; close it before organizing its library"));
    return 2;
  }

  TkvTrackList list;
  if (const auto failed = LoadProgramLibrary(list, QStringLiteral("moved"))) return *failed;

  TkvOrganizeRun run;
  run.Settings = settings;
  // Errors reported through the callback are not part of the number in the summary line, so this
  // flag carries them to the exit status. The callback holds a reference to it, and it has to
  // outlive the walk.
  bool otherErrors = false;
  run.OtherError = [&otherErrors](const QString& text) {
    otherErrors = true;
    PrintError(QStringLiteral("kvtool: ") + text);
  };
  run.Walk(list);
  for (const QString& error : run.Errors) PrintError(error);

  bool saved = true;
  // With nothing moved the library file is not written at all.
  if (run.Moved > 0) {
    list.SaveToFile();
    // SaveToFile's outcome is read from the list: still modified after saving means the save
    // failed.
    saved = !list.Modified();
    if (!saved) PrintError(QStringLiteral("kvtool: cannot save %1: it still names the %2 moved files by their old names")
                     .arg(list.ListFile(), QString::number(run.Moved)));
  }
  std::printf("%d files moved, %lld errors\n", run.Moved, static_cast<long long>(run.Errors.size()));
  std::fflush(stdout);
  // The conditions bind tighter than the ?:, so 0 needs all three to hold.
  return run.Errors.isEmpty() && !otherErrors && saved ? 0 : 1;
}
