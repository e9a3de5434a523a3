/*
 * Turns one track at a time into an MP3 by piping decoded samples through a lame child process.
 * EncodeTrack starts a worker thread whose run decodes, converts and feeds the samples, then tags
 * the temporary file and moves it into the output folder. The finished signal comes back queued to
 * EncodeFinished, which reports the outcome and adds the new file to the library or queue. The
 * worker's result strings have no lock: they are read only after the thread has been waited for.
 * Stopping is a shared atomic flag that the feeding loops poll, so a stop takes effect at their
 * next check.
 */
#include "encoder/Encoder_kv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audiolib/AudioLib.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "fileio/AtomicFile.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"

namespace kvenc {
// The settings hold positions in these tables, not the option texts, so inserting or reordering
// entries changes what an existing setting means.
const std::array<TkvEncoderOption, 4> Qualities{{
    {"-q 0", "Q0 - Very High"}, {"-q 2", "Q2 - High"}, {"-q 5", "Q5 - Normal"}, {"-q 9", "Q9 - Low"}}};
const std::array<TkvEncoderOption, 5> ChannelModes{{
    {"-m a", "Auto"}, {"-m m", "Mono"}, {"-m s", "Stereo"}, {"-m j", "Joint Stereo"}, {"-m f", "Forced Stereo"}}};
const std::array<TkvEncoderOption, 14> BitRates{{
    {"32", "32 kbps"}, {"40", "40 kbps"}, {"48", "48 kbps"}, {"56", "56 kbps"}, {"64", "64 kbps"},
    {"80", "80 kbps"}, {"96", "96 kbps"}, {"112", "112 kbps"}, {"128", "128 kbps"}, {"160", "160 kbps"},
    {"192", "192 kbps"}, {"224", "224 kbps"}, {"256", "256 kbps"}, {"320", "320 kbps"}}};
// The first entry adds nothing to the command, and the last two give the same option under
// different captions.
const std::array<TkvEncoderOption, 4> VBRMethods{{
    {"", "VBR Default"}, {"--vbr-old", "VBR Old"}, {"--vbr-new", "VBR New"}, {"--vbr-new", "VBR MTRH"}}};
const std::array<TkvEncoderOption, 10> VBRQualities{{
    {"-V 0", "VBR 0"}, {"-V 1", "VBR 1"}, {"-V 2", "VBR 2"}, {"-V 3", "VBR 3"}, {"-V 4", "VBR 4"},
    {"-V 5", "VBR 5"}, {"-V 6", "VBR 6"}, {"-V 7", "VBR 7"}, {"-V 8", "VBR 8"}, {"-V 9", "VBR 9"}}};
const std::array<TkvEncoderOption, 7> Presets{{
    {"--preset medium", "Medium"}, {"--preset fast medium", "Fast medium"},
    {"--preset standard", "Standard"}, {"--preset fast standard", "Fast standard"},
    {"--preset extreme", "Extreme"}, {"--preset fast extreme", "Fast extreme"},
    {"--preset insane", "Insane"}}};
// Runs parallel to Presets: entry i describes preset i, so both tables must change together.
const std::array<const char*, 7> PresetInfos{{
    "~165 kbps / VBR-4 / Old mode", "~165 kbps / VBR-4 / New mode", "~190 kbps / VBR-2 / Old mode",
    "~190 kbps / VBR-2 / New mode", "~245 kbps / VBR-0 / Old mode", "~245 kbps / VBR-0 / New mode",
    "320 kbps / CBR"}};
}  // namespace kvenc

