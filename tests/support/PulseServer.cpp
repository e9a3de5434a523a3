/*
 * Runs a PulseAudio daemon as a child process, records its null sink's monitor with parec, and
 * reads the resulting WAV back as floats. Start comes first: it sets the environment variables
 * through which pactl, parec and this process find the daemon, and they stay set after Stop. Stop
 * ends a running recorder before the daemon, so that the recorder can still finish its file.
 */
#include "PulseServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>

#include "MediaFiles.h"
#include "TestEnv.h"

namespace kvtest {

namespace {

// Children die with the test process, even when it crashes or is killed.
std::unique_ptr<QProcess> Child() {
  auto process = std::make_unique<QProcess>();
  // This runs in the child between fork and exec, and the setting survives the exec. Linux sends
  // the signal when the thread that started the child ends, so that thread has to outlive the
  // child.
  process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  return process;
}

// Leaves the pointer null, which makes a second call harmless. A child that ignores the first
// signal for 3 s is killed.
void Finish(std::unique_ptr<QProcess>& process, bool interrupt) {
  if (!process) return;
  if (process->state() != QProcess::NotRunning) {
    // parec writes the end of its file on SIGINT.
    if (interrupt) ::kill(pid_t(process->processId()), SIGINT);
    else process->terminate();
    if (!process->waitForFinished(3000)) {
      process->kill();
      process->waitForFinished(3000);
    }
  }
  process.reset();
}

}  // namespace

PulseServer::PulseServer() = default;
PulseServer::~PulseServer() { Stop(); }

bool PulseServer::Start() {
  m_folder = FreshFolder(QStringLiteral("_pulse"));
  QDir().mkpath(m_folder + "/config/pulse");
  // Without this a client tool could start a daemon of its own whenever the private one doesn't
  // answer.
  WriteTextFile(m_folder + "/config/pulse/client.conf", "autospawn = no\n");
  const QString socket = m_folder + "/native";
  qputenv("PULSE_RUNTIME_PATH", m_folder.toUtf8());
  qputenv("PULSE_STATE_PATH", m_folder.toUtf8());
  qputenv("PULSE_CLIENTCONFIG", (m_folder + "/config/pulse/client.conf").toUtf8());
  qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
  m_daemon = Child();
  QProcess& daemon = *m_daemon;
  daemon.setProgram(QStringLiteral("pulseaudio"));
  // "-n" skips the default startup script, so the modules come from the -L arguments.
  // "--daemonize=no" keeps the daemon in this very child, whose process id Finish signals.
  daemon.setArguments({"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                       "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                       "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                       "-L", "module-null-sink sink_name=kvnull rate=44100 channels=2",
                       "-L", "module-always-sink"});
  // Copied after the qputenv calls, so the daemon sees those variables too; the changed HOME
  // applies to the daemon alone.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", m_folder + "/config");
  env.insert("HOME", m_folder);
  daemon.setProcessEnvironment(env);
  daemon.setStandardOutputFile(m_folder + "/daemon.log");
  daemon.setStandardErrorFile(m_folder + "/daemon.log");
  daemon.start();
  if (!daemon.waitForStarted(10000)) return false;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 10000) {
    // A started process may not accept clients yet, so pactl is tried until it gets an answer.
    if (RunProgram("pactl", {"info"}, nullptr, nullptr, 5000) == 0) {
      RunProgram("pactl", {"set-default-sink", "kvnull"}, nullptr, nullptr, 5000);
      return true;
    }
    QThread::msleep(50);
  }
  Stop();
  return false;
}

void PulseServer::Stop() {
  EndRecording();
  Finish(m_daemon, false);
}

// End an earlier recording first: replacing m_recorder destroys its QProcess, which kills parec
// before it can complete its file.
bool PulseServer::BeginRecording(const QString& wavPath) {
  m_recorder = Child();
  QProcess& recorder = *m_recorder;
  recorder.setProgram(QStringLiteral("parec"));
  recorder.setArguments({"-d", "kvnull.monitor", "--format=float32le", "--rate=44100", "--channels=2",
                         "--latency-msec=20", "--file-format=wav", wavPath});
  recorder.start();
  if (!recorder.waitForStarted(10000)) return false;
  // The recorder is live once its stream exists.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 5000) {
    QByteArray out;
    RunProgram("pactl", {"list", "short", "source-outputs"}, &out, nullptr, 5000);
    if (!out.trimmed().isEmpty()) return true;
    QThread::msleep(20);
  }
  return false;
}

bool PulseServer::EndRecording() {
  if (!m_recorder) return false;
  Finish(m_recorder, true);
  return true;
}

// Samples are taken as 32-bit floats without a look at the format tag. `rate` is set only if a
// "fmt " chunk comes before "data".
std::vector<float> ReadWavFloat(const QString& path, int* rate) {
  const QByteArray data = ReadBytes(path);
  std::vector<float> samples;
  if (data.size() < 44 || !data.startsWith("RIFF")) return samples;
  // Walk the chunks: "fmt " for the rate, "data" for the samples.
  qsizetype at = 12;
  while (at + 8 <= data.size()) {
    const QByteArray id = data.mid(at, 4);
    quint32 size = 0;
    std::memcpy(&size, data.constData() + at + 4, 4);
    const qsizetype body = at + 8;
    // The rate follows the 2-byte format tag and the 2-byte channel count.
    if (id == "fmt " && rate) std::memcpy(rate, data.constData() + body + 4, 4);
    if (id == "data") {
      // A recorder stopped by a signal may leave the size unset.
      qsizetype bytes = (size == 0 || size == 0xFFFFFFFFu || body + qsizetype(size) > data.size())
                            ? data.size() - body
                            : qsizetype(size);
      samples.resize(std::size_t(bytes) / sizeof(float));
      std::memcpy(samples.data(), data.constData() + body, samples.size() * sizeof(float));
      return samples;
    }
    // Chunks are padded to an even length: a body at 108 with size 5 puts the next chunk at 114.
    at = body + qsizetype(size) + (size & 1);
  }
  return samples;
}

}  // namespace kvtest
