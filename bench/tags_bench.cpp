// Reading the tags of a library: ReadTrackTags over 2,000 small MP3 files
// beside a reader built on TagLib's FileRef that reads the same fields, on
// the same files in the same run. The files carry varied tags: ID3v2.3 and
// 2.4, some with a picture, a few with only an ID3v1 tag. Then the same over
// 2,000 FLAC files with varied Vorbis comments (every fifth with a picture),
// which ReadTrackTags reads through TagLib itself.
//
// Goal: ReadTrackTags (which reads duration and bit rate through the audio
// layer) at least as fast as TagLib with audio properties; TagLib without
// audio properties is printed too.
// Every figure is the median of several passes over a warm page cache.
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"

namespace {

constexpr int kFiles = 2000;
constexpr int kPasses = 5;

using Clock = std::chrono::steady_clock;

bool Run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(600000) || process.exitCode() != 0) {
    std::fprintf(stderr, "bench_tags: %s failed: %s\n", qPrintable(program),
                 process.readAllStandardError().constData());
    return false;
  }
  return true;
}

// Tags every copy in one mutagen process: varied texts, every fifth file
// with a picture, every fourth as 2.4, every twenty-fifth with ID3v1 only.
const char kTagger[] = R"PY(
import sys
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TSOP, TCON, TRCK, TYER, TDRC, COMM, POPM, APIC, PRIV
from mutagen.id3 import delete as delete_tags
folder, count, cover = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
genres = ["Rock", "(13)Pop", "Jazz", "(17)", "Trip-Hop", "Klassik", "Blues"]
for i in range(count):
    path = "%s/%05d.mp3" % (folder, i)
    v24 = i % 4 == 1
    enc = 3 if v24 else 1
    tag = ID3()
    tag.add(TIT2(encoding=enc, text=["Song number %d of the collection" % i]))
    tag.add(TPE1(encoding=enc, text=["Artist %d \u00e4\u00f6\u00fc" % (i % 97)]))
    tag.add(TALB(encoding=enc, text=["Album %d" % (i % 211)]))
    if i % 3 == 0:
        tag.add(TSOP(encoding=enc, text=["Various Artists"]))
    tag.add(TCON(encoding=enc, text=[genres[i % len(genres)]]))
    tag.add(TRCK(encoding=enc, text=["%d/%d" % (i % 12 + 1, 12)]))
    if v24:
        tag.add(TDRC(encoding=enc, text=["%d-05-06" % (1960 + i % 60)]))
    else:
        tag.add(TYER(encoding=enc, text=["%d" % (1960 + i % 60)]))
    if i % 2 == 0:
        tag.add(COMM(encoding=enc, lang="eng", desc="", text=["comment %d" % i]))
    if i % 7 == 0:
        tag.add(POPM(email="Kivo-User", rating=i % 8, count=i))
        tag.add(PRIV(owner="KV-InternalFrame", data=b"Reserved"))
    if i % 5 == 0:
        tag.add(APIC(encoding=enc, mime="image/jpeg", type=3, desc="", data=cover))
    if i % 25 == 24:
        tag.save(path, v1=2)
        delete_tags(path, delete_v1=False, delete_v2=True)
    else:
        tag.save(path, v2_version=4 if v24 else 3, v1=0)
)PY";

// The FLAC copies get Vorbis comments the same way.
const char kFlacTagger[] = R"PY(
import sys
from mutagen.flac import FLAC, Picture
folder, count, cover = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
genres = ["Rock", "Pop", "Jazz", "Trip-Hop", "Klassik", "Blues"]
for i in range(count):
    f = FLAC("%s/%05d.flac" % (folder, i))
    f["TITLE"] = "Song number %d of the collection" % i
    f["ARTIST"] = "Artist %d \u00e4\u00f6\u00fc" % (i % 97)
    f["ALBUM"] = "Album %d" % (i % 211)
    if i % 3 == 0:
        f["ALBUMARTIST"] = "Various Artists"
    f["GENRE"] = genres[i % len(genres)]
    f["TRACKNUMBER"] = "%d" % (i % 12 + 1)
    f["DATE"] = "%d" % (1960 + i % 60)
    if i % 2 == 0:
        f["COMMENT"] = "comment %d" % i
    if i % 7 == 0:
        f["RATING"] = str(i % 101)
        f["PLAYCOUNT"] = str(i)
    if i % 5 == 0:
        p = Picture()
        p.type, p.mime, p.data = 3, "image/jpeg", cover
        f.add_picture(p)
    f.save()
)PY";

bool WriteScript(const QString& path, const char* text) {
  QFile script(path);
  return script.open(QIODevice::WriteOnly) && script.write(text) >= 0;
}

