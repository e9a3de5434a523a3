// The services each front end gets, and the hooks between subsystems that
// come with them.
#include "core/Services_kv.h"

#include <QFile>

#include <gtest/gtest.h>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppMaintainer_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "organizer/Organizer_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

namespace {

// Starts real services inside the test process, so whatever a test brings up has to be taken down
// again before the next one asks for a different level.
class ServicesTest : public ::testing::Test {
 protected:
  // The address names a socket that does not exist, so the audio engine finds no sound server and
  // the tests play without one.
  void SetUp() override { qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound"); }
  void TearDown() override {
    // The singletons go before the log closes, so it is still open while they are being destroyed.
    FreeSingletons();
    CloseLog();
  }
  // The registry file behind the settings; comparing its bytes shows whether a service wrote
  // anything.
  static QString StoreFile() { return kvtest::ConfigFolder() + "/Zentar-Software/Kivo V2/registry.reg"; }
};

TEST_F(ServicesTest, TagsLevelPlugsTheTagReaderIntoTheLibraryAndNothingMore) {
  // The second field is the read-only switch: with true the services report Persistent() as false,
  // with false as true.
  StartServices({TkvServiceLevel::slTags, true});
  EXPECT_TRUE(TagHooks().ReadTrackTags);
  EXPECT_TRUE(TagHooks().ReadTagPicture);
  EXPECT_TRUE(TagHooks().ApplyWordRules);
  EXPECT_FALSE(TagSettings().Persistent());
  EXPECT_FALSE(SingletonExists<TkvPublicDataModule>()) << "no lists, so no log in the home folder";
  EXPECT_FALSE(SingletonExists<TkvEngine>());

  // A track added to a list now gets its tags from the file.
  const QString file = kvtest::MakeFolder("media") + "/tone.mp3";
  kvtest::MakeTone(file, 440, 1);
  // The title is written by an outside program, so the check below reads a tag the library did not
  // produce itself.
  ASSERT_EQ(kvtest::RunProgram("eyeD3", {"--no-color", "-Q", "-t", "Wired", file}), 0);
  TkvTrackList list;
  TkvTrack* track = list.AddNew();
  track->SetFileName(file);
  TagHooks().ReadTrackTags(&list, *track);
  EXPECT_EQ(track->Title(), "Wired");
}

TEST_F(ServicesTest, ReadOnlyPlaybackReadsTheUsersSettingsAndNeverWritesThem) {
  {
    // The inner scope ends this session before the file's bytes are taken below.
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Engine", true));
    reg->WriteInteger("BufferLength", 300);
  }
  // Taken after the test's own write, so a later difference can come only from the services.
  const QByteArray before = kvtest::ReadBytes(StoreFile());
  StartServices({TkvServiceLevel::slPlayback, true});
  EXPECT_EQ(Engine().BufferLength(), 300);
  for (const TKivoObject* service :
       {static_cast<TKivoObject*>(&Engine()), static_cast<TKivoObject*>(&Player()),
        static_cast<TKivoObject*>(&NewFileProvider()), static_cast<TKivoObject*>(&TagSettings()),
        static_cast<TKivoObject*>(&AppSettings())})
    EXPECT_FALSE(service->Persistent()) << service->metaObject()->className();
  EXPECT_FALSE(SingletonExists<TkvAppMaintainer>());

  // Leaves the engine with a value other than the stored 300, so a save would change the file.
  Engine().SetBufferLength(400);
  kvtest::ProcessEventsFor(100);  // every service has loaded its settings
  // Shutdown message and destruction both run before the comparison, so a save at either point
  // would be caught.
  SendToAll(PM_SHUTDOWN);
  FreeSingletons();
  EXPECT_EQ(kvtest::ReadBytes(StoreFile()).toStdString(), before.toStdString());
}

TEST_F(ServicesTest, PlaybackRoutesPlayRequestsOfTheListsToThePlayer) {
  StartServices({TkvServiceLevel::slPlayback, true});
  const QString file = kvtest::MakeFolder("media") + "/tone.wav";
  kvtest::MakeTone(file, 440, 2);
  TkvTrackList& db = PublicData().Database();
  TkvTrack* track = db.AddNew();
  track->SetFileName(file);
  // The hook may be empty, so it is asserted before the call.
  ASSERT_TRUE(PublicData().PlayRequested);
  PublicData().PlayRequested(*track);
  // Playback starts on its own time after the request: first the track changes, then the engine's
  // state follows, hence two waits with a limit of ten seconds.
  EXPECT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == file; }, 10000));
  // The state is a set of bits, so the playing bit is masked out rather than compared.
  EXPECT_TRUE(kvtest::WaitFor([] { return (Engine().State() & esPlaying) != 0; }, 10000));
  Player().Stop();
}

TEST_F(ServicesTest, ProgramLevelStartsTheLongLivedServicesInOrderAndSavesThem) {
  StartServices({TkvServiceLevel::slProgram, false});
  const QStringList names = Dispatcher().Names();
  const auto at = [&names](const char* name) { return names.indexOf(QLatin1String(name)); };
  // indexOf gives -1 for a missing name, which would pass the "less than" checks below; these
  // asserts rule that out first.
  ASSERT_GE(at("TkvAppMaintainer"), 0);
  ASSERT_GE(at("TkvEngine"), 0);
  EXPECT_LT(at("TkvAppMaintainer"), at("TkvEngine"));
  // The library maintainer between them, already loading the lists.
  ASSERT_GE(at("TkvDBMaintainer"), 0);
  EXPECT_LT(at("TkvAppMaintainer"), at("TkvDBMaintainer"));
  EXPECT_LT(at("TkvDBMaintainer"), at("TkvEngine"));
  EXPECT_TRUE(kvtest::WaitFor([] { return DBMaintainer().Loaded(); }));
  EXPECT_TRUE(Engine().Persistent());
  EXPECT_TRUE(TagSettings().Persistent());
  EXPECT_TRUE(PublicData().PlayRequested);
  EXPECT_TRUE(LogIsOpen());
}

TEST_F(ServicesTest, TheOrganizerTakesItsTurnAmongTheMaintenanceJobs) {
  StartServices({TkvServiceLevel::slProgram, false});
  TkvOrganizer& organizer = Organizer();
  ASSERT_TRUE(organizer.TryBeginJob && organizer.EndJob && organizer.StopJobs);
  // Starts from an idle maintainer, so that the busy state seen next comes from the organizer's
  // own job.
  ASSERT_TRUE(kvtest::WaitFor([] { return DBMaintainer().Loaded() && !DBMaintainer().Busy(); }));
  EXPECT_TRUE(organizer.TryBeginJob());
  EXPECT_TRUE(DBMaintainer().Busy()) << "no maintenance job starts meanwhile";
  // The turn is not re-entrant: a second request is refused, even from the same organizer, until
  // EndJob gives the turn back.
  EXPECT_FALSE(organizer.TryBeginJob());
  organizer.EndJob();
  EXPECT_FALSE(DBMaintainer().Busy());
}

}  // namespace
