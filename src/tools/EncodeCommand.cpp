/*
 * Encodes files or CD tracks to MP3, one after another. Options given on the command line are laid
 * over a copy of the stored encoder settings, then the sources become a list of tracks, and one
 * loop encodes them without caring where they came from. Argument errors return before any
 * encoding starts. In the loop a failed track is reported and counted, and the next one still
 * runs.
 */
#include "tools/EncodeCommand.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <unistd.h>

#include "audiolib/CdAudio.h"
#include "core/Classes_kv.h"
#include "encoder/Encoder_kv.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"
#include "tools/CommandLine.h"
#include "tools/ProgramLibrary.h"

const char kEncodeCommandHelp[] =
    "Usage: kvtool encode [--preset=N|--cbr=KBPS|--vbr=MIN,MAX] [--out=DIR] FILE...\n"
    "       kvtool encode [options] --cd=DEVICE_OR_CUE\n"
    "\n"
    "Encodes music files, or every audio track of a CD (a drive or a CUE/BIN\n"
    "image), to MP3 with lame, as the program's encoder does: the new file gets\n"
    "the source's tags and goes to DIR/Album/Track - Artist - Title.mp3. Without\n"
    "options the program's stored encoder settings are used; they are never\n"
    "written.\n"
    "\n"
    "  --preset=N       a preset: 0 medium, 1 fast medium, 2 standard, 3 fast\n"
    "                   standard, 4 extreme, 5 fast extreme, 6 insane\n"
    "  --cbr=KBPS       constant bit rate (32, 40, 48, 56, 64, 80, 96, 112, 128,\n"
    "                   160, 192, 224, 256, 320)\n"
    "  --vbr=MIN,MAX    variable bit rate between two of those rates\n"
    "  --out=DIR        the root folder of the new files\n"
    "  --cd=DEVICE      the tracks of the CD in that drive, or of a CUE file\n"
    "\n"
    "The name of each new file is printed on standard output; on a terminal a\n"
    "progress line shows on standard error. Errors go to standard error.\n"
    "\n"
    "Exit status: 0 every track encoded, 1 a track failed, 2 bad arguments.\n";

namespace {

// Returns the position in kvenc::BitRates, not the rate itself, or -1 when the text is not in the
// table. Trimming lets a quoted "64, 256" pass.
int BitRateIndex(const QString& text) {
  for (std::size_t i = 0; i < kvenc::BitRates.size(); ++i)
    if (text.trimmed() == QLatin1String(kvenc::BitRates[i].Option)) return int(i);
  return -1;
}

// The double break has to be replaced first, or it would turn into two spaces: "A\r\n\r\nB\r\nC"
// becomes "A: B C".
QString OneLine(QString text) { return text.replace(QStringLiteral("\r\n\r\n"), QStringLiteral(": ")).replace(QStringLiteral("\r\n"), QStringLiteral(" ")); }

}  // namespace

