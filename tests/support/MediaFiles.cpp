/*
 * Builds audio fixtures by running command-line tools as child processes and waiting for them.
 * Tones and sweeps share MakeWithSox, DSD files come from an embedded Python script, and the CD
 * image is raw sox output padded and paired with a CUE sheet. Require turns a failing tool into a
 * non-fatal test failure, so the makers still return their path and the calling test runs on.
 */
#include "MediaFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "TestEnv.h"

namespace kvtest {

// On the early -1 returns `out` and `err` keep what they held before; they are filled after the
// program has ended.
int RunProgram(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err,
               int timeoutMs) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForStarted(10000)) return -1;
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(2000);
    return -1;
  }
  if (out) *out = process.readAllStandardOutput();
  if (err) *err = process.readAllStandardError();
  // A crashed program has no meaningful exit code, so it is reported as -1 too.
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

// EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns a
// value. The message carries the command line and the tool's standard error.
bool Require(const QString& program, const QStringList& args) {
  QByteArray err;
  const int code = RunProgram(program, args, nullptr, &err);
  EXPECT_EQ(code, 0) << program.toStdString() << ' ' << args.join(' ').toStdString() << '\n'
                     << err.toStdString();
  return code == 0;
}

// Ten significant digits with a decimal point whatever the locale, as sox and Python's float()
// expect: 0.5 gives "0.5", 440 gives "440".
QString Num(double v) { return QString::number(v, 'g', 10); }

// sox writes what its extension says; MP3 goes through lame from a WAV.
QString MakeWithSox(const QString& path, const QStringList& synth, int rate, int channels) {
  const bool mp3 = path.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive);
  // The temporary name must end in .wav because sox picks the format by extension: "a.mp3" is
  // built from "a.mp3.tmp.wav".
  const QString target = mp3 ? path + QLatin1String(".tmp.wav") : path;
  QStringList args{"-n", "-r", QString::number(rate), "-c", QString::number(channels), "-b", "16", target};
  if (path.endsWith(QLatin1String(".ogg"), Qt::CaseInsensitive) ||
      path.endsWith(QLatin1String(".flac"), Qt::CaseInsensitive))
    args = QStringList{"-n", "-r", QString::number(rate), "-c", QString::number(channels), target};
  // sox takes effects after the output file, so the synth arguments go last. "-n" stands for an
  // empty input, which synth fills with sound.
  args += synth;
  if (!Require(QStringLiteral("sox"), args)) return path;
  if (mp3) {
    Require(QStringLiteral("lame"), {"--quiet", "-b", "128", target, path});
    QFile::remove(target);
  }
  return path;
}

}  // namespace

QString MakeDsd(const QString& path, double seconds) {
  // The script gets path and length as sys.argv[1] and [2]. DFF interleaves the two channels byte
  // by byte; DSF wants bits reversed and 4096-byte blocks per channel. For 1 s each channel has
  // 2822400 / 8 = 352800 bytes, which makes 87 DSF blocks: the last holds 544 bytes and 3552 of
  // padding, while the header still counts 2822400 samples, without the padding.
  static const char kScript[] = R"PY(
import math, struct, sys
path, seconds = sys.argv[1], float(sys.argv[2])
rate = 2822400
# One period of 441 Hz is 6400 one-bit samples (800 bytes): a first-order
# sigma-delta modulator over it, repeated.
acc, y, period = 0.0, False, bytearray()
for i in range(800):
    b = 0
    for k in range(8):
        acc += 0.5 * math.sin(2 * math.pi * 441 * (i * 8 + k) / rate) - (1 if y else -1)
        y = acc > 0
        b = (b << 1) | y
    period.append(b)
n = int(rate * seconds) // 8
channel = bytes((period * (n // 800 + 1))[:n])
if path.lower().endswith(".dff"):
    data = bytes(b for pair in zip(channel, channel) for b in pair)
    name = b"not compressed"
    cmpr = b"DSD " + bytes([len(name)]) + name + b"\0"
    prop = b"SND " + b"FS  " + struct.pack(">QI", 4, rate) + b"CHNL" + struct.pack(">QH", 10, 2) + b"SLFTSRGT"
    prop += b"CMPR" + struct.pack(">Q", len(cmpr)) + cmpr
    body = b"DSD " + b"FVER" + struct.pack(">QI", 4, 0x01050000) + b"PROP" + struct.pack(">Q", len(prop)) + prop
    body += b"DSD " + struct.pack(">Q", len(data)) + data
    open(path, "wb").write(b"FRM8" + struct.pack(">Q", len(body)) + body)
else:
    lsb = bytes(int("{:08b}".format(i)[::-1], 2) for i in range(256))
    block = 4096
    data = bytearray()
    for at in range(0, n, block):
        part = channel[at:at + block].translate(lsb)
        data += (part + b"\x69" * (block - len(part))) * 2
    fmt = b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, 2, rate, 1, n * 8, block, 0)
    dat = b"data" + struct.pack("<Q", 12 + len(data)) + data
    head = b"DSD " + struct.pack("<QQQ", 28, 28 + len(fmt) + len(dat), 0)
    open(path, "wb").write(head + fmt + dat)
)PY";
  Require(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QLatin1String(kScript), path, Num(seconds)});
  return path;
}

QString MakeTone(const QString& path, double hz, double seconds, double amplitude, int rate, int channels) {
  return MakeWithSox(path, {"synth", Num(seconds), "sine", Num(hz), "vol", Num(amplitude)}, rate, channels);
}

// sox reads "200:2000" as a linear sweep, a fixed number of hertz per second.
QString MakeSweep(const QString& path, double hz1, double hz2, double seconds, int rate) {
  return MakeWithSox(path, {"synth", Num(seconds), "sine", Num(hz1) + ":" + Num(hz2), "vol", "0.5"}, rate, 2);
}

QString MakeCdImage(const QString& folder, const QString& source) {
  const QString raw = folder + QStringLiteral("/disc.raw");
  QByteArray err;
  EXPECT_EQ(RunProgram(QStringLiteral("sox"), {source, "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer",
                                               "-L", "-t", "raw", raw},
                       nullptr, &err),
            0)
      << err.toStdString();
  // Audio sectors are 2352 bytes; the last one is filled with silence.
  QByteArray pcm = ReadBytes(raw);
  // The outer modulo keeps a full last sector from gaining an empty one. 5000 bytes leave 296
  // over, so 2056 are added to reach 7056, three sectors; 4704 bytes get none.
  pcm.append(QByteArray((2352 - pcm.size() % 2352) % 2352, '\0'));
  WriteBytes(folder + QStringLiteral("/disc.bin"), pcm);
  const QString cue = folder + QStringLiteral("/disc.cue");
  // The CUE sheet names its data file without a folder, so disc.bin must stay beside it.
  WriteTextFile(cue, QStringLiteral("FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
  return cue;
}

QString TaggedMasterMp3() {
  // The static initializer runs on the first call, so a tool failure is reported in the test that
  // calls first. Later callers share the same file and must change copies, not the master.
  static const QString master = [] {
    const QString path = MakeFolder(QStringLiteral("master")) + QStringLiteral("/master.mp3");
    MakeTone(path, 440, 1.0);
    EXPECT_EQ(RunProgram(QStringLiteral("eyeD3"), {"--quiet", "--to-v2.3", "-a", "Artist", "-t", "Title", path}), 0);
    return path;
  }();
  return master;
}

}  // namespace kvtest