namespace {

const QString kSource = QStringLiteral("Encoder");
// 32768 bytes hold 8192 floats, which leave the converter as 24576 bytes of 24-bit samples.
constexpr int kBufferBytes = 32768;
// lame reads raw samples at this rate unless told otherwise.
constexpr int kLameRawRate = 44100;
// For 24-bit stereo at 44.1 kHz, 264,600 bytes a second, 1 MiB is just under four seconds of
// sound.
constexpr int kPipeBytes = 1 << 20;

template <std::size_t N>
QString OptionAt(const std::array<TkvEncoderOption, N>& table, int index) {
  // A position outside the table falls on its nearest end: for Qualities, -1 gives "-q 0" and 99
  // gives "-q 9".
  return QLatin1String(table[std::size_t(std::clamp(index, 0, int(N) - 1))].Option);
}

QString EncodeError(const TkvTrack& track, const QString& reason) {
  // The reason is appended after arg has run, so a percent sign in it is not taken for a
  // placeholder.
  return QStringLiteral("Unable to encode file (%1)\r\n\r\n").arg(track.DisplayFileName()) + reason;
}

// lame's -x makes it read big-endian samples: the layer's floats go out as
// signed 24-bit big-endian words.
void FloatsToBigEndian24(const float* in, std::size_t count, std::vector<char>& out) {
  out.resize(count * 3);
  char* p = out.data();
  for (std::size_t i = 0; i < count; ++i) {
    // Decoded floats may go beyond full scale; without the clamp the scaled value would not fit in
    // 24 bits and loud peaks would wrap to the opposite sign.
    const float clamped = std::clamp(in[i], -1.0f, 1.0f);
    // Scaling by 2^23 - 1 keeps both ends in range: 1.0 becomes 7F FF FF, -1.0 becomes 80 00 01,
    // and 0.5 becomes 4194303.5, which rounds to 40 00 00 in the default rounding mode.
    const auto v = std::int32_t(std::lrint(double(clamped) * 8388607.0));
    *p++ = char((v >> 16) & 0xFF);
    *p++ = char((v >> 8) & 0xFF);
    *p++ = char(v & 0xFF);
  }
}

QString SystemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// New files get the mode a program's new files get, not the temporary file's 0600.
void GiveDefaultMode(const QString& file) {
  // umask can be read only by setting it, so it is set to 0 and put back at once. A mask of 022
  // then gives the file mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(QFile::encodeName(file).constData(), 0666 & ~mask);
}

// Compares device and inode rather than names, so a symbolic link or another spelling of the path
// still counts as the same file. If either file cannot be examined the answer is false, which is
// the usual case for a target that does not exist yet.
bool SameFile(const QString& a, const QString& b) {
  struct stat sa {}, sb {};
  if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
  if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Replaces target by the temporary file in one step: a rename on the same
// file system, else a copy into the target's folder renamed over it.
void MoveOver(const QString& tempFile, const QString& target) {
  const QByteArray from = QFile::encodeName(tempFile);
  if (::rename(from.constData(), QFile::encodeName(target).constData()) == 0) return;
  // errno is saved at once, because later calls may overwrite it.
  int error = errno;
  QString reason = SystemErrorText(error);
  // EXDEV means the two names lie on different file systems, where rename cannot work. Any other
  // error goes straight to the exception, and the temporary file is left for the caller to remove.
  if (error == EXDEV) {
    QFile source(tempFile);
    QString why;
    const bool copied = source.open(QIODevice::ReadOnly) &&
                        kvio::WriteFileAtomically(target, [&source](QIODevice& out) {
                          QByteArray block;
                          while (!(block = source.read(1 << 20)).isEmpty())
                            if (out.write(block) != block.size()) return false;
                          // read returns an empty block both at the end and on an error, so the
                          // error state decides whether the copy is whole.
                          return source.error() == QFileDevice::NoError;
                        }, &why);
    if (copied) {
      // The copy is a new file that did not inherit the mode given to the temporary one, so the
      // mode is set again.
      GiveDefaultMode(target);
      QFile::remove(tempFile);
      return;
    }
    // When the source could not even be opened, the writer never ran and left no text; the reason
    // then comes from the source file.
    reason = why.isEmpty() ? source.errorString() : why;
  }
  throw EEncoderError(QStringLiteral("Unable to rename file (%1) to (%2)\r\n\r\nWindows returned error: %3")
                          .arg(tempFile, target, reason));
}

// lame ends with status 0 even when it could not write its output (a full
// disk): the stream size its info frame records must match the file.
bool EncodedFileComplete(const QString& file) {
  QFile mp3(file);
  if (!mp3.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = mp3.read(256);
  qsizetype at = head.indexOf("Xing");
  if (at < 0) at = head.indexOf("Info");
  if (head.isEmpty()) return false;
  // The last field read may end 16 bytes after the marker, so this test keeps the reads below
  // inside the 256-byte head.
  if (at < 0 || at + 16 > head.size()) return true;  // no info frame to check against
  const auto word = [&head](qsizetype i) {
    // The quint8 casts stop bytes of 0x80 and above from being sign-extended into the higher bits.
    return (quint32(quint8(head[i])) << 24) | (quint32(quint8(head[i + 1])) << 16) |
           (quint32(quint8(head[i + 2])) << 8) | quint32(quint8(head[i + 3]));
  };
  const quint32 flags = word(at + 4);
  if (!(flags & 2)) return true;
  // After the marker come 4 bytes of flags, then the optional fields in order. Flag 1 announces a
  // frame count and flag 2 the byte count, so the byte count sits 8 bytes after the marker, or 12
  // when the frame count precedes it. With the marker at 36 and both flags set, it is read at 48.
  const quint32 bytes = word(at + ((flags & 1) ? 12 : 8));
  // A file longer than the recorded size passes; only a shorter one counts as cut off.
  return mp3.size() >= qint64(bytes);
}

void CreateFolder(const QString& folder) {
  std::error_code error;
  // The error_code overload reports a failure without throwing, so it can be raised below as an
  // EEncoderError. A folder that exists already is no error.
  std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), error);
  if (error || !QFileInfo(folder).isDir())
    throw EEncoderError(QStringLiteral("Unable to create folder (%1)\r\n\r\nWindows returned error: %2")
                            .arg(folder, error ? QString::fromStdString(error.message())
                                               : QStringLiteral("Not a folder")));
}

}  // namespace

