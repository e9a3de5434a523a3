/*
 * Tests single tracks and the lists that hold them: which setters mark a tag unsaved, how changes
 * reach a list's owner, and how copying, moving, finding and random pools behave. A setter on a
 * listed track records bits in its list, and the list delivers them through OnChange, at once or
 * when an update or the lock ends. The Notices helper hooks that callback and counts; tests
 * usually reset its count after building the list, so that only the step under test is measured.
 * The lock is shared by all lists, so one test runs threads against two of them.
 */
#include "library/Tracklist_kv.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Helpers_kv.h"
#include "support/TestEnv.h"

namespace {

// Records the notices a list delivers.
struct Notices {
  // The callback stores a pointer to this object, so a Notices must stay where it is for as long
  // as the list can notify.
  explicit Notices(TkvTrackList& list) {
    list.OnChange = [this](TkvTrackList* l) {
      ++count;
      // bits gathers everything seen over several notices, while lastBits keeps only the latest
      // one.
      bits |= l->PendingChanges();
      lastBits = l->PendingChanges();
      changedTrack = l->ChangedTrack();
      thread = std::this_thread::get_id();
    };
  }
  // Atomic because a notice can be delivered on another thread while the test thread reads the
  // count.
  std::atomic<int> count{0};
  quint8 bits = 0;
  quint8 lastBits = 0;
  TkvTrack* changedTrack = nullptr;
  std::thread::id thread;
};

TEST(Track, ANewTrackIsNewlyAddedAndUnread) {
  TkvTrack track;
  // 0x000A is bits 1 and 3, the two states spelled out in the next check.
  EXPECT_EQ(track.Flags(), 0x000A);
  EXPECT_EQ(track.StateText(), "Newly added, Tag not Read");
  EXPECT_EQ(track.Rating(), 0);
  EXPECT_EQ(track.DriveIndex(), -1);
  EXPECT_EQ(track.Index(), -1);
  EXPECT_TRUE(track.Title().isEmpty());
  // Ten bits are set but nine texts come out: bit 0 has no text, as the last check shows on its
  // own.
  EXPECT_EQ(TkvTrack::StateText(0x03FF),
            "Newly added, File not Found, Tag not Read, Tag not Found, Tag not Valid, Tag not "
            "Supported, Tag not Saved, Tag is ReadOnly, Tag has Image");
  EXPECT_EQ(TkvTrack::StateText(0x0001), "");
}

TEST(Track, TagSettersTrimMarkUnsavedAndTellTheOwnerOnce) {
  TkvTrackList list;
  Notices notices(list);
  TkvTrack* track = list.AddNew();
  // Drops whatever adding the track counted, so the checks below see the setter alone.
  notices.count = 0;

  track->SetTitle("  Bohemian Rhapsody \t");
  EXPECT_EQ(track->Title(), "Bohemian Rhapsody");
  EXPECT_TRUE(track->HasFlag(tfTagNotSaved));
  EXPECT_EQ(notices.count, 1);
  EXPECT_EQ(notices.lastBits, TkvTrackList::pcTrackChanged);
  EXPECT_EQ(notices.changedTrack, track);

  track->SetTitle("Bohemian Rhapsody");
  // The comparison is made after trimming, so a padded version of the same title is no change and
  // gives no notice.
  track->SetTitle(" Bohemian Rhapsody ");
  EXPECT_EQ(notices.count, 1) << "the same text does nothing";

  // Non-tag fields do not mark the tag.
  TkvTrack* other = list.AddNew();
  other->SetDuration(354);
  other->SetBitRate("320");
  EXPECT_FALSE(other->HasFlag(tfTagNotSaved));
  other->SetPlayCount(3);
  EXPECT_TRUE(other->HasFlag(tfTagNotSaved)) << "the play count lives in the tag";
}

TEST(Track, EveryTextFieldKeepsItsOwnValue) {
  TkvTrack track;
  track.SetArtist("Queen");
  track.SetAlbum("A Night at the Opera");
  track.SetAlbumArtist("Queen");
  track.SetGenre("Rock");
  track.SetTitle("Love of My Life");
  track.SetTrackNo("09");
  track.SetYear("1975");
  track.SetComment("ünïcødé – ok");
  track.SetBitRate("256");
  track.SetFileName("/music/Queen/09 Love of My Life.mp3");
  track.SetTitle("Love of My Life (live)");  // a middle field grows
  track.SetArtist("");                         // the first one empties
  // Every field is read back after one grew and one emptied, so a setter that disturbs a
  // neighbouring field's text shows up here.
  EXPECT_EQ(track.Artist(), "");
  EXPECT_EQ(track.Album(), "A Night at the Opera");
  EXPECT_EQ(track.AlbumArtist(), "Queen");
  EXPECT_EQ(track.Genre(), "Rock");
  EXPECT_EQ(track.Title(), "Love of My Life (live)");
  EXPECT_EQ(track.TrackNo(), "09");
  EXPECT_EQ(track.Year(), "1975");
  EXPECT_EQ(track.Comment(), "ünïcødé – ok");
  EXPECT_EQ(track.BitRate(), "256");
  EXPECT_EQ(track.FileName(), "/music/Queen/09 Love of My Life.mp3");
  EXPECT_EQ(track.DisplayFileName(), "09 Love of My Life.mp3");
  // The type key is the extension with its dot; the format name is looked up from it.
  EXPECT_EQ(track.TypeKey(), ".mp3");
  EXPECT_EQ(track.Format(), "MP3");
}

TEST(Track, TypeKeysAndReadOnlyTagsFollowTheFormatTable) {
  struct Case {
    const char* file;
    const char* key;
    const char* format;
    bool readOnly;
  } cases[] = {
      {"/m/song.mp3", ".mp3", "MP3", false},
      {"/m/SONG.MP3", ".MP3", "MP3", false},
      {"/m/song.ogg", ".ogg", "VORBIS", true},
      {"/m/song.flac", ".flac", "FLAC", true},
      {"http://radio.example.com/stream", "http", "RADIO", true},
      {"HTTP://radio.example.com:8000/live", "http", "RADIO", true},
      {"http://radio.example.com/list.pls", ".pls", "RADIO", true},
      {"/m/notes.txt", ".txt", "", true},
      {"/m/no-extension", "", "", true},
      {"/m/dotted.folder/file", "", "", true},
  };
  // The rows fix the key's rules: a file extension keeps its letter case, a URL scheme is lowered
  // (HTTP gives http), an extension such as .pls wins over the scheme, and a dot in a folder name
  // is no extension.
  for (const Case& c : cases) {
    TkvTrack track;
    // With the starting flags gone, a read-only flag found below can only come from SetFileName.
    track.SetFlags(0);
    track.SetFileName(c.file);
    EXPECT_EQ(track.TypeKey(), c.key) << c.file;
    EXPECT_EQ(track.Format(), c.format) << c.file;
    EXPECT_EQ(track.HasFlag(tfTagReadOnly), c.readOnly) << c.file;
  }
}

TEST(Track, ATrackOutsideAListNeverGetsTagNotSaved) {
  TkvTrack free;
  free.SetTitle("x");
  free.SetRating(3);
  EXPECT_FALSE(free.HasFlag(tfTagNotSaved));

  // Pointing at a list is not being in it.
  TkvTrackList list;
  // The owner pointer alone is not enough: the unsaved mark needs real membership, and the list's
  // count stays 0.
  TkvTrack scratch(&list);
  scratch.SetTitle("y");
  EXPECT_FALSE(scratch.HasFlag(tfTagNotSaved));
  EXPECT_EQ(list.Count(), 0);
}

TEST(Track, RatingsAboveSevenBecomeNone) {
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  t->SetRating(5);
  EXPECT_EQ(t->Rating(), 5);
  t->SetRating(9);
  // A 9 is stored as 0, not cut down to 7, and the change still marks the tag unsaved.
  EXPECT_EQ(t->Rating(), 0);
  EXPECT_TRUE(t->HasFlag(tfTagNotSaved));
}

TEST(Track, TagFieldsOfAnUnsupportedTagAreNotMarkedUnsaved) {
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  // SetFlags replaces the whole set, so the two flags of a new track are gone and only this one is
  // left.
  t->SetFlags(tfTagNotSupported);
  t->SetArtist("x");
  EXPECT_FALSE(t->HasFlag(tfTagNotSaved));
}

TEST(Track, CopiesGetPictureFilesOfTheirOwn) {
  // Picture files are written into this folder, so it has to exist before SetPicture.
  QDir().mkpath(ProgramFolder() + "tmp");
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  TkvTrack source;
  source.SetFileName("/m/a.mp3");
  source.SetBitRate("320");
  source.SetPicture(image);
  ASSERT_TRUE(source.HasFlag(tfTagHasImage));
  const QString sourcePicture = source.PicturePath();
  ASSERT_TRUE(QFile::exists(sourcePicture));
  EXPECT_TRUE(sourcePicture.startsWith(ProgramFolder() + "tmp/kv"));

  TkvTrack copy;
  // Assign writes a second picture file with equal bytes. If both tracks shared one path, clearing
  // the picture of one would delete the other's.
  copy.Assign(source);
  EXPECT_EQ(copy.FileName(), "/m/a.mp3");
  EXPECT_TRUE(copy.BitRate().isEmpty()) << "the bit rate is not copied";
  ASSERT_FALSE(copy.PicturePath().isEmpty());
  EXPECT_NE(copy.PicturePath(), sourcePicture);
  QFile a(sourcePicture), b(copy.PicturePath());
  ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
  EXPECT_EQ(a.readAll(), b.readAll());
  EXPECT_FALSE(copy.GetPicture().isNull());

  const QString copyPicture = copy.PicturePath();
  copy.SetPicture(QImage());
  // A cleared picture leaves a marker instead of an empty path, so "removed" can be told from
  // "never had one".
  EXPECT_EQ(copy.PicturePath(), TkvTrack::PictureClearMarker);
  EXPECT_FALSE(copy.HasFlag(tfTagHasImage));
  EXPECT_FALSE(QFile::exists(copyPicture));
  EXPECT_TRUE(QFile::exists(sourcePicture)) << "the source's picture is untouched";

  // Setting the same path again keeps the file.
  source.SetPicturePath(sourcePicture);
  EXPECT_TRUE(QFile::exists(sourcePicture));
}

TEST(Track, AVanishedPictureFileIsForgottenQuietly) {
  TkvTrackList list;
  Notices notices(list);
  TkvTrack* t = list.AddNew();
  // The path names a file that was never made, and the flag below claims there is an image.
  t->SetPicturePath(kvtest::TempRoot() + "/gone.jpg");
  t->SetFlags(t->Flags() | tfTagHasImage);
  notices.count = 0;
  EXPECT_TRUE(t->GetPicture().isNull());
  EXPECT_TRUE(t->PicturePath().isEmpty());
  // Forgetting the path happens inside a getter, so it must not look like a change to the owner.
  EXPECT_EQ(notices.count, 0);
}

TEST(Track, ResetAndCopyFrom) {
  TkvTrackList list;
  TkvTrack* source = list.AddNew();
  source->SetFileName("/m/a.mp3");
  source->SetRating(4);
  TkvTrack copy;
  copy.CopyFrom(source);
  // CopyFrom takes over the owner pointer as well, although the copy is not in the list.
  EXPECT_EQ(copy.Owner(), &list);
  EXPECT_EQ(copy.Rating(), 4);
  // A null source is ignored and leaves the earlier values in place.
  copy.CopyFrom(nullptr);
  EXPECT_EQ(copy.Rating(), 4);
  copy.Reset();
  // Reset gives flags 0, unlike a newly made track, which starts at 0x000A.
  EXPECT_EQ(copy.Flags(), 0);
  EXPECT_EQ(copy.DriveIndex(), -1);
  EXPECT_TRUE(copy.FileName().isEmpty());
  EXPECT_EQ(copy.Rating(), 0);
}

// --- lists -----------------------------------------------------------------

TkvTrack* AddFile(TkvTrackList& list, const QString& file) {
  // The list creates the track and hands out a plain pointer; callers use it but never delete it.
  TkvTrack* t = list.AddNew();
  t->SetFileName(file);
  return t;
}

TEST(TrackList, TenAddsInsideAnUpdateGiveOneNotice) {
  TkvTrackList list;
  Notices notices(list);
  // Between BeginUpdate and EndUpdate the changes are only collected as bits, so ten adds end as
  // one notice.
  list.BeginUpdate();
  for (int i = 0; i < 10; ++i) list.AddNew();
  EXPECT_EQ(notices.count, 0);
  list.EndUpdate();
  EXPECT_EQ(notices.count, 1);
  EXPECT_EQ(notices.lastBits, TkvTrackList::pcListChanged);
  // Delivering the notice clears the pending bits, but the modified mark stays until it is reset.
  EXPECT_EQ(list.PendingChanges(), 0);
  EXPECT_TRUE(list.Modified());
}

TEST(TrackList, AWorkerHoldingTheLockDefersEveryListsNoticeUntilItLetsGo) {
  TkvTrackList library, queue;
  Notices libraryNotices(library), queueNotices(queue);
  TkvTrack* song = AddFile(library, "/m/a.mp3");
  AddFile(queue, "/m/b.mp3");
  libraryNotices.count = 0;
  queueNotices.count = 0;
  libraryNotices.bits = queueNotices.bits = 0;

  std::atomic<bool> holding{false}, release{false};
  std::thread worker([&] {
    // The lock is static, one for all lists, which is why holding it also holds back the queue's
    // notices.
    TkvTrackList::Lock();
    // Set only once the lock is held, so the second thread cannot start before the worker has it.
    holding = true;
    song->SetTitle("changed by the worker");
    while (!release) std::this_thread::yield();
    TkvTrackList::Unlock();
  });
  while (!holding) std::this_thread::yield();
  // The main thread changes the other list: it waits for the lock, and its
  // notice as well as the worker's are delivered once, when the lock is free.
  std::thread main([&] {
    queue.BeginUpdate();
    AddFile(queue, "/m/c.mp3");
    queue.Get(0)->SetTitle("x");
    queue.EndUpdate();
  });
  // Gives the second thread time to run up against the lock; nothing may be delivered while it is
  // held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(libraryNotices.count, 0);
  EXPECT_EQ(queueNotices.count, 0);
  release = true;
  worker.join();
  main.join();
  EXPECT_EQ(libraryNotices.count, 1);
  // The library saw only a new title, while the queue had both an added track and a new title, so
  // it carries both bits in one notice.
  EXPECT_EQ(libraryNotices.bits, TkvTrackList::pcTrackChanged);
  EXPECT_EQ(queueNotices.count, 1);
  EXPECT_EQ(queueNotices.bits, TkvTrackList::pcTrackChanged | TkvTrackList::pcListChanged);
}

TEST(TrackList, DeferredNoticesCarryAllPendingBits) {
  TkvTrackList list;
  Notices notices(list);
  TkvTrack* t = AddFile(list, "/m/a.mp3");
  notices.count = 0;
  TkvTrackList::Lock();
  t->SetArtist("a");
  // Moving a track onto its own place still sets the list bit, which makes this a short way to get
  // a second kind of change.
  list.Move(0, 0);
  EXPECT_EQ(notices.count, 0);
  TkvTrackList::Unlock();
  EXPECT_EQ(notices.count, 1);
  EXPECT_EQ(notices.lastBits, TkvTrackList::pcTrackChanged | TkvTrackList::pcListChanged);
}

TEST(TrackList, AddCopiesIntoAUniqueListSkipsFilesItHolds) {
  TkvTrackList source;
  AddFile(source, "/music/song.mp3");
  AddFile(source, "/music/other.mp3");
  AddFile(source, "/music/other.mp3");  // a duplicate inside the source too
  AddFile(source, "/music/OTHER.mp3");  // another file on Linux
  TkvTrackList library;
  // Uniqueness is a property of the receiving list and has to be set before the copies arrive.
  library.Unique = true;
  AddFile(library, "/music/song.mp3");
  library.AddCopies(source);
  // Of the four source tracks, song.mp3 is already held and the second other.mp3 repeats the
  // first, so two are added to the one that was there.
  ASSERT_EQ(library.Count(), 3);
  EXPECT_EQ(library.Get(1)->FileName(), "/music/other.mp3");
  EXPECT_EQ(library.Get(2)->FileName(), "/music/OTHER.mp3");
  EXPECT_EQ(library.Get(1)->Owner(), &library);

  TkvTrackList queue;
  queue.AddCopies(source);
  EXPECT_EQ(queue.Count(), 4) << "lists that are not unique take every copy";
}

TEST(TrackList, MoveClampsAndLeavesModifiedAlone) {
  TkvTrackList list;
  for (const char* f : {"/a.mp3", "/b.mp3", "/c.mp3"}) AddFile(list, f);
  // The adds marked the list modified, so it is cleared to see that Move does not set it again.
  list.SetModified(false);
  // A target past the end is cut to the last index: a, b, c becomes b, c, a.
  list.Move(0, 1000);
  EXPECT_EQ(list.Get(2)->FileName(), "/a.mp3");
  EXPECT_EQ(list.Get(0)->FileName(), "/b.mp3");
  EXPECT_FALSE(list.Modified());
  // A source index that does not exist is ignored, unlike a target, which is clamped.
  list.Move(7, 0);  // nothing there
  EXPECT_EQ(list.Count(), 3);
}

TEST(TrackList, RemovingTracksKeepsOrderPoolsAndNotifiesOnce) {
  TkvTrackList list;
  Notices notices(list);
  std::vector<TkvTrack*> tracks;
  for (int i = 0; i < 6; ++i) tracks.push_back(AddFile(list, QString("/%1.mp3").arg(i)));
  tracks[3]->SetRating(rtGood);
  // The pools hold plain pointers to tracks: six in the random pool and one, track 3, in the rated
  // pool.
  list.RebuildRandomPools(TkvRatingTypes{rtGood});
  ASSERT_EQ(list.RandomPool().size(), 6u);
  ASSERT_EQ(list.RatedPool().size(), 1u);
  notices.count = 0;

  std::vector<TkvTrack*> doomed{tracks[1], tracks[3], tracks[5]};
  list.RemoveTracks(doomed);
  // The caller's vector is emptied, so no pointer to a removed track is left in it.
  EXPECT_TRUE(doomed.empty());
  EXPECT_EQ(notices.count, 1);
  ASSERT_EQ(list.Count(), 3);
  // Tracks 0, 2 and 4 remain in order, so index 1 is now /2.mp3; track 3 has also left the rated
  // pool.
  EXPECT_EQ(list.Get(1)->FileName(), "/2.mp3");
  EXPECT_EQ(list.RandomPool().size(), 3u);
  EXPECT_TRUE(list.RatedPool().empty());

  // Remove returns the index the track had, or -1 for a track that is not in the list; Delete
  // ignores an index out of range.
  EXPECT_EQ(list.Remove(list.Get(0)), 0);
  TkvTrack stranger;
  EXPECT_EQ(list.Remove(&stranger), -1);
  list.Delete(99);
  EXPECT_EQ(list.Count(), 2);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.RandomPool().empty());
}