bool MakeFlacFiles(const QString& folder, const QString& cover) {
  const QString flac = folder + QLatin1String("/tone.flac");
  const QString tagger = folder + QLatin1String("/flactagger.py");
  if (!Run(QStringLiteral("ffmpeg"),
           {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2", flac}))
    return false;
  for (int i = 0; i < kFiles; ++i)
    if (!QFile::copy(flac, folder + QStringLiteral("/%1.flac").arg(i, 5, 10, QLatin1Char('0')))) return false;
  return WriteScript(tagger, kFlacTagger) &&
         Run(QStringLiteral("/usr/bin/python3"), {tagger, folder, QString::number(kFiles), cover});
}

bool MakeFiles(const QString& folder) {
  const QString wav = folder + QLatin1String("/tone.wav");
  const QString mp3 = folder + QLatin1String("/tone.mp3");
  const QString cover = folder + QLatin1String("/cover.jpg");
  const QString tagger = folder + QLatin1String("/tagger.py");
  if (!Run(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", wav, "synth", "3", "sine", "440"}) ||
      !Run(QStringLiteral("lame"), {"--quiet", "-b", "128", wav, mp3}) ||
      !Run(QStringLiteral("ffmpeg"),
           {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=500x500", "-frames:v", "1", cover}))
    return false;
  for (int i = 0; i < kFiles; ++i)
    if (!QFile::copy(mp3, folder + QStringLiteral("/%1.mp3").arg(i, 5, 10, QLatin1Char('0')))) return false;
  return WriteScript(tagger, kTagger) &&
         Run(QStringLiteral("/usr/bin/python3"), {tagger, folder, QString::number(kFiles), cover}) &&
         MakeFlacFiles(folder, cover);
}

double MedianMs(const std::function<void()>& pass) {
  std::vector<double> times;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = Clock::now();
    pass();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// What a TagLib reader would hand the track; kept so no work is optimised away.
struct TagLibFields {
  std::string Artist, Title, Album, Genre, Comment, Track, Year;
  int Length = 0;
  int BitRate = 0;
};

size_t g_sink = 0;

void ReadWithTagLib(const std::vector<QByteArray>& files, bool properties) {
  for (const QByteArray& name : files) {
    const TagLib::FileRef file(name.constData(), properties, TagLib::AudioProperties::Fast);
    TagLibFields fields;
    if (const TagLib::Tag* tag = file.isNull() ? nullptr : file.tag()) {
      fields.Artist = tag->artist().to8Bit(true);
      fields.Title = tag->title().to8Bit(true);
      fields.Album = tag->album().to8Bit(true);
      fields.Genre = tag->genre().to8Bit(true);
      fields.Comment = tag->comment().to8Bit(true);
      fields.Track = tag->track() ? std::to_string(tag->track()) : std::string();
      fields.Year = tag->year() ? std::to_string(tag->year()) : std::string();
    }
    if (properties && file.audioProperties()) {
      fields.Length = file.audioProperties()->lengthInSeconds();
      fields.BitRate = file.audioProperties()->bitrate();
    }
    g_sink += fields.Title.size() + size_t(fields.Length + fields.BitRate);
  }
}

void ReadWithKivo(const std::vector<QString>& files, bool reuseFacade) {
  TkvTrackList list;
  TkvTags tags;
  for (const QString& name : files) {
    TkvTrack* track = list.AddNew();
    track->SetFileName(name);
    ReadTrackTags(&list, *track, reuseFacade ? &tags : nullptr);
    g_sink += size_t(track->Title().size());
  }
}


// Both readers over the files of one extension, and the table of figures.
void Compare(const QTemporaryDir& folder, const QString& extension) {
  std::vector<QString> names;
  std::vector<QByteArray> encoded;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(folder.filePath(QStringLiteral("%1.%2").arg(i, 5, 10, QLatin1Char('0')).arg(extension)));
    encoded.push_back(QFile::encodeName(names.back()));
  }
  // Warm the page cache and the lazily made tables.
  ReadWithKivo(names, false);
  ReadWithTagLib(encoded, true);

  const double kivo = MedianMs([&] { ReadWithKivo(names, false); });
  const double kivoReused = MedianMs([&] { ReadWithKivo(names, true); });
  const double taglib = MedianMs([&] { ReadWithTagLib(encoded, true); });
  const double taglibNoProps = MedianMs([&] { ReadWithTagLib(encoded, false); });

  const auto rate = [](double ms) { return kFiles / (ms / 1000.0); };
  const QByteArray kind = extension.toUpper().toLatin1();
  std::printf("%d %s files\n", kFiles, kind.constData());
  std::printf("%-58s %10s %12s\n", "reader", "ms/pass", "files/s");
  std::printf("%-58s %10.1f %12.0f\n", "ReadTrackTags (a facade per file, as the hooks do)", kivo,
              rate(kivo));
  std::printf("%-58s %10.1f %12.0f\n", "ReadTrackTags (one facade reused, as the tasks do)", kivoReused,
              rate(kivoReused));
  std::printf("%-58s %10.1f %12.0f\n", "TagLib FileRef, tags + audio properties (Fast)", taglib,
              rate(taglib));
  std::printf("%-58s %10.1f %12.0f\n", "TagLib FileRef, tags only", taglibNoProps, rate(taglibNoProps));
  std::printf("\n");
  std::printf("%s: ReadTrackTags vs TagLib with audio properties (same work): %.2fx as fast (goal: >= 1.00)\n",
              kind.constData(), taglib / kivo);
  std::printf("%s: ReadTrackTags vs TagLib tags only:  %.2fx as fast\n", kind.constData(), taglibNoProps / kivo);
  std::printf("  (every fifth file has a picture; neither reader decodes it)\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir folder(QDir::tempPath() + QLatin1String("/kivo-tags-bench-XXXXXX"));
  if (!folder.isValid()) return 1;
  // The program's home for this run only (picture files, settings).
  qputenv("KIVO_HOME", QFile::encodeName(folder.filePath(QStringLiteral("home"))));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.filePath(QStringLiteral("config"))));

  std::printf("Making %d tagged MP3 and %d tagged FLAC files in %s ...\n", kFiles, kFiles,
              qPrintable(folder.path()));
  std::fflush(stdout);
  const auto made = Clock::now();
  if (!MakeFiles(folder.path())) return 1;
  std::printf("  done in %.1f s\n\n", std::chrono::duration<double>(Clock::now() - made).count());

  Compare(folder, QStringLiteral("mp3"));
  Compare(folder, QStringLiteral("flac"));
  return g_sink == 0 ? 1 : 0;
}