// ---------------------------------------------------------------------------
// Options and the command

QString TkvEncoderOptions::CommandText() const {
  // With the default settings the text is "-r -x --bitwidth 24 -q 2 -m a --preset fast standard -
  // ". Doubled spaces do no harm, because Arguments skips empty parts.
  QString text = QStringLiteral("-r -x --bitwidth 24 ") + OptionAt(kvenc::Qualities, Quality) + QLatin1Char(' ') +
                 OptionAt(kvenc::ChannelModes, ChannelMode) + QLatin1Char(' ');
  switch (EncoderMode) {
    case emCBR:
      text += QStringLiteral(" -cbr  -b ") + OptionAt(kvenc::BitRates, CBRBitRate) + QLatin1Char(' ');
      break;
    case emVBR:
      text += QStringLiteral(" -b ") + OptionAt(kvenc::BitRates, VBRMinRate) + QStringLiteral("  -B ") +
              OptionAt(kvenc::BitRates, VBRMaxRate) + QLatin1Char(' ') + OptionAt(kvenc::VBRMethods, VBRMethod) +
              QLatin1Char(' ') + OptionAt(kvenc::VBRQualities, VBRQuality) + QLatin1Char(' ');
      break;
    // A mode outside the enum ends up here as well and is treated as a preset.
    default:
      text += OptionAt(kvenc::Presets, Preset) + QLatin1Char(' ');
      break;
  }
  return text + QStringLiteral("- ");
}

QStringList TkvEncoderOptions::Arguments() const {
  // Splitting at spaces turns an entry such as "--preset fast standard" into three arguments. It
  // also means that no option in the tables may contain a space inside one argument.
  QStringList args = CommandText().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  args.removeLast();  // "-": the caller adds it before the output file
  return args;
}

QString LameProgram() {
  const QString own = ProgramFolder() + QStringLiteral("enc/lame");
  const QFileInfo info(own);
  // A file there without execute permission is passed over in favour of the one from PATH.
  if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
  return QStandardPaths::findExecutable(QStringLiteral("lame"));
}

// ---------------------------------------------------------------------------
// TkvEncodeJob

TkvEncodeJob::TkvEncodeJob(const TkvTrack& track, const TkvEncoderOptions& options,
                           TkvObjectPtr<TkvCustomStreamEngine> engine)
    : m_track(std::make_unique<TkvTrack>()), m_options(options), m_engine(std::move(engine)) {
  // The job works on its own copy, so the caller may change or delete its track while the worker
  // runs.
  m_track->Assign(track);
  // RipsDrive compares this copy's drive index, so it must match the source's.
  m_track->SetDriveIndex(track.DriveIndex());
}

