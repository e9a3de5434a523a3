// Stream engines and the playing track: files on the silent device, radio
// against a real icecast2 and playlists from a local HTTP server.
#include "audio/StreamEngine_kv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "audiolib/CdAudio.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"
#include "support/Icecast.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace {

// Records the broadcasts the engines send and post.
class TkvRecorder : public TKivoObject {
  Q_OBJECT

 public:
  // One handler serves all three messages, so the vector holds them in order of arrival across
  // kinds. A message id that is not in this list is not recorded, and Of() would return an empty
  // list for it.
  TkvRecorder() {
    for (quint32 msg : {quint32(PM_CHANNELPLAY), quint32(PM_CHANNELEND), quint32(PM_TRACKCHANGED)})
      SetHandler(msg, [this](TkvMessage& m) { messages.push_back(m); });
  }
  // Returns copies, so a result held by a test stays valid while further messages are appended to
  // the vector.
  std::vector<TkvMessage> Of(quint32 msg) const {
    std::vector<TkvMessage> found;
    for (const TkvMessage& m : messages)
      if (m.Msg == msg) found.push_back(m);
    return found;
  }
  // Public so that a test can clear what arrived during its preparation and count from zero.
  std::vector<TkvMessage> messages;
};

// The file name is the cache key: a tone is made on first use and reused afterwards. A different
// frequency or length therefore needs a different name, or the existing file comes back unchanged.
QString Media(const QString& name, double hz, double seconds) {
  const QString path = kvtest::MakeFolder("media") + "/" + name;
  if (!QFile::exists(path)) kvtest::MakeTone(path, hz, seconds);
  return path;
}

