// The encoder: turns tracks (CD tracks and any file the audio layer decodes)
// into MP3 files with the command-line encoder `lame`. Each track is decoded
// on a worker thread and its samples are written to lame's standard input;
// lame writes a temporary file, which is then tagged from the source track,
// moved to OutputPath/Album/Track - Artist - Title.mp3 and optionally added
// to the library and the queue.
//
// TkvEncodeJob is the decode-and-feed step on its own (the worker thread and
// kvtool run it); FinishEncodedFile the tag-and-move step, run on the same
// worker so that the window never waits on the disk. TkvEncoder keeps
// the settings and runs one TkvEncodeThread at a time; everything of it but
// the thread runs on the main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "audio/Engine_kv.h"
#include "audio/StreamEngine_kv.h"
#include "core/Classes_kv.h"

class TkvTrack;

class EEncoderError : public EKivoError {
 public:
  using EKivoError::EKivoError;
};

// One entry of an option table: what goes on the command line, and what the
// settings dialog shows.
struct TkvEncoderOption {
  const char* Option;
  const char* Caption;
};

namespace kvenc {
extern const std::array<TkvEncoderOption, 4> Qualities;
extern const std::array<TkvEncoderOption, 5> ChannelModes;
extern const std::array<TkvEncoderOption, 14> BitRates;  // captions with " kbps"
extern const std::array<TkvEncoderOption, 4> VBRMethods;
extern const std::array<TkvEncoderOption, 10> VBRQualities;
extern const std::array<TkvEncoderOption, 7> Presets;
// What each preset gives, for the settings dialog.
extern const std::array<const char*, 7> PresetInfos;
}  // namespace kvenc

enum TkvEncoderMode : int { emCBR = 0, emVBR = 1, emPreset = 2 };

// The encoding settings: indexes into the option tables (out-of-range ones
// are clamped when the command is made).
struct TkvEncoderOptions {
  int EncoderMode = emPreset;
  int Quality = 1;
  int ChannelMode = 0;
  int CBRBitRate = 8;
  int VBRMinRate = 0;
  int VBRMaxRate = 13;
  int VBRMethod = 2;
  int VBRQuality = 2;
  int Preset = 3;

  // The options after the program name, ending in "- " (samples from
  // standard input); the output file name follows.
  QString CommandText() const;
  // CommandText split into lame's arguments, without the closing "-".
  QStringList Arguments() const;
};

// The encoder program: $KIVO_HOME/enc/lame when it is there, else lame from
// PATH; empty when there is none.
QString LameProgram();

// Decodes one track and feeds its samples to lame, which writes a temporary
// file. The temporary file is removed when the job goes unless taken.
class TkvEncodeJob {
 public:
  // engine: an engine object of the track's class, or none (the track's type
  // is then refused).
  TkvEncodeJob(const TkvTrack& track, const TkvEncoderOptions& options,
               TkvObjectPtr<TkvCustomStreamEngine> engine);
  ~TkvEncodeJob();
  TkvEncodeJob(const TkvEncodeJob&) = delete;
  TkvEncodeJob& operator=(const TkvEncodeJob&) = delete;

  // Runs until the track is encoded (true) or stop is set (false). Failures
  // raise EEncoderError (or the stream engine's error) with the text to show.
  // started and progress (percent) are called on the running thread.
  bool Run(const std::atomic<bool>& stop, const std::function<void()>& started,
           const std::function<void(int)>& progress);

  const TkvTrack& Track() const { return *m_track; }
  QString TempFile() const { return m_tempFile; }
  // The temporary file is the caller's from here on.
  QString TakeTempFile();
  // The encoder's process id while it runs, else 0 (for tests).
  qint64 EncoderPid() const { return m_pid.load(); }

 private:
  std::unique_ptr<TkvTrack> m_track;
  TkvEncoderOptions m_options;
  TkvObjectPtr<TkvCustomStreamEngine> m_engine;
  QString m_tempFile;
  std::atomic<qint64> m_pid{0};
};

// The folder and the file name an encoded track gets below outputPath (which
// ends in "/"), from the values of the tagged track.
QString EncodedFolder(const TkvTrack& track, const QString& outputPath);
QString EncodedFileName(const TkvTrack& track);

// Tags tempFile with the fields and picture of source and moves it into its
// place below outputPath, replacing a file of that name in one step; the
// source's own file is never replaced (the new file then gets " (2)" before
// its extension). Returns the final name. Raises EEncoderError.
QString FinishEncodedFile(const TkvTrack& source, const QString& tempFile, const QString& outputPath);

// One running encode: the job on a thread of its own.
class TkvEncodeThread : public QThread {
  Q_OBJECT
 public:
  // outputPath: where the finished file is filed, on this thread too, so
  // that tagging and moving it never hold the window.
  TkvEncodeThread(const TkvTrack& track, const TkvEncoderOptions& options,
                  TkvObjectPtr<TkvCustomStreamEngine> engine, QString outputPath);
  ~TkvEncodeThread() override;

