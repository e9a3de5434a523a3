// A private PulseAudio daemon with a null sink, for tests that check what
// was really played: it runs in a folder of its own, nothing is written to
// the home folder, and it is stopped by process id.
#pragma once

#include <QString>

#include <vector>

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
  bool Running() const { return m_pid > 0; }

  // Records the sink's monitor for `ms` as 44.1 kHz float stereo, starting now;
  // Begin/End split it so that the test can act while recording.
  bool BeginRecording(const QString& wavPath);
  bool EndRecording();

 private:
  QString m_folder;
  qint64 m_pid = 0;
  qint64 m_recorder = 0;
};

// Interleaved stereo float samples of a WAV written by the recorder.
std::vector<float> ReadWavFloat(const QString& path, int* rate = nullptr);

}  // namespace kvtest