int RunEncodeCommand(const QStringList& args) {
  TkvCommandLine line("encode", kEncodeCommandHelp);
  line.Add({QStringLiteral("preset")}, QStringLiteral("N"));
  line.Add({QStringLiteral("cbr")}, QStringLiteral("KBPS"));
  line.Add({QStringLiteral("vbr")}, QStringLiteral("MIN,MAX"));
  line.Add({QStringLiteral("out")}, QStringLiteral("DIR"));
  line.Add({QStringLiteral("cd")}, QStringLiteral("DEVICE_OR_CUE"));
  if (const auto done = line.Parse(args)) return *done;

  // The stored settings, never written back.
  TkvObjectPtr<TkvEncoder> encoder = TKivoObject::Create<TkvEncoder>();
  encoder->DisableSaving();
  TkvEncoderOptions options = encoder->Options();
  const int modes = int(line.IsSet(QStringLiteral("preset"))) + int(line.IsSet(QStringLiteral("cbr"))) +
                    int(line.IsSet(QStringLiteral("vbr")));
  if (modes > 1) return line.Usage(QStringLiteral("give only one of --preset, --cbr and --vbr"));
  if (line.IsSet(QStringLiteral("preset"))) {
    bool ok = false;
    const int preset = line.Value(QStringLiteral("preset")).toInt(&ok);
    // toInt returns 0 on bad text, which is a valid preset, so ok must be checked as well. The
    // upper bound follows the table, but the message spells out 6: change them together.
    if (!ok || preset < 0 || preset >= int(kvenc::Presets.size()))
      return line.Usage(QStringLiteral("--preset must be a number from 0 to 6: %1").arg(line.Value(QStringLiteral("preset"))));
    options.EncoderMode = emPreset;
    options.Preset = preset;
  }
  if (line.IsSet(QStringLiteral("cbr"))) {
    const int rate = BitRateIndex(line.Value(QStringLiteral("cbr")));
    if (rate < 0) return line.Usage(QStringLiteral("--cbr must be one of the bit rates: %1").arg(line.Value(QStringLiteral("cbr"))));
    options.EncoderMode = emCBR;
    // Holds the table index from BitRateIndex, not kbps; the two VBR fields below do the same.
    options.CBRBitRate = rate;
  }
  if (line.IsSet(QStringLiteral("vbr"))) {
    const QStringList rates = line.Value(QStringLiteral("vbr")).split(QLatin1Char(','));
    // Anything but two parts leaves both at -1, so the single test below catches a wrong count, an
    // unknown rate and a reversed pair. Comparing indexes orders the rates only while the table is
    // ascending. Equal rates pass.
    const int low = rates.size() == 2 ? BitRateIndex(rates.at(0)) : -1;
    const int high = rates.size() == 2 ? BitRateIndex(rates.at(1)) : -1;
    if (low < 0 || high < low)
      return line.Usage(QStringLiteral("--vbr must be two bit rates, the lower first, as 64,256: %1").arg(line.Value(QStringLiteral("vbr"))));
    options.EncoderMode = emVBR;
    options.VBRMinRate = low;
    options.VBRMaxRate = high;
  }
  QString out = encoder->OutputPath();
  if (line.IsSet(QStringLiteral("out"))) {
    out = line.Value(QStringLiteral("out"));
    // An empty path would otherwise resolve to the current folder.
    if (out.trimmed().isEmpty()) return line.Usage(QStringLiteral("--out needs a folder"));
    out = QDir(out).absolutePath() + QLatin1Char('/');
  }

  std::vector<std::unique_ptr<TkvTrack>> tracks;
  if (line.IsSet(QStringLiteral("cd"))) {
    if (!line.Positional().isEmpty()) return line.Usage(QStringLiteral("give files or --cd, not both"));
    // The given device becomes the only drive in the list, which is why index 0 is used from here
    // on.
    kva::SetCdDrives({line.Value(QStringLiteral("cd")).toStdString()});
    const int count = kva::CdTrackCount(0);
    if (count <= 0) {
      PrintError(QStringLiteral("kvtool: no audio CD in %1").arg(line.Value(QStringLiteral("cd"))));
      return 1;
    }
    for (int n = 1; n <= count; ++n) {
      // The length lookup counts from 0, while names and track numbers count from 1. Skipping
      // keeps the disc's numbering: if track 1 holds data, the first entry is Track02.cda with
      // number 2.
      if (kva::CdTrackLength(0, n - 1) < 0) continue;  // a data track
      auto track = std::make_unique<TkvTrack>();
      track->SetFileName(QStringLiteral("Track%1.cda").arg(n, 2, 10, QLatin1Char('0')));
      track->SetDriveIndex(0);
      track->SetTrackNo(QString::number(n));
      tracks.push_back(std::move(track));
    }
  } else {
    if (line.Positional().isEmpty()) return line.Usage(QStringLiteral("no files to encode"));
    for (const QString& file : line.Positional()) {
      auto track = std::make_unique<TkvTrack>();
      track->SetFileName(QFileInfo(file).absoluteFilePath());
      // No list means no locking, which is enough while these tracks belong to this function
      // alone. Read errors are shown inside the call and not thrown, so the track is still queued.
      ReadTrackTags(nullptr, *track);
      tracks.push_back(std::move(track));
    }
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Run takes a stop flag; nothing here sets it, so each job goes on until it finishes or throws.
  const std::atomic<bool> stop{false};
  int failures = 0;
  for (const auto& track : tracks) {
    const QString name = track->DisplayFileName();
    try {
      TkvEncodeJob job(*track, options, CreateStreamEngine(EngineClassFor(track->TypeKey())));
      job.Run(stop, {}, [&name, terminal](int percent) {
        if (terminal) std::fprintf(stderr, "\r%s: %3d%%", name.toLocal8Bit().constData(), std::clamp(percent, 0, 100));
      });
      if (terminal) std::fputs("\n", stderr);
      // From here the temporary file is this function's to delete, so the inner catch removes it
      // and rethrows for the outer one to report.
      const QString tempFile = job.TakeTempFile();
      QString target;
      try {
        target = FinishEncodedFile(job.Track(), tempFile, out);
      } catch (...) {
        QFile::remove(tempFile);
        throw;
      }
      std::printf("%s\n", target.toLocal8Bit().constData());
      // Redirected output is buffered; flushing passes each name on as soon as its file is
      // finished.
      std::fflush(stdout);
    } catch (const std::exception& e) {
      // Leaves the progress line, which has no line break yet, so the error starts on a line of
      // its own.
      if (terminal) std::fputs("\n", stderr);
      PrintError(QStringLiteral("kvtool: ") + OneLine(QString::fromUtf8(e.what())));
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