// Reads the file anew on each call, so a check sees what has been written up to that moment.
QString LogText() { return kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log"); }

class StreamEngineTest : public ::testing::Test {
 protected:
  // The log opens first, so it is there while the device starts. The silent device still keeps
  // time, which lets the tests wait for positions and end notices without a sound card.
  void SetUp() override {
    OpenLog(kvtest::HomeFolder());
    kva::SetBufferLength(100);
    kva::InitOptions options;
    options.ForceNoSound = true;
    ASSERT_TRUE(kva::Init(options));
    recorder = TKivoObject::Create<TkvRecorder>();
  }
  // Undoes SetUp from the top down: the recorder goes while the program's objects still exist, the
  // singletons go before the device they play on, and the log closes last so that the steps before
  // it can still write to it.
  void TearDown() override {
    recorder.reset();
    FreeSingletons();
    kva::Free();
    CloseLog();
  }

  // The type key is derived from the name, so UpdateTypeKey() has to follow SetFileName(). An
  // address without an extension gets "http", one ending in .mp3 gets ".mp3", as the radio tests
  // check.
  static std::unique_ptr<TkvTrack> TrackFor(const QString& fileName) {
    auto track = std::make_unique<TkvTrack>();
    track->SetFileName(fileName);
    track->UpdateTypeKey();
    return track;
  }

  TkvObjectPtr<TkvRecorder> recorder;
};

TEST_F(StreamEngineTest, FileLoadFillsThePlayingTrackAndPlays) {
  const QString file = Media("tone3.mp3", 440, 3.0);
  auto track = TrackFor(file);
  track->SetArtist("Artist");
  auto engine = CreateStreamEngine(TkvEngineKind::File);
  ASSERT_TRUE(qobject_cast<TkvStreamEngine*>(engine.get()));
  engine->Load(*track, false, false);
  ASSERT_NE(engine->Channel(), 0u);
  ASSERT_NE(engine->EndSync(), 0u);
  const TkvStreamInfo info = engine->Info();
  EXPECT_EQ(info.Kind, skFile);
  EXPECT_EQ(info.SampleRate, 44100);
  EXPECT_EQ(info.Duration, 3);
  // Lengths count decoded sound, not file bytes: one frame is two 4-byte samples, so 3 s are 3 *
  // 44100 * 8 = 1058400 bytes, whatever the size of the MP3.
  EXPECT_EQ(info.ByteLength, 3 * 44100 * 8);
  EXPECT_EQ(info.FileSize, QFileInfo(file).size());
  // 1 kbit/s is 125 bytes per second, so the size is divided by 3 * 125 = 375. A file of 48000
  // bytes would give 128.
  EXPECT_EQ(info.BitRate, qRound64(double(info.FileSize) / (3 * 125.0)));
  EXPECT_TRUE(info.CrossFadeAllowed);
  // The artist was set on the track in memory, so finding it here shows that Load() carries the
  // track's fields over. Nothing set a duration on that track, so the 3 comes from the load.
  EXPECT_EQ(PlayingTrack().FileName(), file);
  EXPECT_EQ(PlayingTrack().Artist(), "Artist");
  EXPECT_EQ(PlayingTrack().Duration(), 3);
  EXPECT_EQ(engine->Track()->FileName(), file);

  engine->Play();
  EXPECT_TRUE(engine->IsPlaying());
  // No events are run between Play() and this check, so the play notice has to be delivered within
  // the call. The end notice further down arrives later and is waited for.
  const auto plays = recorder->Of(PM_CHANNELPLAY);
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(kva::Handle(plays[0].WParam), engine->Channel());
  // Position() is compared in whole seconds, so more than one second has to pass before it can
  // read 1. The checks set no upper limit, since a busy machine may run late.
  kvtest::ProcessEventsFor(1200);
  EXPECT_GE(engine->Position(), 1);
  engine->SetPosition(2);
  kvtest::ProcessEventsFor(50);
  EXPECT_GE(engine->Position(), 2);
  // After the jump to second 2 about one second of the tone is left, so 4 s leave ample room.
  ASSERT_TRUE(kvtest::WaitFor([&] { return !recorder->Of(PM_CHANNELEND).empty(); }, 4000));
  EXPECT_EQ(kva::Handle(recorder->Of(PM_CHANNELEND)[0].WParam), engine->Channel());
  EXPECT_FALSE(engine->IsPlaying());
}

TEST_F(StreamEngineTest, PauseResumeAndStopFadeTheChannel) {
  auto track = TrackFor(Media("tone3.wav", 440, 3.0));
  auto engine = CreateStreamEngine(TkvEngineKind::File);
  engine->Load(*track, false, false);
  engine->Play();
  // The state and the volume are read directly after Pause() returns, so the fade has to be
  // finished by then and the channel already paused.
  engine->Pause();
  EXPECT_EQ(kva::ChannelIsActive(engine->Channel()), kva::Activity::Paused);
  // Starts outside the range 0 to 100, so a call that fills in nothing cannot pass for a volume of
  // 0.
  int volume = -1;
  kva::ChannelGetAttributes(engine->Channel(), nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 0);
  engine->Resume();
  EXPECT_TRUE(engine->IsPlaying());
  // Resume() reports playing at once, but the volume needs time to climb back to 100. Checking
  // without this wait could catch it half-way.
  kvtest::ProcessEventsFor(300);
  kva::ChannelGetAttributes(engine->Channel(), nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 100);
  engine->Silence();
  kva::ChannelGetAttributes(engine->Channel(), nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 0);
  // A file engine keeps its channel here, while a radio engine has channel 0 after Stop(), as
  // StationPlaysAndItsTitlesReachThePlayingTrack checks.
  engine->Stop();
  EXPECT_FALSE(engine->IsPlaying());
  EXPECT_NE(engine->Channel(), 0u) << "a stopped file stays loaded";
}

TEST_F(StreamEngineTest, FileThatIsNotAudioLeavesNoChannelAndLogs) {
  const QString file = kvtest::FreshFolder() + "/text.mp3";
  // An MPEG frame starts with a 0xFF byte, and a run of the letter x has none, so the decoder
  // finds no frame despite the .mp3 name.
  kvtest::WriteBytes(file, QByteArray(4000, 'x'));
  auto track = TrackFor(file);
  auto engine = CreateStreamEngine(TkvEngineKind::File);
  engine->Load(*track, false, false);
  EXPECT_EQ(engine->Channel(), 0u);
  // The failure shows in two places: the layer's error text, prefixed with "Library error: ",
  // becomes the status text, and the log repeats it together with the file name without its
  // folder.
  EXPECT_EQ(PlayingTrack().StatusText(), "Library error: Unsupported file format");
  EXPECT_TRUE(LogText().contains("[StreamEngine]      Error! LoadTrack returned an error (Library error: "
                                 "Unsupported file format), while loading file (text.mp3)"))
      << LogText().toStdString();
}

TEST_F(StreamEngineTest, LoadForInfoReadsTheFacts) {
  TkvStreamEngine engine;
  const QString file = Media("tone2.flac", 440, 2.0);
  engine.LoadForInfo(file);
  EXPECT_EQ(engine.Info().Duration, 2);
  EXPECT_EQ(engine.Info().SampleRate, 44100);
  // 2 s * 125 bytes per kbit/s gives the divisor 250, so a file of 100000 bytes would read as 400.
  // The whole file size counts here.
  EXPECT_EQ(engine.Info().BitRate, qRound64(double(QFileInfo(file).size()) / 250.0));
  EXPECT_EQ(engine.Channel(), 0u) << "nothing stays open";
  // A duration that rounds to 0 keeps the bit rate 0.
  TkvStreamEngine shortOne;
  // 0.4 s rounds to a duration of 0, which would otherwise be the divisor of the bit rate.
  shortOne.LoadForInfo(Media("short.wav", 440, 0.4));
  EXPECT_EQ(shortOne.Info().Duration, 0);
  EXPECT_EQ(shortOne.Info().BitRate, 0);
  // A new engine for each probe, so facts from the earlier files cannot stand in for a result. The
  // failure of this one is checked through the log.
  TkvStreamEngine missing;
  missing.LoadForInfo(kvtest::FreshFolder() + "/gone.mp3");
  EXPECT_TRUE(LogText().contains("Error! LoadFileForInfo returned an error (Library error: Can't open the file)"));
}

TEST_F(StreamEngineTest, CdTrackWithoutANumberOpensNothing) {
  auto track = std::make_unique<TkvTrack>();
  // The name contains 01, yet the load fails with "Invalid track number": the number comes from
  // the track's TrackNo field, which stays empty here, and not from the file name.
  track->SetFileName("Track01.cda");
  track->UpdateTypeKey();
  track->SetDriveIndex(0);
  auto engine = CreateStreamEngine(TkvEngineKind::CD);
  ASSERT_TRUE(qobject_cast<TkvCDEngine*>(engine.get()));
  engine->Load(*track, false, false);
  EXPECT_EQ(engine->Channel(), 0u);
  EXPECT_TRUE(LogText().contains("Error! LoadTrack returned an error (Library error: Invalid track number), "
                                 "while loading file (Track01.cda)"))
      << LogText().toStdString();
}

TEST_F(StreamEngineTest, CdTrackLoadsFromTheDrive) {
  // A one-track disc image stands for the drive.
  const QString dir = kvtest::FreshFolder();
  const QString cue = kvtest::MakeCdImage(dir, kvtest::MakeTone(dir + "/tone.wav", 440, 2.2));
  // The position in this list is the drive index, so SetDriveIndex(0) below selects this image.
  kva::SetCdDrives({cue.toStdString()});

  auto track = TrackFor("Track01.cda");
  track->SetDriveIndex(0);
  track->SetTrackNo("1");
  auto engine = CreateStreamEngine(TkvEngineKind::CD);
  engine->Load(*track, false, false);
  ASSERT_NE(engine->Channel(), 0u) << LogText().toStdString();
  EXPECT_EQ(engine->Info().Kind, skCD);
  EXPECT_FALSE(engine->Info().CrossFadeAllowed);
  // The tone lasts 2.2 s, and the duration is given in whole seconds.
  EXPECT_EQ(engine->Info().Duration, 2);
  EXPECT_EQ(PlayingTrack().Kind(), skCD);
  // Track 2 does not exist.
  track->SetTrackNo("2");
  // A separate engine, because the first one still holds the channel of track 1, which would hide
  // a failed load.
  TkvCDEngine missing;
  missing.Load(*track, false, false);
  EXPECT_EQ(missing.Channel(), 0u);
}

// Here the refusal is an exception instead of an empty channel with a log entry, so a caller that
// asks for encoding has to be ready to catch it. FAIL() leaves the test by a plain return, so
// reaching it is not swallowed by the handler below.
TEST_F(StreamEngineTest, RadioRefusesToEncode) {
  auto track = TrackFor("http://127.0.0.1:1/radio");
  TkvRadioEngine engine;
  try {
    engine.Load(*track, true, false);
    FAIL() << "no exception";
  } catch (const EStreamEngineError& e) {
    EXPECT_EQ(e.Message(), "Unable to encode file (http://127.0.0.1:1/radio)\r\n\r\nRipping radio streams is not supported");
  }
}

// --- Stream metadata and the playing track ------------------------------------

TEST_F(StreamEngineTest, StreamMetaSetsTheTitle) {
  struct Case {
    const char* meta;
    const char* title;
  };
  // The order matters, since all rows act on the same playing track: the two rows expecting
  // "Spaced" without giving it rely on the third. Entities are decoded before tags are stripped,
  // so "&LT;b&gt;Bold" first turns into a tag and then loses it. A doubled quote becomes one, and
  // a lone quote inside a title does not end it, as the Guns N' Roses row shows.
  const Case cases[] = {
      {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song"},
      {"StreamTitle='It''s &amp; here<br />';", "It's & here"},
      {"  StreamTitle='Spaced';", "Spaced"},
      {"StreamTitle='';", "Spaced"},  // empty: unchanged
      {"StreamUrl='x';", "Spaced"},
      {"CAPTION : Caption text", "Caption text"},
      {"StreamTitle='&LT;b&gt;Bold&lt;/b&gt; <B>x</b>';", "Bold x"},
      {"StreamTitle='Guns N' Roses - Don't Cry';StreamUrl='http://x/?a=1;b=2';", "Guns N' Roses - Don't Cry"},
  };
  for (const Case& c : cases) {
    ParseStreamMeta(QString::fromUtf8(c.meta));
    EXPECT_EQ(PlayingTrack().Title(), QString::fromUtf8(c.title)) << c.meta;
  }
}

TEST_F(StreamEngineTest, ComposedTitleJoinsThePresentParts) {
  TkvPlayingTrack& playing = PlayingTrack();
  EXPECT_EQ(playing.ComposedTitle(), "");
  playing.Track().SetTitle("Song");
  // A title that is not empty gets a space at both ends, while an empty one stays entirely empty.
  EXPECT_EQ(playing.ComposedTitle(), " Song ");
  playing.Track().SetArtist("Band");
  playing.Track().SetTrackNo("3");
  // The order is number, artist, title whatever the order of the setters; the title was set first
  // here. Missing parts leave no separator behind.
  EXPECT_EQ(playing.ComposedTitle(), " 3 - Band - Song ");
  playing.SetStatusText("Buffering...");
  // Clear() also drops the status text, and the track then reads as an empty file with
  // cross-fading allowed.
  playing.Clear();
  EXPECT_EQ(playing.ComposedTitle(), "");
  EXPECT_EQ(playing.StatusText(), "");
  EXPECT_EQ(playing.Kind(), skFile);
  EXPECT_TRUE(playing.CrossFadeAllowed());
}

TEST_F(StreamEngineTest, EveryChangeReachesTheMainThreadAsTrackChanged) {
  TkvPlayingTrack& playing = PlayingTrack();
  // Lets notices that are still pending arrive and then discards them, so the count below starts
  // from zero.
  kvtest::ProcessEventsFor(50);
  recorder->messages.clear();
  {
    // Groups the changes made during its lifetime: the three setters give one notice, sent once
    // the block ends. Without it each setter would announce itself, as the worker's does.
    TkvPlayingTrackUpdate update(playing);
    playing.SetKind(skRadio);
    playing.SetArtist("Station");
    playing.SetStatusText("Opening");
  }
  std::thread worker([&] { playing.SetStatusText("From a worker"); });
  worker.join();
  ASSERT_TRUE(kvtest::WaitFor([&] { return recorder->Of(PM_TRACKCHANGED).size() >= 2; }));
  // Reaching two is not enough: a surplus third notice could still be on its way, and this pause
  // gives it time to show up in the exact count.
  kvtest::ProcessEventsFor(100);
  EXPECT_EQ(recorder->Of(PM_TRACKCHANGED).size(), 2u) << "one notice for the update, one for the worker";
  EXPECT_EQ(playing.StatusText(), "From a worker");
}

TEST_F(StreamEngineTest, TagsOfAnUnreadTrackAreReadBeforeTheNotice) {
  std::vector<QString> read;
  // Replaces the real tag reader, so /music/a.mp3 does not have to exist. It clears the not-read
  // flag as a reader has to, and records the name so that the number of reads can be checked.
  TagHooks().ReadTrackTags = [&](TkvTrackList*, TkvTrack& t) {
    read.push_back(t.FileName());
    t.SetTitle("From the tag");
    // The ~ widens the flag to int, and the cast brings the mask back to the 16 bits of the flags.
    t.SetFlags(t.Flags() & quint16(~tfTagNotRead));
  };
  TkvTrack unread;
  unread.SetFileName("/music/a.mp3");
  unread.SetFlags(TkvTrack::NewTrackFlags);
  PlayingTrack().SetTrack(&unread);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !recorder->Of(PM_TRACKCHANGED).empty(); }));
  // Comparing the whole list checks two things: the right file was read, and it was read once.
  EXPECT_EQ(read, std::vector<QString>{"/music/a.mp3"});
  EXPECT_EQ(PlayingTrack().Title(), "From the tag");
  // The hook refers to the local list, so it is taken out before that list goes away.
  TagHooks().ReadTrackTags = nullptr;
}