TEST(TrackList, FindByFileComparesNamesExactly) {
  TkvTrackList list;
  TkvTrack* upper = AddFile(list, "/Music/Émile.mp3");
  EXPECT_EQ(list.FindByFile("/Music/Émile.mp3"), upper);
  EXPECT_EQ(list.FindByFile("/music/Émile.MP3"), nullptr) << "names differing by case are two files";
  EXPECT_EQ(list.FindByFile("/music/other.mp3"), nullptr);
  // Both spellings now exist side by side, and each lookup has to find its own.
  TkvTrack* lower = AddFile(list, "/music/émile.mp3");
  EXPECT_EQ(list.FindByFile("/music/émile.mp3"), lower);
  EXPECT_EQ(list.FindByFile("/Music/Émile.mp3"), upper);
}

TEST(TrackList, FindByFileFollowsEveryAddRemoveAndRename) {
  TkvTrackList list;
  TkvTrack* a = AddFile(list, "/a.mp3");
  TkvTrack* b = AddFile(list, "/b.mp3");
  // A rename has to move the track's entry in the name lookup; the old name must stop finding it.
  a->SetFileName("/renamed.mp3");
  EXPECT_EQ(list.FindByFile("/a.mp3"), nullptr);
  EXPECT_EQ(list.FindByFile("/renamed.mp3"), a);
  TkvTrack source;
  source.SetFileName("/copied.mp3");
  // Assign changes the name without a call to SetFileName here, so the lookup has to follow this
  // way too.
  b->Assign(source);
  EXPECT_EQ(list.FindByFile("/b.mp3"), nullptr);
  EXPECT_EQ(list.FindByFile("/copied.mp3"), b);
  list.Remove(a);
  EXPECT_EQ(list.FindByFile("/renamed.mp3"), nullptr);
  std::vector<TkvTrack*> doomed{b};
  list.RemoveTracks(doomed);
  EXPECT_EQ(list.FindByFile("/copied.mp3"), nullptr);
  // The same file twice (a queue): the first in list order.
  TkvTrack* first = AddFile(list, "/twice.mp3");
  AddFile(list, "/twice.mp3");
  // The move is clamped to index 1, so the second entry comes first, and the lookup must follow
  // list order, not the order of adding.
  list.Move(0, 5);
  EXPECT_NE(list.FindByFile("/twice.mp3"), first);
  EXPECT_EQ(list.FindByFile("/twice.mp3"), list.Get(0));
  // A list read from a file is found by name at once.
  QByteArray bytes;
  list.WriteTo(bytes);
  TkvTrackList read;
  // Loading fills the list by another way than AddNew and SetFileName, so name lookup needs its
  // own check here.
  read.ReadFromBytes(bytes);
  EXPECT_EQ(read.FindByFile("/twice.mp3"), read.Get(0));
  read.Clear();
  EXPECT_EQ(read.FindByFile("/twice.mp3"), nullptr);
}