TkvEncodeJob::~TkvEncodeJob() {
  // Still set only when the encode failed or was stopped, or nobody took the file; after
  // TakeTempFile there is nothing to remove.
  if (!m_tempFile.isEmpty()) QFile::remove(m_tempFile);
}

QString TkvEncodeJob::TakeTempFile() {
  QString file;
  // The swap leaves the member empty for certain, so the destructor cannot delete a file that now
  // belongs to the caller.
  std::swap(file, m_tempFile);
  return file;
}

// Decodes a block, converts it, writes it to lame and waits until the pipe has taken it, until the
// channel ends or stop is set. A false return means only a stop; every failure detected here is
// thrown. On success the finished file stays in m_tempFile until TakeTempFile.
bool TkvEncodeJob::Run(const std::atomic<bool>& stop, const std::function<void()>& started,
                       const std::function<void(int)>& progress) {
  const TkvTrack& track = *m_track;
  std::vector<float> samples(kBufferBytes / sizeof(float));
  CheckSupported(track);
  if (!m_engine) throw EEncoderError(EncodeError(track, QStringLiteral("The input file could not be read (%1)")
                                                          .arg(QStringLiteral("no stream engine"))));
  m_engine->Load(*m_track, true, false);
  const kva::Handle channel = m_engine->Channel();
  if (channel == 0)
    throw EEncoderError(EncodeError(track, QStringLiteral("The input file could not be read (%1)").arg(LibraryErrorText())));
  // The end of a decode channel concerns no one but this loop.
  if (m_engine->EndSync() != 0) kva::ChannelRemoveSync(channel, m_engine->EndSync());
  kva::ChannelInfo info;
  kva::ChannelGetInfo(channel, info);
  const std::int64_t length = kva::ChannelGetLength(channel);

  // Stored in the member before lame starts, so that the destructor removes the file whichever way
  // this method ends.
  m_tempFile = NewTempFileName();
  const QString program = LameProgram();
  QProcess lame;
  if (!m_tempFile.isEmpty() && !program.isEmpty()) {
    QStringList args = m_options.Arguments();
    // lame takes raw samples at 44.1 kHz unless told the rate.
    if (info.SampleRate > 0 && info.SampleRate != kLameRawRate)
      args << QStringLiteral("-s") << QString::number(info.SampleRate / 1000.0, 'g', 6);
    args << QStringLiteral("-") << m_tempFile;
    lame.setProgram(program);
    lame.setArguments(args);
    lame.setStandardOutputFile(QProcess::nullDevice());
    lame.setStandardErrorFile(QProcess::nullDevice());
    // A wide pipe keeps seconds of samples ready, so lame never waits on
    // this thread being scheduled (the pipe is shared; the child may size it).
    lame.setChildProcessModifier([] { ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes); });
    lame.start(QIODevice::WriteOnly);
  }
  // The state is also NotRunning when start was never called, for want of a temporary file or a
  // program; the reason below tells these cases apart.
  if (lame.state() == QProcess::NotRunning || !lame.waitForStarted(10000)) {
    const QString reason = m_tempFile.isEmpty() ? QStringLiteral("No temporary file could be created")
                           : program.isEmpty()  ? QStringLiteral("lame was not found")
                                                : lame.errorString();
    throw EEncoderError(EncodeError(track, QStringLiteral("The encoder could not be initialized (%1)").arg(reason)));
  }
  m_pid = lame.processId();
  // Ends lame on every way out of this method, whether by return, stop or exception. It is
  // declared after the process and therefore destroyed before it, while the reference is still
  // valid, and it clears the published process id.
  struct Reap {
    QProcess& process;
    std::atomic<qint64>& pid;
    ~Reap() {
      if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
      }
      pid = 0;
    }
  } reap{lame, m_pid};
  if (started) started();

  const auto died = [&track] {
    return EEncoderError(EncodeError(
        track, QStringLiteral("The encoder initialized properly but became suddenly unresponsive (encoder died)")));
  };
  std::vector<char> out;
  int lastPercent = -1;
  while (!stop) {
    // The result is a count of bytes, not samples: negative for an error, 0 at the end of the
    // track.
    const std::int64_t got = kva::ChannelGetData(channel, samples.data(), kBufferBytes);
    if (got < 0)
      throw EEncoderError(EncodeError(track, QStringLiteral("The input file could not be read (%1)").arg(LibraryErrorText())));
    if (got == 0) break;
    FloatsToBigEndian24(samples.data(), std::size_t(got) / sizeof(float), out);
    if (lame.state() != QProcess::Running || lame.write(out.data(), qint64(out.size())) != qint64(out.size()))
      throw died();
    // Without an event loop the samples reach the pipe only here: keep it
    // full so lame never waits for the next block.
    while (!stop && lame.bytesToWrite() > 0) {
      // The short limit lets a stop be noticed within about a tenth of a second even when lame
      // takes no data. Waiting for an empty buffer also keeps QProcess from piling up the whole
      // track in memory when decoding outruns encoding.
      lame.waitForBytesWritten(100);
      if (lame.state() != QProcess::Running) throw died();
    }
    if (length > 0 && progress) {
      const std::int64_t position = kva::ChannelGetPosition(channel);
      // A negative position counts as 0. Position 441,000 of 1,764,000 gives 25; the start value
      // of -1 lets the first result through even when it is 0, and repeats are not reported.
      const int percent = int(std::lround(double(std::max<std::int64_t>(position, 0)) * 100.0 / double(length)));
      if (percent != lastPercent) progress(percent);
      lastPercent = percent;
    }
  }
  // The loop ends both at the end of the track and on a stop; only the former may go on to finish
  // the file.
  if (stop) return false;
  // Closing the input lets lame write its last frames and end.
  while (lame.bytesToWrite() > 0 && lame.state() == QProcess::Running && !stop) lame.waitForBytesWritten(100);
  lame.closeWriteChannel();
  while (!stop && lame.state() != QProcess::NotRunning) lame.waitForFinished(100);
  // Tested before the exit status, so that a stop during the last wait is not reported as a dead
  // encoder.
  if (stop) return false;
  if (lame.exitStatus() != QProcess::NormalExit || lame.exitCode() != 0) throw died();
  if (!EncodedFileComplete(m_tempFile))
    throw EEncoderError(EncodeError(track, QStringLiteral("The encoder could not write the file (%1): the disk may be full")
                                              .arg(m_tempFile)));
  return true;
}