// A 192 kbit/s file with a cover of about 3 MB in front and an ID3v1 tag
// behind: tags and picture are not audio, when playing nor when probing.
TEST_F(StreamEngineTest, BitRateCountsTheAudioOnly) {
  const QString folder = kvtest::MakeFolder("media");
  const QString plain = folder + "/cbr192.mp3";
  if (!QFile::exists(plain)) {
    const QString wav = Media("ten.wav", 440, 10.0);
    ASSERT_EQ(kvtest::RunProgram("lame", {"--quiet", "-b", "192", wav, plain}), 0);
  }
  const QString cover = folder + "/cover3m.jpg";
  if (!QFile::exists(cover)) {
    // Random brightness hardly compresses, and that is what makes a single JPEG of 2000 by 2000
    // pixels reach the size the test needs.
    ASSERT_EQ(kvtest::RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                            "nullsrc=s=2000x2000,geq=random(1)*255:128:128", "-frames:v", "1",
                                            "-q:v", "1", cover}),
              0);
  }
  const QString tagged = kvtest::FreshFolder() + "/covered.mp3";
  // eyeD3 changes the file in place, so it works on a copy and the cached plain file stays
  // untagged for comparison and for later runs.
  ASSERT_TRUE(QFile::copy(plain, tagged));
  ASSERT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "--to-v2.3", "-t", "Song", "--add-image", cover + ":FRONT_COVER",
                                         tagged}),
            0);
  ASSERT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "--v1", "-t", "Song", tagged}), 0);
  // Makes sure the test can tell the difference: 2000000 extra bytes over 10 s are 2000000 / 1250
  // = 1600 kbit/s, so counting the tag as audio would give about 1792 instead of 192.
  ASSERT_GT(QFileInfo(tagged).size(), QFileInfo(plain).size() + 2000000);
  // An ID3v1 tag is the last 128 bytes of a file and begins with TAG.
  ASSERT_TRUE(kvtest::ReadBytes(tagged).right(128).startsWith("TAG"));

  TkvStreamEngine plainInfo, taggedInfo;
  plainInfo.LoadForInfo(plain);
  taggedInfo.LoadForInfo(tagged);
  EXPECT_NEAR(taggedInfo.Info().BitRate, 192, 2);
  EXPECT_EQ(taggedInfo.Info().BitRate, plainInfo.Info().BitRate);
  EXPECT_EQ(taggedInfo.Info().Duration, 10);
  // The bit rate leaves the tags out, but the file size still covers the whole file.
  EXPECT_EQ(taggedInfo.Info().FileSize, QFileInfo(tagged).size());

  // The same file once more through Load(), since playing and probing have to agree on the bit
  // rate.
  auto track = TrackFor(tagged);
  auto engine = CreateStreamEngine(TkvEngineKind::File);
  engine->Load(*track, false, false);
  ASSERT_NE(engine->Channel(), 0u);
  EXPECT_EQ(engine->Info().BitRate, taggedInfo.Info().BitRate);
  EXPECT_EQ(PlayingTrack().BitRate(), taggedInfo.Info().BitRate);
}