TEST(TrackList, PoolsSkipMissingFilesAndFollowTheView) {
  TkvTrackList list;
  // Track i gets rating i, so the pool contents below can be read as ratings too.
  for (int i = 0; i < 4; ++i) AddFile(list, QString("/%1.mp3").arg(i))->SetRating(i);
  // Track 2 is marked missing and must drop out of both pools.
  list.Get(2)->SetFlags(list.Get(2)->Flags() | tfFileNotFound);
  list.RebuildRandomPools(TkvRatingTypes{rtOutstanding, rtGood});
  EXPECT_EQ(list.RandomPool(), (std::vector<TkvTrack*>{list.Get(0), list.Get(1), list.Get(3)}));
  EXPECT_EQ(list.RatedPool(), (std::vector<TkvTrack*>{list.Get(1), list.Get(3)}));

  // A view shows rows in its own order, with a group row among them.
  struct Rows : IkvListRows {
    std::vector<TkvTrack*> rows;
    int RowCount() const override { return int(rows.size()); }
    TkvTrack* RowTrack(int r) const override { return rows[size_t(r)]; }
  } view;
  // The null row stands for a group row; the pool skips it and takes the tracks in the view's
  // order, 3 before 0.
  view.rows = {list.Get(3), nullptr, list.Get(0)};
  list.View = &view;
  list.RemoveOnPlay = true;
  list.RebuildRandomPools(TkvRatingTypes{rtGood});
  EXPECT_EQ(list.RandomPool(), (std::vector<TkvTrack*>{list.Get(3), list.Get(0)}));
  EXPECT_TRUE(list.RatedPool().empty()) << "a remove-on-play list has no rated pool";
  // The view is destroyed before the list, as it was declared later, so the list must let go of it
  // first.
  list.View = nullptr;
}

TEST(TrackList, UnsavedTagsCountOnlyWhereTheyCanBeSaved) {
  TkvTrackList list;
  TkvTrack* t = AddFile(list, "/a.mp3");
  t->SetFlags(0);
  EXPECT_FALSE(list.HasUnsavedTags());
  t->SetArtist("x");
  EXPECT_TRUE(list.HasUnsavedTags());
  for (quint16 blocker : {tfFileNotFound, tfTagNotSupported, tfTagReadOnly}) {
    // Each blocker is set together with the unsaved flag, so the flag alone no longer counts.
    t->SetFlags(tfTagNotSaved | blocker);
    EXPECT_FALSE(list.HasUnsavedTags()) << blocker;
  }
}

}  // namespace
