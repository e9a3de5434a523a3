// Real audio files for tests, made with the real tools (sox, lame, ffmpeg).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kvtest {

// Runs a program without a shell; returns its exit code (-1 when it could not
// start or did not finish in time). Standard output and error are kept when asked.
int RunProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr,
               QByteArray* err = nullptr, int timeoutMs = 120000);

// A sine tone made by sox: `seconds` long at `hz`, amplitude 0..1 of full scale.
// The format follows the extension (.wav .flac .ogg .aiff); .mp3 is encoded by
// lame from a WAV (CBR 128 kbit/s). Fails the running test when a tool fails.
QString MakeTone(const QString& path, double hz, double seconds, double amplitude = 0.5,
                 int rate = 44100, int channels = 2);

// A rising sweep (frequency from hz1 to hz2), for tests that tell forwards from backwards.
QString MakeSweep(const QString& path, double hz1, double hz2, double seconds, int rate = 44100);

// A one-track audio CD image (disc.cue and disc.bin in folder) of the sound
// of source, which sox reads; returns the CUE file, which libcdio opens as a
// drive. Fails the running test when sox fails.
QString MakeCdImage(const QString& folder, const QString& source);

// One tagged MP3 of about 16 KB (a 1 s tone by lame; artist "Artist" and title
// "Title" by eyeD3), made once per process; tests copy it under the names they need.
QString TaggedMasterMp3();

// A DSD64 stereo tone (441 Hz) as a .dsf or .dff file (by the extension),
// written by a script since FFmpeg reads these formats but cannot write them.
QString MakeDsd(const QString& path, double seconds);

// Makes a file immutable (chattr +i), so that even root cannot write it, for
// the life of the object. On a file system without the attribute `on` stays
// false and the test skips what needs it.
struct ImmutableFile {
  QString Path;
  bool On = false;
  explicit ImmutableFile(const QString& path) : Path(path) {
    On = RunProgram(QStringLiteral("chattr"), {QStringLiteral("+i"), Path}) == 0;
  }
  ~ImmutableFile() {
    if (On) RunProgram(QStringLiteral("chattr"), {QStringLiteral("-i"), Path});
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
};

}  // namespace kvtest