// --- Playlists that lead where they should not ----------------------------------

// Runs `work` on a thread (as the loader does) while watching a FIFO: true
// when something opened the FIFO for reading. The reader then gets an end of
// file at once, so that a faulty loader ends instead of waiting forever.
bool FifoWasOpened(const QString& fifo, const std::function<void()>& work) {
  // Written by the loader thread and polled by this one, hence atomic. The flag opened needs no
  // such care, as the loader does not touch it.
  std::atomic<bool> done{false};
  std::thread loader([&] {
    work();
    done = true;
  });
  bool opened = false;
  const QByteArray path = QFile::encodeName(fifo);
  while (!done) {
    // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, so a valid
    // descriptor proves that the loader opened it. Without the flag this call would itself block
    // until a reader came.
    const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      opened = true;
      ::close(fd);
    }
    // Polling does not miss a blocking reader: its open() waits for a writer, which also keeps the
    // work from finishing and the flag done from being set.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loader.join();
  return opened;
}

struct RemoteCase {
  const char* name;
  const char* playlist;  // served as `name`: %1 the FIFO's path, %2 the server's address
  const char* fifo;      // the FIFO's name
};

// Adds the parameter to the usual setup, so the silent device and the log are ready for each case.
class RemotePlaylistTest : public StreamEngineTest, public ::testing::WithParamInterface<RemoteCase> {};

