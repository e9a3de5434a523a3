// kvtool: the command-line companion of KivoV2 for people who script their
// collections. main() only picks the sub-command; each command parses its own
// arguments and returns the exit status. It runs without windows and touches
// neither the program's home folder, its logs nor its settings, except that
// organize moves the library's files and saves its list, and scan adds to
// that list.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <iterator>

#include "Version_kv.h"
#include "tools/EncodeCommand.h"
#include "tools/ListCommand.h"
#include "tools/OrganizeCommand.h"
#include "tools/PlayCommand.h"
#include "tools/RemoteCommand.h"
#include "tools/ScanCommand.h"
#include "tools/TagCommands.h"

namespace {

// Help is printed as it stands, and Run gets the arguments after the command's name. What Run
// returns becomes the exit status of the process.
struct TkvCommand {
  const char* Name;
  const char* Summary;
  const char* Help;
  int (*Run)(const QStringList& args);
};

// PrintUsage lists the commands in this order. Dispatch takes "help", "-h", "--help" and
// "--version" before it searches the table, so a row with one of those names would not be reached.
const TkvCommand kCommands[] = {
    {"list", "print the tracks of a list file (.kvd) as JSON lines", kListCommandHelp, RunListCommand},
    {"tags", "print the tags of audio files as JSON lines", kTagsCommandHelp, RunTagsCommand},
    {"settag", "change tags of an MP3, FLAC, Ogg, Opus or M4A file", kSetTagCommandHelp, RunSetTagCommand},
    {"play", "play audio files or a list file in the terminal", kPlayCommandHelp, RunPlayCommand},
    {"organize", "move the library's files into folders made from their tags", kOrganizeCommandHelp,
     RunOrganizeCommand},
    {"scan", "add the music files below folders to the library", kScanCommandHelp, RunScanCommand},
    {"encode", "encode files or a CD to MP3 with lame", kEncodeCommandHelp, RunEncodeCommand},
    {"remote", "drive the running KivoV2: play, pause, status, watch...", kRemoteCommandHelp,
     RunRemoteCommand},
};

// The name must match exactly, upper and lower case included. The pointer leads into the constant
// table, so it stays valid, and null means there is no such command.
const TkvCommand* FindCommand(const QString& name) {
  for (const TkvCommand& command : kCommands)
    if (name == QLatin1String(command.Name)) return &command;
  return nullptr;
}

// Goes to stdout when the user asked for it and to stderr after a mistake, so a script that reads
// stdout does not take the help for results.
void PrintUsage(std::FILE* to) {
  std::fputs(
      "Usage: kvtool COMMAND [ARGUMENTS]\n"
      "\n"
      "Commands:\n",
      to);
  for (const TkvCommand& command : kCommands) std::fprintf(to, "  %-10s %s\n", command.Name, command.Summary);
  std::fputs(
      "  help       show this text, or with a command name, that command's help\n"
      "\n"
      "Options:\n"
      "  -h, --help     show this text\n"
      "  --version      show the version\n"
      "\n"
      "Exit status: 0 done, 1 a file could not be read, written or is damaged,\n"
      "2 bad usage.\n",
      to);
}

// Only the first argument counts: "kvtool help tags extra" prints the help of tags and returns 0.
int Help(const QStringList& args) {
  if (args.isEmpty()) {
    PrintUsage(stdout);
    return 0;
  }
  if (const TkvCommand* command = FindCommand(args.front())) {
    std::fputs(command->Help, stdout);
    return 0;
  }
  std::fprintf(stderr, "kvtool: unknown command: %s\n\n", args.front().toLocal8Bit().constData());
  PrintUsage(stderr);
  return 2;
}

// Element 0 is the program itself. For "kvtool tags a.mp3" the name is "tags" and rest holds just
// "a.mp3".
int Dispatch(const QStringList& arguments) {
  if (arguments.size() < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const QString& name = arguments.at(1);
  const QStringList rest = arguments.mid(2);
  if (name == QLatin1String("help") || name == QLatin1String("--help") || name == QLatin1String("-h"))
    return Help(rest);
  if (name == QLatin1String("--version")) {
    std::printf("kvtool %s\n", KIVO_VERSION_TEXT);
    return 0;
  }
  if (const TkvCommand* command = FindCommand(name)) return command->Run(rest);
  std::fprintf(stderr, "kvtool: unknown command: %s\n\n", name.toLocal8Bit().constData());
  PrintUsage(stderr);
  return 2;
}

}  // namespace

// The application object must exist before arguments() is asked. An exception from a command ends
// here as status 1.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    return Dispatch(QCoreApplication::arguments());
  } catch (const std::exception& e) {
    // Output already printed is written out before the message, so the two keep their order when
    // both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "kvtool: %s\n", e.what());
    return 1;
  }
}