  void Terminate() { m_stop = true; }
  bool Terminated() const { return m_stop.load(); }
  TkvEncodeJob& Job() { return m_job; }
  // After the thread ended: the name the new file was filed under, or the
  // text of the failure (both empty for a stop).
  const QString& FinalName() const { return m_finalName; }
  const QString& Error() const { return m_error; }

 protected:
  void run() override;

 private:
  TkvEncodeJob m_job;
  std::atomic<bool> m_stop{false};
  const QString m_outputPath;
  QString m_finalName;
  QString m_error;
};

class TkvEncoder : public TKivoObject, public IkvEncoderLink {
  Q_OBJECT
  Q_PROPERTY(bool AutoStart READ AutoStart WRITE SetAutoStart)
  Q_PROPERTY(bool AutoRemove READ AutoRemove WRITE SetAutoRemove)
  Q_PROPERTY(bool AddToLibrary READ AddToLibrary WRITE SetAddToLibrary)
  Q_PROPERTY(bool AddToQueue READ AddToQueue WRITE SetAddToQueue)
  Q_PROPERTY(int EncoderMode READ EncoderMode WRITE SetEncoderMode)
  Q_PROPERTY(int Quality READ Quality WRITE SetQuality)
  Q_PROPERTY(int ChannelMode READ ChannelMode WRITE SetChannelMode)
  Q_PROPERTY(int CBRBitRate READ CBRBitRate WRITE SetCBRBitRate)
  Q_PROPERTY(int VBRMinRate READ VBRMinRate WRITE SetVBRMinRate)
  Q_PROPERTY(int VBRMaxRate READ VBRMaxRate WRITE SetVBRMaxRate)
  Q_PROPERTY(int VBRMethod READ VBRMethod WRITE SetVBRMethod)
  Q_PROPERTY(int VBRQuality READ VBRQuality WRITE SetVBRQuality)
  Q_PROPERTY(int Preset READ Preset WRITE SetPreset)
  Q_PROPERTY(QString OutputPath READ OutputPath WRITE SetOutputPath)

 public:
  TkvEncoder();
  ~TkvEncoder() override;

  bool AutoStart() const { return m_autoStart; }
  void SetAutoStart(bool on) { m_autoStart = on; }
  bool AutoRemove() const { return m_autoRemove; }
  void SetAutoRemove(bool on) { m_autoRemove = on; }
  bool AddToLibrary() const { return m_addToLibrary; }
  void SetAddToLibrary(bool on) { m_addToLibrary = on; }
  bool AddToQueue() const { return m_addToQueue; }
  void SetAddToQueue(bool on) { m_addToQueue = on; }
  int EncoderMode() const { return m_options.EncoderMode; }
  void SetEncoderMode(int value) { m_options.EncoderMode = value; }
  int Quality() const { return m_options.Quality; }
  void SetQuality(int value) { m_options.Quality = value; }
  int ChannelMode() const { return m_options.ChannelMode; }
  void SetChannelMode(int value) { m_options.ChannelMode = value; }
  int CBRBitRate() const { return m_options.CBRBitRate; }
  void SetCBRBitRate(int value) { m_options.CBRBitRate = value; }
  int VBRMinRate() const { return m_options.VBRMinRate; }
  void SetVBRMinRate(int value) { m_options.VBRMinRate = value; }
  int VBRMaxRate() const { return m_options.VBRMaxRate; }
  void SetVBRMaxRate(int value) { m_options.VBRMaxRate = value; }
  int VBRMethod() const { return m_options.VBRMethod; }
  void SetVBRMethod(int value) { m_options.VBRMethod = value; }
  int VBRQuality() const { return m_options.VBRQuality; }
  void SetVBRQuality(int value) { m_options.VBRQuality = value; }
  int Preset() const { return m_options.Preset; }
  void SetPreset(int value) { m_options.Preset = value; }
  // With a trailing "/".
  QString OutputPath() const { return m_outputPath; }
  void SetOutputPath(const QString& path);
  static QString DefaultOutputPath();

  const TkvEncoderOptions& Options() const { return m_options; }
  void SetOptions(const TkvEncoderOptions& options) { m_options = options; }

  // The encoder command without the output file.
  QString CommandLine() const;
  // Starts encoding a copy of the track unless the engine is not ready or a
  // track is being encoded.
  void EncodeTrack(const TkvTrack& track);
  // The copy being encoded, or none.
  const TkvTrack* CurrentTrack() const;
  bool Busy() const { return m_thread != nullptr; }
  // Asks the running encode to stop.
  void StopEncoding() override;
  bool RipsDrive(int driveIndex) const override;
  // The running encode's lame process, or 0 (for tests).
  qint64 EncoderPid() const;

  void Finalize() override;

 Q_SIGNALS:
  // A track ended: its new file ("" when it failed or was stopped).
  void TrackEncoded(const QString& fileName);

 private:
  void EncodeFinished();
  void StopAndWait();

  bool m_autoStart = false;
  bool m_autoRemove = true;
  bool m_addToLibrary = true;
  bool m_addToQueue = false;
  TkvEncoderOptions m_options;
  QString m_outputPath;
  std::unique_ptr<TkvEncodeThread> m_thread;
  bool m_linked = false;
};

// The one encoder, created on first use.
TkvEncoder& Encoder();
