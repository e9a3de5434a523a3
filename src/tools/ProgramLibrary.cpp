/*
 * Loads the program's library for commands that change it, and hands back an exit status when the
 * file is there but cannot be read whole.
 */
#include "tools/ProgramLibrary.h"

#include <QFileInfo>

#include <cstdio>

#include "core/Classes_kv.h"
#include "core/Helpers_kv.h"
#include "library/Tracklist_kv.h"

void PrintError(const QString& text) {
  std::fflush(stdout);
  std::fputs(text.toLocal8Bit().constData(), stderr);
  std::fputc('\n', stderr);
}

std::optional<int> LoadProgramLibrary(TkvTrackList& list, const QString& notDone) {
  const QString fileName = ProgramFolder() + QLatin1String("data/Default.kvd");
  list.Name = QStringLiteral("Database");
  if (QFileInfo::exists(fileName)) {
    TkvListFileData data;
    QString error;
    if (!data.Open(fileName, &error)) {
      PrintError(QStringLiteral("kvtool: cannot read %1: %2").arg(fileName, error));
      return 1;
    }
    try {
      // An empty file is not parsed and counts as an empty library.
      if (!data.Bytes().isEmpty()) list.ReadFromBytes(data.Bytes());
    } catch (const EKivoError& e) {
      PrintError(QStringLiteral("kvtool: %1 is damaged, nothing was %2: %3").arg(fileName, notDone, e.Message()));
      return 1;
    }
  }
  // Reached without a file too: nothing was read then, and the list still gets the name.
  list.SetListFile(fileName);
  return std::nullopt;
}