// ---------------------------------------------------------------------------
// Finishing

QString EncodedFolder(const TkvTrack& track, const QString& outputPath) {
  const QString album = SafeFileName(track.Album());
  // outputPath is joined without a separator, so it must already end in "/".
  return outputPath + (album.isEmpty() ? QStringLiteral("Unknown Album") : album) + QLatin1Char('/');
}

// Track "3" by "Artist" called "Intro" becomes "3 - Artist - Intro.mp3". An empty number or "0"
// drops the lead, and blank names are replaced before the parts are joined.
QString EncodedFileName(const TkvTrack& track) {
  const QString number = track.TrackNo().trimmed();
  QString artist = track.Artist().trimmed();
  QString title = track.Title().trimmed();
  if (artist.isEmpty()) artist = QStringLiteral("Unknown Artist");
  if (title.isEmpty()) title = QStringLiteral("Unknown Title");
  const QString lead = number.isEmpty() || number == QLatin1String("0") ? QString() : number + QStringLiteral(" - ");
  // Each part on its own, so that a "/" in a title cannot make a folder.
  return SafeFileName(lead + SafeFileName(artist) + QStringLiteral(" - ") + SafeFileName(title) +
                      QStringLiteral(".mp3"));
}

QString FinishEncodedFile(const TkvTrack& source, const QString& tempFile, const QString& outputPath) {
  TkvTrack encoded;
  encoded.Assign(source);
  // A picture kept only in the source's tag goes along too.
  if (encoded.PicturePath().isEmpty() && source.HasFlag(tfTagHasImage)) {
    const QImage picture = ReadTagPicture(source);
    if (!picture.isNull()) encoded.SetPicture(picture);
  }
  // From here the copy stands for the temporary file, so the tags go there and not into the
  // source. The picture had to be read from the source before.
  encoded.SetFileName(tempFile);
  // tfTagNotSaved is set before writing because its still being set afterwards is how a failed
  // write is recognised.
  encoded.SetFlags(tfNewlyAdded | tfTagNotSaved);
  WriteTrackTags(nullptr, encoded);
  // The failure was shown already; an untagged file is not filed.
  if (encoded.HasFlag(tfTagNotSaved))
    throw EEncoderError(EncodeError(source, QStringLiteral("The tags could not be written")));

  const QString folder = EncodedFolder(encoded, outputPath);
  QString target = folder + EncodedFileName(encoded);
  CreateFolder(folder);
  if (SameFile(target, source.FileName())) {
    const QFileInfo info(target);
    // completeBaseName cuts only at the last dot, so "1 - A - Mr. X.mp3" becomes "1 - A - Mr. X
    // (2).mp3".
    target = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(" (2).") + info.suffix();
  }
  // Done before the move, so that a renamed file appears in its folder with the final mode already
  // set.
  GiveDefaultMode(tempFile);
  MoveOver(tempFile, target);
  return target;
}

