// Network sources against a real icecast2 on 127.0.0.1, a Python HTTP
// server and plain sockets that never answer.
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audiolib/Errors.h"
#include "audiolib/Source.h"
#include "support/Icecast.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace {

// The tone is fed to this mount, listened to on it and retitled on it, so all three uses have to
// name the same path.
const QString kMount = QStringLiteral("/radio.mp3");

// A listening socket that accepts connections (through the backlog) and never answers.
class SilentServer {
 public:
  // Leaving sin_port at zero makes the kernel pick a free port at bind; getsockname then writes
  // the chosen port back into addr. port_ is set only when bind, listen and getsockname all
  // succeed, and stays 0 otherwise.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  // A copy would hold the same descriptor, and the two destructors would close it twice.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

QString ToneMp3() {
  const QString path = kvtest::MakeFolder(QStringLiteral("media")) + QStringLiteral("/radio-tone.mp3");
  if (!QFile::exists(path)) kvtest::MakeTone(path, 440, 3.0);
  return path;
}

// A running server with the tone on kMount; skips the test when icecast cannot start here.
struct Radio {
  kvtest::IcecastServer server;
  bool Start() {
    const QString folder = kvtest::MakeFolder(QStringLiteral("icecast"));
    // The feed needs a running server, so it is attempted only after Start succeeds.
    return server.Start(folder) && server.Feed(kMount, ToneMp3());
  }
};

// Reads until `frames` frames came in; false when the stream ended first.
bool ReadFrames(kva::Source& s, std::int64_t frames, std::vector<float>& out) {
  // Samples are interleaved stereo floats, two per frame, so 4096 frames need 8192 floats. New
  // frames are appended to `out`, and frames already in it count towards the target. Whole reads
  // are kept, so the result can exceed `frames` by up to 4095.
  std::vector<float> buf(2 * 4096);
  while (std::int64_t(out.size() / 2) < frames) {
    const std::int64_t n = s.Read(buf.data(), 4096);
    if (n <= 0) return false;
    out.insert(out.end(), buf.begin(), buf.begin() + n * 2);
  }
  return true;
}

TEST(NetSource, DecodesAnIcecastStreamAndFollowsItsTitle) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  // Declared before the source because the status callback holds a reference to it; locals are
  // destroyed in reverse order, so the vector outlives the source.
  std::vector<std::string> statuses;
  kva::NetOptions options;
  options.TimeoutMs = 5000;
  auto source = kva::OpenUrl(radio.server.Url(kMount).toStdString(), options,
                             [&](const std::string& text) { statuses.push_back(text); }, nullptr);
  ASSERT_TRUE(source) << kva::LastError();
  EXPECT_TRUE(source->Live());
  EXPECT_FALSE(source->Seekable());
  EXPECT_EQ(source->LengthFrames(), -1);
  EXPECT_EQ(source->FileSize(), 0);
  EXPECT_EQ(source->SampleRate(), 44100);
  EXPECT_FALSE(source->Seek(0));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "HTTP/1.0 200 OK"), statuses.end());
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.rfind("icy-name:", 0) == 0 && s.find("Kivo test radio") != std::string::npos; }))
      << "no icy-name among " << statuses.size() << " status texts";

  // One second of the tone (skipping the first frames of the burst).
  std::vector<float> samples;
  // Reading 4096 extra frames leaves at least a full second after the erase below.
  ASSERT_TRUE(ReadFrames(*source, 44100 + 4096, samples));
  samples.erase(samples.begin(), samples.begin() + 2 * 4096);
  int crossings = 0;
  float peak = 0;
  // Stepping by two looks at the left channel only, comparing each sample's sign with that of the
  // frame before.
  for (std::size_t i = 2; i < samples.size(); i += 2) {
    if ((samples[i - 2] < 0) != (samples[i] < 0)) ++crossings;
    peak = std::max(peak, std::fabs(samples[i]));
  }
  // A sine crosses zero twice per cycle, hence the halving. Dividing by the real duration absorbs
  // any overshoot from ReadFrames: with full reads, 12 * 4096 - 4096 = 45056 frames last about
  // 1.02 s, and 440 Hz gives about 899 crossings, 899 / 2 / 1.02 being roughly 440.
  EXPECT_NEAR(crossings / 2.0 / (samples.size() / 2 / 44100.0), 440.0, 10.0);
  EXPECT_NEAR(peak, 0.5f, 0.06f);

  ASSERT_TRUE(radio.server.SetTitle(kMount, QStringLiteral("New title")));
  std::string meta;
  bool found = false;
  QElapsedTimer clock;
  clock.start();
  std::vector<float> buf(2 * 4096);
  // Titles travel inside the audio stream, so the test must keep reading for the new one to
  // arrive. Audio already buffered comes first, which is why the limit is as long as 15 seconds.
  while (!found && clock.elapsed() < 15000) {
    ASSERT_GT(source->Read(buf.data(), 4096), 0);
    std::string text;
    // Drains all pending texts; `found` reflects the last one taken, so an older title ahead of
    // the new one does no harm.
    while (source->TakeMeta(text)) {
      meta = text;
      found = text.find("StreamTitle='New title';") != std::string::npos;
    }
  }
  EXPECT_TRUE(found) << "last metadata: " << meta;
  RecordProperty("meta_ms", int(clock.elapsed()));
  std::string again;
  EXPECT_FALSE(source->TakeMeta(again)) << "only a changed title is handed out";
}

