// The choice of the next track over the named lists.
#include "audio/NewFileProvider_kv.h"

#include <gtest/gtest.h>

#include <set>

#include "audio/Player_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/TestEnv.h"

namespace {

// Fixture that drives the provider through the shared singletons, with no audio played. A test
// fills the named lists, says which track is playing and checks what NextTrack returns; its
// argument is true for a request by the user and false for an automatic one.
class NewFileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer refers to a singleton that TearDown frees, so it is fetched again for each test.
    provider = &NewFileProvider();
    provider->SetRandomPlay(false);
    provider->SetDBPlay(false);
  }
  void TearDown() override { FreeSingletons(); }

  // Appends one track per name under /music and returns them in the same order, so db[0] is the
  // first name. No file is created; a test marks a track as missing with tfFileNotFound.
  static std::vector<TkvTrack*> Fill(TkvTrackList& list, const std::vector<QString>& names) {
    std::vector<TkvTrack*> out;
    for (const QString& n : names) {
      TkvTrack* t = list.AddNew();
      t->SetFileName("/music/" + n);
      t->UpdateTypeKey();
      out.push_back(t);
    }
    return out;
  }
  // Sets the track that NextTrack continues from, without starting a player.
  static void Playing(const TkvTrack* t) { PlayingTrack().SetTrack(t); }
  static QString Name(const TkvTrack& t) { return t.FileName().section('/', -1); }
  // Reads the whole log, so a check that a text is absent has to come before the request that
  // writes it.
  static QString Messages() { return kvtest::ReadTextFile(kvtest::TempRoot() + "/messages.log"); }

  TkvNewFileProvider* provider = nullptr;
};

TEST_F(NewFileProviderTest, InOrderFollowsThePlayingTrackAndWrapsOnlyWhenAsked) {
  auto db = Fill(PublicData().Database(), {"1.mp3", "2.mp3", "3.mp3"});
  // Nothing plays: the library starts at its top.
  EXPECT_EQ(Name(provider->NextTrack(false)), "1.mp3");
  Playing(db[0]);
  EXPECT_EQ(Name(provider->NextTrack(false)), "2.mp3");
  EXPECT_EQ(provider->NextTrack(false).Owner(), &PublicData().Database());
  // From the last track there is no successor: an automatic request gets a track with an empty
  // file name, unless RepeatAll is on.
  Playing(db[2]);
  EXPECT_TRUE(provider->NextTrack(false).FileName().isEmpty()) << "the end, without repeat";
  EXPECT_EQ(Name(provider->NextTrack(true)), "1.mp3") << "the user asked";
  provider->SetRepeatAll(true);
  EXPECT_EQ(Name(provider->NextTrack(false)), "1.mp3");
  // Missing files are passed over; a station is taken regardless.
  provider->SetRepeatAll(false);
  Playing(db[0]);
  db[1]->SetFlags(tfFileNotFound);
  EXPECT_EQ(Name(provider->NextTrack(false)), "3.mp3");
}

TEST_F(NewFileProviderTest, QueueEntriesLeaveAsTheyArePickedOrSkipped) {
  Fill(PublicData().Database(), {"lib.mp3"});
  TkvTrackList& queue = PublicData().Queue();
  auto q = Fill(queue, {"q1.mp3", "q2.mp3", "q3.mp3"});
  // With q1 missing, the first request passes over it and picks q2. Both leave the queue, so only
  // q3 of the three remains.
  q[0]->SetFlags(tfFileNotFound);
  EXPECT_EQ(Name(provider->NextTrack(false)), "q2.mp3");
  ASSERT_EQ(queue.Count(), 1) << "the picked one and the skipped one are gone";
  EXPECT_EQ(Name(*queue.Get(0)), "q3.mp3");
  EXPECT_EQ(Name(provider->NextTrack(false)), "q3.mp3");
  EXPECT_EQ(queue.Count(), 0);
  // An empty queue hands over to the library.
  EXPECT_EQ(Name(provider->NextTrack(false)), "lib.mp3");
}

TEST_F(NewFileProviderTest, RandomPoolRunsDryWithoutRepeatAndRefillsOnRequest) {
  provider->SetRandomPlay(true);
  auto db = Fill(PublicData().Database(), {"1.mp3", "2.mp3", "3.mp3", "4.mp3"});
  // The pools are built once the tracks are in the list, since the draws below come from them.
  PublicData().Database().RebuildRandomPools({});
  std::set<QString> seen;
  // Four draws from four tracks: the set merges duplicates, so a size of 4 means that no track
  // came twice.
  for (int i = 0; i < 4; ++i) {
    const QString name = Name(provider->NextTrack(false));
    ASSERT_FALSE(name.isEmpty());
    seen.insert(name);
    Playing(PublicData().Database().FindByFile("/music/" + name));
  }
  EXPECT_EQ(seen.size(), 4u) << "each once";
  EXPECT_TRUE(provider->NextTrack(false).FileName().isEmpty()) << "exhausted, no repeat";
  EXPECT_FALSE(provider->NextTrack(true).FileName().isEmpty()) << "the user's request refills";
}