// ---------------------------------------------------------------------------
// TkvEncodeThread

TkvEncodeThread::TkvEncodeThread(const TkvTrack& track, const TkvEncoderOptions& options,
                                 TkvObjectPtr<TkvCustomStreamEngine> engine, QString outputPath)
    : m_job(track, options, std::move(engine)), m_outputPath(std::move(outputPath)) {}

TkvEncodeThread::~TkvEncodeThread() {
  // The wait has to happen here, before the members go: run still uses the job and the strings,
  // and a QThread must not be destroyed while it runs.
  Terminate();
  wait();
}

// No exception may leave this method, since one escaping a thread ends the program; failures are
// kept as text in m_error. A stop leaves both m_error and m_finalName empty. The stop flag is not
// looked at once filing has begun, so a late stop still yields a finished file.
void TkvEncodeThread::run() {
  try {
    const bool encoded = m_job.Run(
        m_stop, [] { PostToAll(PM_ENCODESTART); }, [](int percent) { PostToAll(PM_ENCODEPROGRESS, percent); });
    if (!encoded) {
      PostToAll(PM_ENCODEFAILED);
      return;
    }
  } catch (const std::exception& e) {
    m_error = QString::fromUtf8(e.what());
    PostToAll(PM_ENCODEFAILED);
    return;
  } catch (...) {
    m_error = QStringLiteral("Unknown error");
    PostToAll(PM_ENCODEFAILED);
    return;
  }
  // The encoder announces a failed finish once the thread has ended.
  const QString tempFile = m_job.TakeTempFile();
  try {
    m_finalName = FinishEncodedFile(m_job.Track(), tempFile, m_outputPath);
  } catch (const std::exception& e) {
    m_error = QString::fromUtf8(e.what());
  } catch (...) {
    m_error = QStringLiteral("Unknown error");
  }
  // Taking the file also took over the duty to delete it, so a failed finish removes it here.
  if (m_finalName.isEmpty()) QFile::remove(tempFile);
}

// ---------------------------------------------------------------------------
// TkvEncoder

TkvEncoder::TkvEncoder() : TKivoObject(true) {
  SetSettingsName(QStringLiteral("Encoder"));
  SetPersistent(true);
  m_outputPath = DefaultOutputPath();
}

TkvEncoder::~TkvEncoder() {
  StopAndWait();
  // The existence test keeps the destructor from creating the engine anew when it has already
  // gone.
  if (m_linked && SingletonExists<TkvEngine>()) Engine().SetEncoderLink(nullptr);
}

QString TkvEncoder::DefaultOutputPath() { return ProgramFolder() + QStringLiteral("Ripped Music/"); }

