// The music search over 2,000 tagged MP3 files in 40 folders: into an empty
// library and into a library of 100,000 tracks, each beside the floor
// measured in the same run, reading the same files' tags with our reader
// alone (ReadTrackTags, one facade, one thread).
//
// Goal: each search within 1.5 times the floor.
// Every figure is the median of several passes over a warm page cache.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "library/FileLookout_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"

namespace {

// Spread over kFolders, this gives 50 files in each folder. The count is also what the file
// listing and both searches are checked against.
constexpr int kFiles = 2000;
constexpr int kFolders = 40;
constexpr int kLibrary = 100000;
// An odd count gives the median a true middle value; with an even one MedianMs would take the
// upper of the two middle times.
constexpr int kPasses = 3;

using Clock = std::chrono::steady_clock;

// Waits up to ten minutes for the program. A program that cannot start, runs out of time or exits
// with a code other than 0 gives false, with its error output on stderr.
bool Run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(600000) || process.exitCode() != 0) {
    std::fprintf(stderr, "bench_scan: %s failed: %s\n", qPrintable(program),
                 process.readAllStandardError().constData());
    return false;
  }
  return true;
}

// Tags every file in one mutagen process: varied texts, ID3v2.3 and 2.4.
const char kTagger[] = R"PY(
import sys, os
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, TRCK, TYER, COMM
root = sys.argv[1]
i = 0
for folder in sorted(os.listdir(root)):
    path = os.path.join(root, folder)
    if not os.path.isdir(path):
        continue
    for name in sorted(os.listdir(path)):
        enc = 3 if i % 4 == 1 else 1
        tag = ID3()
        tag.add(TIT2(encoding=enc, text=["Song number %d" % i]))
        tag.add(TPE1(encoding=enc, text=["Artist %d \u00e4\u00f6\u00fc" % (i % 97)]))
        tag.add(TALB(encoding=enc, text=["Album %d" % (i % 211)]))
        tag.add(TCON(encoding=enc, text=["Rock"]))
        tag.add(TRCK(encoding=enc, text=["%d" % (i % 12 + 1)]))
        tag.add(TYER(encoding=enc, text=["%d" % (1960 + i % 60)]))
        if i % 2 == 0:
            tag.add(COMM(encoding=enc, lang="eng", desc="", text=["comment %d" % i]))
        tag.save(os.path.join(path, name), v2_version=4 if enc == 3 else 3, v1=0)
        i += 1
)PY";

