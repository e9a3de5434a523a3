// What the encoder tests share: a fixture that runs the encoder with the real
// lame and records its broadcasts, a measure of what a file sounds like (by
// ffmpeg), and a small disk that fills up.
#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "core/Classes_kv.h"

class TkvTrack;

namespace kvtest {

// A file decoded by ffmpeg to mono at 44.1 kHz.
struct Sound {
  double Rms = 0;        // 0..1 of full scale
  double Frequency = 0;  // from the zero crossings of the middle part
  long Frames = 0;
};
Sound Measure(const QString& file);

// A tmpfs of sizeKb mounted at path (tests run as root), unmounted when it goes.
class TinyDisk {
 public:
  TinyDisk(const QString& path, int sizeKb);
  ~TinyDisk();
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;
  bool Mounted() const { return m_mounted; }
  QString Path() const { return m_path; }

 private:
  QString m_path;
  bool m_mounted = false;
};

// Counts the encoder's broadcasts.
class TkvEncodeRecorder : public TKivoObject {
  Q_OBJECT
 public:
  TkvEncodeRecorder();
  int Failed = 0, Done = 0, Started = 0, Progress = 0;
};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Encodes the track and waits until the encoder is idle and its messages
  // were delivered; the new file, or "" when the track failed.
  QString EncodeAndWait(const TkvTrack& track, int timeoutMs = 60000);
  // The message boxes shown so far (one line each, line breaks as "\n").
  static QString Messages();
  static void ClearMessages();
  // Only the error boxes.
  static QString Errors();
  // Lets the posted broadcasts arrive and takes their counts.
  void Settle();
  // The encoder's temporary files ("kv...") left in the temporary folder.
  QStringList TempFiles() const;
  // Makes folder the system's temporary folder for the test.
  void UseTempFolder(const QString& folder);

  int failed = 0, done = 0, progress = 0;

 private:
  TkvObjectPtr<TkvEncodeRecorder> m_recorder;
  QString m_tempFolder;
  QByteArray m_oldTmp;
};

}  // namespace kvtest