void TkvEncoder::SetOutputPath(const QString& path) {
  // An empty path stays empty instead of turning into "/", the root folder.
  m_outputPath = path.isEmpty() || path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString TkvEncoder::CommandLine() const {
  QString program = LameProgram();
  if (program.isEmpty()) program = QStringLiteral("lame");
  return program + QLatin1Char(' ') + m_options.CommandText();
}

// When the engine is not ready or an encode is running, the call returns without a message or a
// TrackEncoded signal. The thread gets copies of the options and the output path, so changing the
// settings affects only later tracks.
void TkvEncoder::EncodeTrack(const TkvTrack& track) {
  TkvEngine& engine = Engine();
  if (!m_linked) {
    engine.SetEncoderLink(this);
    m_linked = true;
  }
  if (!engine.Has(esReady) || Busy()) return;
  // The CD drive cannot play and be ripped at once.
  if (engine.CurrentIsCD()) engine.Reset();
  m_thread = std::make_unique<TkvEncodeThread>(track, m_options, CreateStreamEngine(EngineClassFor(track.TypeKey())),
                                               m_outputPath);
  TkvEncodeThread* thread = m_thread.get();
  connect(thread, &QThread::finished, this, [this, thread] {
    // The queued call may arrive after StopAndWait has already destroyed that thread, so the
    // captured pointer is only compared here and never followed. Without the test, EncodeFinished
    // could run with no thread to finish.
    if (m_thread.get() == thread) EncodeFinished();
  }, Qt::QueuedConnection);
  thread->start(QThread::LowestPriority);
}

// The pointer is valid only while this encode's thread object exists; EncodeFinished and
// StopAndWait destroy it.
const TkvTrack* TkvEncoder::CurrentTrack() const { return m_thread ? &m_thread->Job().Track() : nullptr; }

// Only sets the flag and returns. Busy stays true until EncodeFinished has run.
void TkvEncoder::StopEncoding() {
  if (m_thread) m_thread->Terminate();
}

// Stays true for the track's drive while the finished file is being tagged and moved, not only
// while the disc is read.
bool TkvEncoder::RipsDrive(int driveIndex) const {
  const TkvTrack* track = CurrentTrack();
  return track && track->TypeKey() == QLatin1String(".cda") && track->DriveIndex() == driveIndex;
}

qint64 TkvEncoder::EncoderPid() const { return m_thread ? m_thread->Job().EncoderPid() : 0; }

void TkvEncoder::EncodeFinished() {
  // Moving the thread out first makes Busy false, so a receiver of TrackEncoded can start the next
  // track from its handler.
  std::unique_ptr<TkvEncodeThread> thread = std::move(m_thread);
  // finished is emitted from the thread shortly before it really ends, so the wait is still
  // needed.
  thread->wait();
  // Copied, because the accessors return references into the thread object that is destroyed
  // below.
  const QString error = thread->Error();
  const QString finalName = thread->FinalName();
  // The temporary file (gone after a successful move) and the stream go here.
  thread.reset();
  if (!error.isEmpty()) {
    PostToAll(PM_ENCODEFAILED);
    Log(QStringLiteral("Error! Encoding failed with error: ") + error, kSource);
    ShowError(error);
  } else if (!finalName.isEmpty()) {
    // A failure from here on leaves the new file where it is.
    try {
      if (m_addToLibrary) PublicData().AddFileToList(finalName, PublicData().Database());
      if (m_addToQueue) PublicData().AddFileToList(finalName, PublicData().Queue());
    } catch (const std::exception& e) {
      Log(QStringLiteral("Error! Encoding failed with error: ") + QString::fromUtf8(e.what()), kSource);
      ShowError(QString::fromUtf8(e.what()));
    }
  }
  // Sent after success, failure and a stop alike; after a stop these two are the only notices
  // given here.
  PostToAll(PM_ENCODEDONE);
  emit TrackEncoded(finalName);
}

// Blocks until the worker has ended, including any tagging and moving under way. The result is
// dropped: with m_thread empty, the queued finish is ignored and no TrackEncoded follows.
void TkvEncoder::StopAndWait() {
  if (!m_thread) return;
  m_thread->Terminate();
  m_thread->wait();
  m_thread.reset();
}

void TkvEncoder::Finalize() {
  StopAndWait();
  TKivoObject::Finalize();
}

TkvEncoder& Encoder() { return SingletonOf<TkvEncoder>(); }