TEST_F(NewFileProviderTest, RatedRandomWithoutRatings) {
  provider->SetRandomPlay(true);
  provider->SetDBRandomMode(TkvNewFileProvider::rmRated);
  auto db = Fill(PublicData().Database(), {"good.mp3", "bad.mp3"});
  db[0]->SetRating(rtGood);
  db[1]->SetRating(rtBad);
  // With no rating chosen nothing can match, and only the user's request logs the reason.
  provider->SetDBRandomRatings({});
  EXPECT_TRUE(provider->NextTrack(false).FileName().isEmpty());
  EXPECT_FALSE(Messages().contains("didn't select any ratings")) << "automatic requests stay silent";
  EXPECT_TRUE(provider->NextTrack(true).FileName().isEmpty());
  EXPECT_TRUE(Messages().contains("You've selected rated random mode but you didn't select any ratings"));

  provider->SetDBRandomRatings(TkvRatingTypes().Include(rtGood));
  // Only one track is rated good, so the pool may run dry before three draws; an empty result ends
  // the loop, and any track that does come must be good.mp3.
  for (int i = 0; i < 3; ++i) {
    const TkvTrack& t = provider->NextTrack(true);
    if (t.FileName().isEmpty()) break;
    EXPECT_EQ(Name(t), "good.mp3");
  }
  // Neither track has this rating, so the rebuilt pool is empty and a different message is logged
  // from the one for no ratings at all.
  provider->SetDBRandomRatings(TkvRatingTypes().Include(rtOutstanding));
  PublicData().Database().RebuildRandomPools(provider->DBRandomRatings());
  EXPECT_TRUE(provider->NextTrack(true).FileName().isEmpty());
  EXPECT_TRUE(Messages().contains("There are no items that match your current random selection"));
}

TEST_F(NewFileProviderTest, RepeatSongRepeatsOnlyAutomatically) {
  auto db = Fill(PublicData().Database(), {"1.mp3", "2.mp3"});
  provider->SetRepeatAll(true);
  // Switching on RepeatSong switches RepeatAll off, so the order of these two calls matters.
  provider->SetRepeatSong(true);
  EXPECT_FALSE(provider->RepeatAll());
  Playing(db[0]);
  EXPECT_EQ(Name(provider->NextTrack(false)), "1.mp3");
  EXPECT_EQ(Name(provider->NextTrack(true)), "2.mp3");
}

TEST_F(NewFileProviderTest, CdAndRadioContinueOnlyWhereThePlayingTrackCameFrom) {
  auto db = Fill(PublicData().Database(), {"lib1.mp3", "lib2.mp3"});
  auto cd = Fill(PublicData().CD(), {"Track01.cda", "Track02.cda"});
  Playing(cd[0]);
  EXPECT_EQ(Name(provider->NextTrack(false)), "Track02.cda");
  Playing(db[0]);
  EXPECT_EQ(Name(provider->NextTrack(false)), "lib2.mp3");
  // The playing track stays lib1 from here on, so only the view and the kind of request decide the
  // list. View 1 leads to the CD, which starts at its first track because lib1 is not in it.
  provider->ActiveView = 1;
  EXPECT_EQ(Name(provider->NextTrack(false)), "lib2.mp3") << "automatic: the view does not matter";
  EXPECT_EQ(Name(provider->NextTrack(true)), "Track01.cda") << "the user looks at the CD";
  auto radio = Fill(PublicData().Radio(), {"a.pls"});
  radio[0]->SetFlags(tfFileNotFound);
  // The RADIO format is what exempts the entry from the missing-file check that skips ordinary
  // tracks.
  radio[0]->SetFormat("RADIO");
  provider->ActiveView = 2;
  EXPECT_EQ(Name(provider->NextTrack(true)), "a.pls") << "a station counts even when its file is not found";
}

// The path is in none of the lists, and the type key is already set without a call to
// UpdateTypeKey here.
TEST_F(NewFileProviderTest, TrackFromFileHasTheFile) {
  const TkvTrack& t = provider->TrackFromFile("/music/x.flac");
  EXPECT_EQ(t.FileName(), "/music/x.flac");
  EXPECT_EQ(t.TypeKey(), ".flac");
}

}  // namespace