// Encodes one three-second tone and copies it, so the files differ only in name and in the tags
// the script then writes. The first step that fails ends the work with false.
bool MakeFiles(const QString& work, const QString& music) {
  const QString wav = work + QLatin1String("/tone.wav");
  const QString mp3 = work + QLatin1String("/tone.mp3");
  const QString tagger = work + QLatin1String("/tagger.py");
  if (!Run(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", wav, "synth", "3", "sine", "440"}) ||
      !Run(QStringLiteral("lame"), {"--quiet", "-b", "128", wav, mp3}))
    return false;
  for (int i = 0; i < kFiles; ++i) {
    // The remainder deals the files out in turn: file 41 becomes "Album 01/00041.mp3".
    const QString folder = music + QStringLiteral("/Album %1").arg(i % kFolders, 2, 10, QLatin1Char('0'));
    QDir().mkpath(folder);
    if (!QFile::copy(mp3, folder + QStringLiteral("/%1.mp3").arg(i, 5, 10, QLatin1Char('0')))) return false;
  }
  QFile script(tagger);
  if (!script.open(QIODevice::WriteOnly) || script.write(kTagger) < 0) return false;
  // Closing flushes the script to disk before Python opens it.
  script.close();
  return Run(QStringLiteral("/usr/bin/python3"), {tagger, music});
}

// Runs prepare before each pass but starts the clock after it, so setup costs stay out of the
// figure. With three passes the sorted times[1] is returned.
double MedianMs(const std::function<void()>& prepare, const std::function<void()>& pass) {
  std::vector<double> times;
  for (int i = 0; i < kPasses; ++i) {
    prepare();
    const auto start = Clock::now();
    pass();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The bytes of a list file of n tracks that are not in the music folder.
QByteArray LibraryBytes(int n) {
  // The list is written to bytes once, so that each pass can load a fresh copy instead of building
  // it again.
  TkvTrackList list;
  for (int i = 0; i < n; ++i) {
    TkvTrack* t = list.AddNew();
    // The running number ends each path, so no two tracks share one: track 5000 is "Artist
    // 15/Album 1/5000 - Song.mp3".
    t->SetFileName(QStringLiteral("/srv/music/Artist %1/Album %2/%3 - Song.mp3").arg(i % 997).arg(i % 4999).arg(i));
    t->SetArtist(QStringLiteral("Artist %1").arg(i % 997));
    t->SetTitle(QStringLiteral("Song %1").arg(i));
  }
  QByteArray bytes;
  list.WriteTo(bytes);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir work;
  if (!work.isValid()) return 1;
  qputenv("KIVO_HOME", QFile::encodeName(work.path() + QLatin1String("/home")));
  const QString music = work.path() + QLatin1String("/music");
  std::printf("making %d tagged MP3 files in %d folders...\n", kFiles, kFolders);
  // Shows the line before the slow file making even when stdout is a buffered pipe.
  std::fflush(stdout);
  if (!MakeFiles(work.path(), music)) return 1;
  InstallTagHooks();

  QStringList files;
  // The paths are gathered before timing, so the floor holds no directory walk.
  for (QDirIterator it(music, {QStringLiteral("*.mp3")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    files << it.next();
  if (files.size() != kFiles) {
    std::fprintf(stderr, "bench_scan: %lld files made, %d expected\n", static_cast<long long>(files.size()), kFiles);
    return 1;
  }

  // The floor: our reader over the same files, nothing else.
  std::vector<TkvTrack> tracks(files.size());
  TkvTags facade;
  const double floorMs = MedianMs([] {}, [&] {
    for (qsizetype i = 0; i < files.size(); ++i) {
      TkvTrack& t = tracks[size_t(i)];
      // The passes share these track objects, so each one is reset before it is read again.
      t.Reset();
      t.SetFileName(files[i]);
      ReadTrackTags(nullptr, t, &facade);
    }
  });

  TkvObjectPtr<TkvFileLookout> lookout = TKivoObject::Create<TkvFileLookout>();
  lookout->LogLine = [](const QString&) {};
  int found = 0;
  std::unique_ptr<TkvTrackList> list;
  // Captures list by reference and so searches whichever list prepare made last. Each pass
  // overwrites found, leaving the last pass's count.
  auto search = [&] { found = lookout->Search(*list, music); };

  const double emptyMs = MedianMs([&] {
    // Each pass needs a new list, as the previous one already holds the files. Freeing the old
    // list also falls outside the clock.
    list = std::make_unique<TkvTrackList>();
    list->Unique = true;
  }, search);
  // Kept here because the next measurement overwrites found.
  const int foundEmpty = found;

  const QByteArray library = LibraryBytes(kLibrary);
  const double fullMs = MedianMs([&] {
    list = std::make_unique<TkvTrackList>();
    list->Unique = true;
    // Loading the 100,000 tracks is part of prepare, so only the search is timed.
    list->ReadFromBytes(library);
  }, search);
  const int foundFull = found;
  // Must be read before the list is freed; 102,000 if every file was added.
  const int fullCount = list->Count();
  list.reset();

  std::printf("\nSearching %d tagged MP3 files in %d folders (median of %d passes)\n", kFiles, kFolders, kPasses);
  std::printf("  floor: reading their tags alone      %8.1f ms\n", floorMs);
  std::printf("  search into an empty library        %8.1f ms  %.2fx the floor  (%d added)\n", emptyMs,
              emptyMs / floorMs, foundEmpty);
  std::printf("  search into %d tracks           %8.1f ms  %.2fx the floor  (%d added, %d in all)\n", kLibrary,
              fullMs, fullMs / floorMs, foundFull, fullCount);
  // With a floor of 400 ms, both medians must be at most 600 ms.
  const bool met = emptyMs <= 1.5 * floorMs && fullMs <= 1.5 * floorMs;
  std::printf("  goal: each within 1.5x the floor: %s\n", met ? "met" : "NOT met");
  // The exit code reflects only whether both searches added all files; a missed time goal is
  // printed but still returns 0.
  return foundEmpty == kFiles && foundFull == kFiles ? 0 : 1;
}
