/*
 * Measures decoded audio, mounts small disks and runs the shared encoder under a recorder. The
 * encoder reports by messages; TkvEncodeRecorder counts them, and EncoderTest copies the counts
 * into its own fields, by a timer and after its waits. SetUp() has to run before any encoding,
 * because it sets the log, the temporary folder and the recorder that the other methods use.
 */
#include "support/EncoderSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "encoder/Encoder_kv.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

namespace kvtest {

// Two zero crossings make one wave: a 2 s file of 440 Hz has a middle half of 1 s with about 880
// crossings, and 880 / 2 / 1 = 440. A full-scale sine has an Rms near 0.71. Frames counts the
// whole file, and all three stay 0 when ffmpeg fails.
Sound Measure(const QString& file) {
  QByteArray pcm;
  Sound sound;
  if (RunProgram("ffmpeg", {"-v", "error", "-i", file, "-ac", "1", "-ar", "44100", "-f", "s16le", "-"}, &pcm) != 0)
    return sound;
  std::vector<qint16> samples(std::size_t(pcm.size()) / 2);
  std::memcpy(samples.data(), pcm.constData(), samples.size() * 2);
  sound.Frames = long(samples.size());
  if (samples.empty()) return sound;
  // The middle half, away from the encoder's fade in and out.
  const std::size_t from = samples.size() / 4, to = samples.size() * 3 / 4;
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double v = samples[i] / 32768.0;
    sum += v * v;
    // A sample of 0 counts as positive, so -1, 0, 1 is one crossing and not two.
    if (i > from && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  sound.Rms = std::sqrt(sum / double(to - from));
  sound.Frequency = crossings / 2.0 / (double(to - from) / 44100.0);
  return sound;
}

// When the mount fails, path is a plain folder without a size limit, so a test must check
// Mounted() before it relies on the disk filling up.
TinyDisk::TinyDisk(const QString& path, int sizeKb) : m_path(path) {
  QDir().mkpath(path);
  m_mounted = RunProgram("mount", {"-t", "tmpfs", "-o", QStringLiteral("size=%1k").arg(sizeKb), "tmpfs", path}) == 0;
}

TinyDisk::~TinyDisk() {
  if (m_mounted) RunProgram("umount", {m_path});
}

TkvEncodeRecorder::TkvEncodeRecorder() {
  SetHandler(PM_ENCODEFAILED, [this](TkvMessage&) { ++Failed; });
  SetHandler(PM_ENCODEDONE, [this](TkvMessage&) { ++Done; });
  SetHandler(PM_ENCODESTART, [this](TkvMessage&) { ++Started; });
  SetHandler(PM_ENCODEPROGRESS, [this](TkvMessage& m) { Progress = int(m.WParam); });
}

void EncoderTest::SetUp() {
  qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
  OpenLog(HomeFolder());
  InstallTagHooks();
  m_oldTmp = qgetenv("TMPDIR");
  UseTempFolder(FreshFolder("tmp"));
  ClearMessages();
  m_recorder = TKivoObject::Create<TkvEncodeRecorder>();
  Encoder().DisableSaving();
  // The recorder's counts, mirrored into the fixture's fields.
  const auto mirror = [this] {
    failed = m_recorder->Failed;
    done = m_recorder->Done;
    progress = m_recorder->Progress;
  };
  auto* timer = new QTimer(m_recorder.get());  // owned by the recorder
  QObject::connect(timer, &QTimer::timeout, m_recorder.get(), mirror);
  // Runs while events are processed, so a test can wait for failed, done or progress to change in
  // the middle of an encoding.
  timer->start(5);
}

// The singletons go while the recorder and the log still exist, so that what they report on their
// way out has somewhere to go.
void EncoderTest::TearDown() {
  FreeSingletons();
  m_recorder.reset();
  CloseLog();
  qputenv("TMPDIR", m_oldTmp);
}

void EncoderTest::UseTempFolder(const QString& folder) {
  m_tempFolder = folder;
  qputenv("TMPDIR", QFile::encodeName(folder));
}

QString EncoderTest::EncodeAndWait(const TkvTrack& track, int timeoutMs) {
  m_recorder->Failed = m_recorder->Done = m_recorder->Started = m_recorder->Progress = 0;
  QString result;
  bool ended = false;
  // Connected before EncodeTrack(), so that an early end is not missed. The lambda refers to local
  // variables, hence the disconnect before the return.
  const auto connection = QObject::connect(&Encoder(), &TkvEncoder::TrackEncoded, m_recorder.get(),
                                           [&](const QString& file) {
                                             result = file;
                                             ended = true;
                                           });
  Encoder().EncodeTrack(track);
  // A track that was not taken up fails the test here, without waiting out timeoutMs.
  const bool started = Encoder().Busy();
  EXPECT_TRUE(started);
  if (started) {
    EXPECT_TRUE(WaitFor([&] { return ended; }, timeoutMs));
  }
  // The broadcasts posted before the end arrive.
  WaitFor([this] { return m_recorder->Done > 0; }, 2000);
  ProcessEventsFor(20);
  failed = m_recorder->Failed;
  done = m_recorder->Done;
  QObject::disconnect(connection);
  return result;
}

QString EncoderTest::Messages() { return ReadTextFile(QString::fromLocal8Bit(qgetenv("KIVO_MESSAGE_LOG"))); }

QString EncoderTest::Errors() {
  QStringList errors = Messages().split('\n');
  errors.removeIf([](const QString& line) { return !line.startsWith("Error\t"); });
  return errors.join('\n');
}

void EncoderTest::Settle() {
  ProcessEventsFor(100);
  failed = m_recorder->Failed;
  done = m_recorder->Done;
  progress = m_recorder->Progress;
}

void EncoderTest::ClearMessages() { QFile::remove(QString::fromLocal8Bit(qgetenv("KIVO_MESSAGE_LOG"))); }

QStringList EncoderTest::TempFiles() const {
  return QDir(m_tempFolder).entryList({"kv*"}, QDir::Files | QDir::Hidden);
}

}  // namespace kvtest