// A playlist from the network may only lead to the network: never to a path
// or a "file:" address of this machine, where a FIFO would block the loader.
TEST_P(RemotePlaylistTest, NeverOpensALocalFile) {
  const RemoteCase& c = GetParam();
  const QString served = kvtest::FreshFolder();
  // The FIFO lies in a folder of its own and not in the served one, so an open of it comes from
  // following the local address, not from a request to the server.
  const QString fifo = kvtest::FreshFolder() + QLatin1Char('/') + QString::fromLatin1(c.fifo);
  // Mode 0600 lets the test's own user read it. An attempt to open it is then not turned away by
  // permissions, which would make the check pass for the wrong reason.
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  kvtest::FileHttpServer http(served);
  // Written in all cases, though just twohops.asx leads here: a playlist from the network that
  // names another one on the network, which in turn names the local path.
  kvtest::WriteTextFile(served + "/hop.asx", "<asx><entryref href=\"" + fifo + "\"/></asx>");
  // The server has to run already, because %2 stands for its address. That address has to end in a
  // slash, since the playlist appends hop.asx directly.
  kvtest::WriteTextFile(served + QLatin1Char('/') + QString::fromLatin1(c.name),
                        QString::fromLatin1(c.playlist)
                            .replace(QLatin1String("%1"), fifo)
                            .replace(QLatin1String("%2"), http.Url(QString())));
  auto track = TrackFor(http.Url(QString::fromLatin1(c.name)));
  track->SetArtist("Test FM");
  TkvRadioEngine radio;
  EXPECT_FALSE(FifoWasOpened(fifo, [&] { radio.Load(*track, false, false); })) << LogText().toStdString();
  EXPECT_EQ(radio.Channel(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Playlists, RemotePlaylistTest,
    ::testing::Values(RemoteCase{"path.asx", "<asx><entryref href=\"%1\"/></asx>", "local.asx"},
                      RemoteCase{"fileurl.asx", "<asx><entryref href=\"file://%1\"/></asx>", "local.asx"},
                      RemoteCase{"twohops.asx", "<asx><entryref href=\"%2hop.asx\"/></asx>", "local.asx"},
                      RemoteCase{"refs.asx", "<asx><entry><ref href=\"file://%1\"/></entry></asx>", "local.mp3"},
                      RemoteCase{"live.m3u8",
                                 "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://%1\n#EXT-X-ENDLIST\n",
                                 "segment.mp3"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so path.asx
      // becomes path_asx.
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// The counterpart of NeverOpensALocalFile: here the first playlist is itself local, so both a path
// and a file address may be followed. ParseAsx() is called directly, and the address at the end
// just has to be returned.
TEST_F(StreamEngineTest, LocalPlaylistsMayLeadToLocalPlaylists) {
  const QString folder = kvtest::FreshFolder();
  kvtest::WriteTextFile(folder + "/second.asx",
                        "<asx><title>Local</title><entry><ref href=\"http://127.0.0.1:1/stream\"/></entry></asx>");
  kvtest::WriteTextFile(folder + "/first.asx", "<asx><entryref href=\"" + folder + "/second.asx\"/></asx>");
  kvtest::WriteTextFile(folder + "/byurl.asx", "<asx><entryref href=\"file://" + folder + "/second.asx\"/></asx>");
  for (const QString& name : {QStringLiteral("first.asx"), QStringLiteral("byurl.asx")}) {
    auto track = TrackFor(folder + QLatin1Char('/') + name);
    TkvRadioEngine radio;
    QStringList urls;
    EXPECT_TRUE(radio.ParseAsx(*track, urls)) << name.toStdString();
    EXPECT_EQ(urls, QStringList{"http://127.0.0.1:1/stream"});
    // The title stands in second.asx, so it has to be taken from the playlist at the end of the
    // chain.
    EXPECT_EQ(track->Title(), "Local");
  }
}

// The count a PLS claims is no reason to look for entries it does not hold.
TEST_F(StreamEngineTest, PlsWalksTheEntriesItHolds) {
  const QString folder = kvtest::FreshFolder();
  kvtest::WriteTextFile(folder + "/huge.pls",
                        "[playlist]\nNumberOfEntries=2147483647\nFile2=http://127.0.0.1:1/b\nTitle1=Huge\n"
                        "File1=http://127.0.0.1:1/a\nFile7=mms://127.0.0.1/c\nFile01=http://127.0.0.1:1/x\n");
  kvtest::WriteTextFile(folder + "/short.pls",
                        "[playlist]\nNumberOfEntries=2\nFile1=http://127.0.0.1:1/a\nFile3=http://127.0.0.1:1/c\n");
  struct Case {
    const char* file;
    QStringList urls;
  };
  // In huge.pls the result follows the entry numbers and not the lines, so File1 precedes File2,
  // and the gap up to File7 is passed over. File01 is not taken as entry 1. In short.pls the count
  // still sets the upper limit: with 2 entries claimed, File3 is left out.
  const Case cases[] = {
      {"huge.pls", {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", "mms://127.0.0.1/c"}},
      {"short.pls", {"http://127.0.0.1:1/a"}},
  };
  for (const Case& c : cases) {
    auto track = TrackFor(folder + QLatin1Char('/') + QString::fromLatin1(c.file));
    TkvRadioEngine radio;
    QStringList urls;
    EXPECT_TRUE(radio.ParsePls(*track, urls)) << c.file;
    EXPECT_EQ(urls, c.urls) << c.file;
  }
}

TEST_F(StreamEngineTest, CancelledLoadReadsNoPlaylist) {
  const QString folder = kvtest::FreshFolder();
  kvtest::WriteTextFile(folder + "/a.pls", "[playlist]\nNumberOfEntries=1\nFile1=http://127.0.0.1:1/a\n");
  kvtest::WriteTextFile(folder + "/a.asx", "<asx><entry><ref href=\"http://127.0.0.1:1/a\"/></entry></asx>");
  TkvRadioEngine radio;
  // Both playlists are well formed and hold an address, so the two false results come from this
  // flag and not from the content.
  radio.SetCancelled(true);
  QStringList urls;
  auto pls = TrackFor(folder + "/a.pls");
  EXPECT_FALSE(radio.ParsePls(*pls, urls));
  auto asx = TrackFor(folder + "/a.asx");
  EXPECT_FALSE(radio.ParseAsx(*asx, urls));
  EXPECT_TRUE(urls.isEmpty());
}

// --- Callbacks on the layer's threads ------------------------------------------------

struct LayerCallbackCase {
  const char* name;
  std::function<void(kva::Handle channel)> call;  // runs on the layer's sync thread
  std::function<bool()> arrived;                  // checked on the main thread
};

// A sync or status callback of the layer never uses the program's objects on
// the layer's thread (a first use would create the playing track there): its
// work reaches the playing track through the main thread.
TEST_F(StreamEngineTest, LayerCallbacksWorkOnTheMainThread) {
  const LayerCallbackCase cases[] = {
      {"meta",
       [](kva::Handle ch) { StreamSyncProc(ch, scStreamMeta, 0, "StreamTitle='From the layer';"); },
       [] { return PlayingTrack().Title() == "From the layer"; }},
      {"stall", [](kva::Handle ch) { StreamSyncProc(ch, scStreamStall, 0, std::string()); },
       [] { return PlayingTrack().StatusText() == "Internet stream stalled..."; }},
      {"status", [](kva::Handle) { RadioStatusProc("icy-name:Layer FM"); },
       [] { return PlayingTrack().StatusText() == "icy-name:Layer FM"; }},
  };
  // The callbacks run from the end sync, so a very short file keeps the wait for each case small.
  const QString file = Media("blip.wav", 440, 0.2);
  for (const LayerCallbackCase& c : cases) {
    // The previous case created the playing track when it checked its result. Without this the
    // existence check below would fail from the second case on, and old texts could pass for new
    // ones.
    FreeSingleton<TkvPlayingTrack>();
    const kva::Handle channel = kva::StreamCreateFile(file.toStdString(), 0);
    ASSERT_NE(channel, 0u);
    std::atomic<bool> fired{false};
    std::atomic<bool> onLayer{false};
    // The end sync serves as a way onto the layer's thread. The flag fired is set last, so once
    // the main thread sees it, the callback has returned and onLayer holds its value.
    kva::ChannelSetSync(channel, kva::SyncType::End, 0, [&](kva::Handle, kva::Handle ch, std::uint32_t, const std::string&) {
      onLayer = kva::OnLayerThread();
      c.call(ch);
      fired = true;
    });
    ASSERT_TRUE(kva::ChannelPlay(channel, true));
    // Waits without running the main thread's events.
    for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fired) << c.name;
    EXPECT_TRUE(onLayer) << c.name;
    // Has to come before the wait: the arrived checks call PlayingTrack(), which creates the
    // object on the main thread.
    EXPECT_FALSE(SingletonExists<TkvPlayingTrack>()) << c.name << ": the layer's thread used the playing track";
    EXPECT_TRUE(kvtest::WaitFor(c.arrived)) << c.name;
    kva::StreamFree(channel);
  }
}

// --- Radio ---------------------------------------------------------------------

// Without an extension: a URL ending in ".mp3" counts as a file by its type key.
const QString kMount = QStringLiteral("/kivo");

class RadioTest : public StreamEngineTest {
 protected:
  void SetUp() override {
    StreamEngineTest::SetUp();
    kva::SetNetOptions(kva::NetOptions{3000, 1000, 50});
    const QString mp3 = Media("radio.mp3", 440, 3.0);
    // Each test runs its own server as a fixture member and can stop it without disturbing others.
    // It has to be up before a mount can be fed.
    ASSERT_TRUE(icecast.Start(kvtest::MakeFolder("icecast")));
    ASSERT_TRUE(icecast.Feed(kMount, mp3));
  }

  // The log names the station by its artist, so "Test FM" is what the checks on log lines look
  // for.
  std::unique_ptr<TkvTrack> Station(const QString& url) {
    auto track = TrackFor(url);
    track->SetArtist("Test FM");
    return track;
  }

  kvtest::IcecastServer icecast;
};

TEST_F(RadioTest, StationPlaysAndItsTitlesReachThePlayingTrack) {
  auto track = Station(icecast.Url(kMount));
  EXPECT_EQ(track->TypeKey(), "http");
  auto engine = CreateStreamEngine(TkvEngineKind::Radio);
  auto* radio = qobject_cast<TkvRadioEngine*>(engine.get());
  ASSERT_TRUE(radio);
  radio->Load(*track, false, false);
  ASSERT_NE(radio->Channel(), 0u) << LogText().toStdString();
  EXPECT_NE(radio->MetaSync(), 0u);
  EXPECT_NE(radio->StallSync(), 0u);
  EXPECT_EQ(radio->Info().Kind, skRadio);
  EXPECT_FALSE(radio->Info().CrossFadeAllowed);
  EXPECT_EQ(PlayingTrack().Kind(), skRadio);
  EXPECT_EQ(PlayingTrack().Artist(), "Test FM");
  radio->Play();
  // The title goes through the server and the stream's metadata, and its entity has to be decoded
  // on the way, as in StreamMetaSetsTheTitle.
  ASSERT_TRUE(icecast.SetTitle(kMount, "Band - First &amp; Best"));
  EXPECT_TRUE(kvtest::WaitFor([] { return PlayingTrack().Title() == "Band - First & Best"; }, 8000))
      << PlayingTrack().Title().toStdString();
  // Stopping frees the stream; playing again asks the engine to load it anew.
  radio->Stop();
  EXPECT_EQ(radio->Channel(), 0u);
  EXPECT_EQ(radio->MetaSync(), 0u);
  kva::Free();  // the engine starts the device itself
  ASSERT_TRUE(Engine().State() & esReady);
  // The channel is gone, so Play() hands the track to Engine(), which loads it in the background:
  // the state shows loading straight away and loaded later.
  radio->Play();
  EXPECT_TRUE(Engine().State() & esLoading);
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().State() & esLoaded; }, 8000)) << LogText().toStdString();
  EXPECT_EQ(PlayingTrack().FileName(), icecast.Url(kMount));
  // The reloaded stream is looked up in Engine(), since that is where the new load happens.
  EXPECT_TRUE(qobject_cast<TkvRadioEngine*>(Engine().Channels().Current()));
}

TEST_F(RadioTest, AnAddressEndingInMp3PlaysThroughTheFileEngine) {
  ASSERT_TRUE(icecast.Feed("/stream.mp3", Media("radio.mp3", 440, 3.0)));
  auto track = Station(icecast.Url("/stream.mp3"));
  EXPECT_EQ(track->TypeKey(), ".mp3");
  // The engine is chosen by the type key, and the ending wins over the scheme: this address has
  // the key .mp3, so the file engine has to open it over HTTP.
  auto engine = CreateStreamEngine(EngineClassFor(track->TypeKey()));
  ASSERT_TRUE(qobject_cast<TkvStreamEngine*>(engine.get()));
  engine->Load(*track, false, false);
  EXPECT_NE(engine->Channel(), 0u) << LogText().toStdString();
}

TEST_F(RadioTest, PlsEntriesAreTriedFromTheLastToTheFirst) {
  const QString folder = kvtest::FreshFolder();
  // A port picked as free has no listener, so the connection is refused quickly instead of running
  // into a timeout.
  const QString dead = QStringLiteral("http://127.0.0.1:%1/dead").arg(kvtest::FreeTcpPort());
  kvtest::WriteTextFile(folder + "/station.pls",
                        "[playlist]\nNumberOfEntries=4\nFile1=" + icecast.Url(kMount) + "\nTitle1=First\n" +
                            "File2=" + icecast.Url(kMount).replace("http://", "HTTP://") + "\nTitle2=Second\n" +
                            "File3=" + dead + "\nFile4=ftp://127.0.0.1/none\nVersion=2\n");
  kvtest::FileHttpServer http(folder);
  auto track = Station(http.Url("station.pls"));
  // Kept for the comparison at the end, since following a playlist entry must not replace the
  // station's address.
  const QString url = track->FileName();
  auto engine = CreateStreamEngine(TkvEngineKind::Radio);
  engine->Load(*track, false, false);
  ASSERT_NE(engine->Channel(), 0u) << LogText().toStdString();
  const QString log = LogText();
  EXPECT_TRUE(log.contains("Warning! Test FM couldn't be loaded, retrying as playlist"));
  EXPECT_TRUE(log.contains("Succes! Online playlist loaded for Test FM"));
  // The ftp entry is skipped; entry 3 fails, entry 2 (capitals) opens; entry 1 is never tried.
  const qsizetype third = log.indexOf("Test FM redirected to: " + dead);
  // Entries 1 and 2 lead to the same mount, and the capitals are what tells them apart in the log.
  // They also check that the scheme is matched without regard to case.
  const qsizetype second = log.indexOf("Test FM redirected to: HTTP://");
  ASSERT_GE(third, 0) << log.toStdString();
  ASSERT_GT(second, third);
  // Two redirects are entries 3 and 2. A third would mean that the ftp entry or entry 1 was tried
  // as well.
  EXPECT_EQ(log.count("redirected to:"), 2);
  EXPECT_EQ(track->FileName(), url) << "the station keeps its own address";
  // The title is that of Title1, although entry 2 is the one that opened.
  EXPECT_EQ(engine->Track()->Title(), "First");
}

TEST_F(RadioTest, AsxRefsAreFollowedAndRedirectLoopsEnd) {
  const QString folder = kvtest::FreshFolder();
  kvtest::FileHttpServer http(folder);
  // Mixed case in the tags and attributes and the blanks around the title are deliberate: names
  // have to match in either case, and the title comes out trimmed.
  kvtest::WriteTextFile(folder + "/good.asx",
                        "<ASX version=\"3.0\"><Title> My Station </Title><Entry><REF HREF=\"" +
                            icecast.Url(kMount) + "\" /></Entry></ASX>");
  kvtest::WriteTextFile(folder + "/a.asx", "<asx><entryref href=\"" + http.Url("b.asx") + "\"/></asx>");
  kvtest::WriteTextFile(folder + "/b.asx", "<asx><entryref href=\"" + http.Url("a.asx") + "\"/></asx>");

  auto good = Station(http.Url("good.asx"));
  auto engine = CreateStreamEngine(TkvEngineKind::Radio);
  engine->Load(*good, false, false);
  EXPECT_NE(engine->Channel(), 0u) << LogText().toStdString();
  EXPECT_EQ(engine->Track()->Title(), "My Station");

  auto loop = Station(http.Url("a.asx"));
  TkvRadioEngine radio;
  QStringList urls;
  // The two playlists name each other, so nothing but the depth limit ends the walk. It then
  // reports failure and leaves the list empty.
  EXPECT_FALSE(radio.ParseAsx(*loop, urls));
  EXPECT_TRUE(urls.isEmpty());
  // A lower bound is used because the text is counted in the whole log.
  EXPECT_GE(LogText().count("Online .asx file redirected to: "), TkvRadioEngine::MaxAsxDepth - 1);
}

TEST_F(RadioTest, GarbagePlaylistAndUnreachableStationFailCleanly) {
  const QString folder = kvtest::FreshFolder();
  // The length 24 takes in the 23 written characters and the closing zero byte, so the parser also
  // meets a zero.
  kvtest::WriteBytes(folder + "/junk.pls", QByteArray("\x01\x02 not a playlist [[[ =", 24));
  kvtest::FileHttpServer http(folder);
  for (const QString& url : {http.Url("junk.pls"), QStringLiteral("http://127.0.0.1:%1/x").arg(kvtest::FreeTcpPort())}) {
    auto track = Station(url);
    TkvRadioEngine radio;
    radio.Load(*track, false, false);
    EXPECT_EQ(radio.Channel(), 0u) << url.toStdString();
  }
  EXPECT_TRUE(LogText().contains("Error! LoadTrack returned an error"));
}

TEST_F(RadioTest, ServerThatDiesGivesTheStallStatusAndAnEnd) {
  auto track = Station(icecast.Url(kMount));
  auto engine = CreateStreamEngine(TkvEngineKind::Radio);
  engine->Load(*track, false, false);
  ASSERT_NE(engine->Channel(), 0u);
  engine->Play();
  kvtest::ProcessEventsFor(500);
  icecast.Stop();
  // Both waits run the main thread's events, through which the layer's callbacks reach the playing
  // track. The recorder keeps its messages, so an end notice that comes during this first wait is
  // still found by the second.
  EXPECT_TRUE(kvtest::WaitFor([] { return PlayingTrack().StatusText() == "Internet stream stalled..."; }, 10000))
      << PlayingTrack().StatusText().toStdString();
  EXPECT_TRUE(kvtest::WaitFor([&] { return !recorder->Of(PM_CHANNELEND).empty(); }, 10000));
}

}  // namespace

#include "StreamEngine_test.moc"
