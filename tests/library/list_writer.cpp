// Saves a list file over and over, alternating between two contents, until it
// is killed: the test kills it mid-save and checks what it left behind.
#include <QCoreApplication>
#include <QString>

#include <cstdio>

#include "library/Tracklist_kv.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_writer <file.kvd>\n");
    return 2;
  }
  TkvTrackList small, large;
  for (TkvTrackList* list : {&small, &large}) {
    const int count = list == &small ? 1000 : 3000;
    for (int i = 0; i < count; ++i) {
      TkvTrack* t = list->AddNew();
      t->SetFileName(QStringLiteral("/music/artist %1/album/%2 - a rather long title.mp3").arg(i % 50).arg(i));
      t->SetArtist(QStringLiteral("Artist %1").arg(i % 50));
      t->SetTitle(QStringLiteral("Title %1").arg(i));
    }
    list->SetListFile(QString::fromLocal8Bit(argv[1]));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    small.SetModified(true);
    small.SaveToFile();
    large.SetModified(true);
    large.SaveToFile();
  }
}
