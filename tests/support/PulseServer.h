// A private PulseAudio daemon with a null sink, for tests that check what
// was really played: it runs in a folder of its own, nothing is written to
// the home folder, and it is stopped by process id.
#pragma once

#include <QString>

#include <memory>
#include <vector>

class QProcess;

namespace kvtest {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the daemon and points this process (PULSE_SERVER) at it.
  bool Start();
  void Stop();

  // Records the sink's monitor for `ms` as 44.1 kHz float stereo, starting now;
  // Begin/End split it so that the test can act while recording.
  bool BeginRecording(const QString& wavPath);
  bool EndRecording();

 private:
  QString m_folder;
  std::unique_ptr<QProcess> m_daemon;
  std::unique_ptr<QProcess> m_recorder;
};

// Interleaved stereo float samples of a WAV written by the recorder.
std::vector<float> ReadWavFloat(const QString& path, int* rate = nullptr);

}  // namespace kvtest