TEST(NetSource, EndsWhenTheServerDies) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  kva::NetOptions options;
  options.TimeoutMs = 2000;
  auto source = kva::OpenUrl(radio.server.Url(kMount).toStdString(), options, nullptr, nullptr);
  ASSERT_TRUE(source) << kva::LastError();
  std::vector<float> samples;
  ASSERT_TRUE(ReadFrames(*source, 8192, samples));
  radio.server.Stop();
  // What was already received may still come out; then the stream ends.
  std::vector<float> buf(2 * 4096);
  std::int64_t last = 1;
  // The cap on reads turns a stream that never ends into a failed check instead of a hang.
  for (int i = 0; i < 100000 && last > 0; ++i) last = source->Read(buf.data(), 4096);
  EXPECT_LE(last, 0);
  // The end must be lasting: another read after it may not deliver frames again.
  EXPECT_LE(source->Read(buf.data(), 4096), 0);
}

TEST(NetSource, AbortWakesAndEndsReads) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  auto source = kva::OpenUrl(radio.server.Url(kMount).toStdString(), kva::NetOptions{}, nullptr, nullptr);
  ASSERT_TRUE(source);
  std::atomic<bool> done{false};
  // A plain integer is enough, since the main thread looks at it only after join, which orders the
  // reader's last write before the check.
  std::int64_t result = 1;
  std::thread reader([&] {
    std::vector<float> buf(2 * 4096);
    while ((result = source->Read(buf.data(), 4096)) > 0) {
    }
    done = true;
  });
  // Gives the reader time to get into its read loop, so that Abort comes from another thread while
  // reads are under way.
  QThread::msleep(300);
  source->Abort();
  reader.join();
  EXPECT_TRUE(done);
  // An aborted read has to report -1; a plain 0 would fail here.
  EXPECT_EQ(result, -1);
}

// `name` both selects the server set up in the test body and becomes the suffix of the test's
// name, so it may hold only letters, digits and underscores.
struct FailCase {
  const char* name;
  int timeoutMs;
  int error;
};

class NetFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(NetFailTest, FailsWithTheRightCode) {
  const std::string kind = GetParam().name;
  SilentServer silent;
  const QString folder = kvtest::MakeFolder(QStringLiteral("www"));
  // About 110 KB of HTML under an .mp3 name: the download itself succeeds, so the failure has to
  // come from the content and not from the transfer.
  kvtest::WriteBytes(folder + QStringLiteral("/garbage.mp3"),
                     QByteArray("<html><body>This is not a radio station.</body></html>\n").repeated(2000));
  // Created only for the two cases that need HTTP, but declared out here so that the server is
  // still running when OpenUrl connects.
  std::unique_ptr<kvtest::FileHttpServer> http;
  std::string url;
  if (kind == "refused") {
    url = QStringLiteral("http://127.0.0.1:%1/radio").arg(kvtest::FreeTcpPort()).toStdString();
  } else if (kind == "silent") {
    url = QStringLiteral("http://127.0.0.1:%1/radio").arg(silent.Port()).toStdString();
  } else {
    http = std::make_unique<kvtest::FileHttpServer>(folder);
    url = http->Url(kind == "garbage" ? QStringLiteral("garbage.mp3") : QStringLiteral("missing.mp3")).toStdString();
  }
  kva::NetOptions options;
  options.TimeoutMs = GetParam().timeoutMs;
  QElapsedTimer clock;
  clock.start();
  auto source = kva::OpenUrl(url, options, nullptr, nullptr);
  EXPECT_FALSE(source);
  EXPECT_EQ(kva::LastError(), GetParam().error);
  // Never hangs past its own time-outs (open allows connect plus probe).
  EXPECT_LT(clock.elapsed(), 2 * GetParam().timeoutMs + 5000);
}

// The silent case gets the short time-out because it has to wait it out in full.
INSTANTIATE_TEST_SUITE_P(Servers, NetFailTest,
                         ::testing::Values(FailCase{"refused", 5000, kva::ErrNoNet},
                                           FailCase{"silent", 1000, kva::ErrTimeout},
                                           FailCase{"garbage", 5000, kva::ErrFileFormat},
                                           FailCase{"missing", 5000, kva::ErrFileOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetSource, CancelStopsAnOpenThatWaits) {
  SilentServer silent;
  const std::string url = QStringLiteral("http://127.0.0.1:%1/radio").arg(silent.Port()).toStdString();
  kva::NetOptions options;
  options.TimeoutMs = 60000;  // only the cancel flag can end this open early
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // The delay lets OpenUrl connect and start waiting before the flag changes.
    QThread::msleep(200);
    cancel = true;
  });
  QElapsedTimer clock;
  clock.start();
  auto source = kva::OpenUrl(url, options, nullptr, &cancel);
  // After the join the flag is certainly set, which the second open at the end relies on.
  canceller.join();
  EXPECT_FALSE(source);
  // A cancelled open reports ErrNoNet, which tells it apart from one that ran into its time-out
  // and reports ErrTimeout.
  EXPECT_EQ(kva::LastError(), kva::ErrNoNet);
  EXPECT_LT(clock.elapsed(), options.TimeoutMs);

  // Already set: fails at once.
  EXPECT_FALSE(kva::OpenUrl(url, options, nullptr, &cancel));
}

}  // namespace
