/*
 * Picks tracks from the named lists and copies each pick into one scratch track, which NextTrack
 * and TrackFromFile return by reference, so a later call overwrites an earlier result. Random
 * picks draw from pools that the lists hold and take out what they draw; setting changes and list
 * or grid messages have those pools rebuilt. Picks in order walk the rows of the list's view, so
 * filtering and sorting there decide what comes next. NextTrack tries one source after another and
 * ends with an empty scratch track when none gives anything.
 */
#include "audio/NewFileProvider_kv.h"

#include <QMutexLocker>
#include <QRandomGenerator>

#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"

namespace {

// Rows as the list's view shows them; every track when it has no view.
int RowCount(const TkvTrackList& list) { return list.View ? list.View->RowCount() : list.Count(); }
TkvTrack* RowTrack(const TkvTrackList& list, int row) {
  return list.View ? list.View->RowTrack(row) : list.Get(row);
}
// Compares pointers, not file names; -1 means the track has no row, for example because the view
// filters it out.
int RowOf(const TkvTrackList& list, const TkvTrack* track) {
  const int rows = RowCount(list);
  for (int r = 0; r < rows; ++r)
    if (RowTrack(list, r) == track) return r;
  return -1;
}

// Counts shown rows, so a list whose tracks are all filtered out is passed over like an empty one.
bool Usable(const TkvTrackList* list) { return list && RowCount(*list) > 0; }

// Gives 0 to size - 1 (0, 1 or 2 for a size of 3); callers check first that the pool is not empty.
std::size_t Draw(std::size_t size) { return std::size_t(QRandomGenerator::global()->bounded(quint64(size))); }

}  // namespace

TkvNewFileProvider::TkvNewFileProvider() : m_scratch(std::make_unique<TkvTrack>()) {
  SetSettingsName(QStringLiteral("NewFileProvider"));
  SetPersistent(true);
  m_dbRandomRatings.Include(rtOutstanding).Include(rtVeryGood).Include(rtGood).Include(rtNormal);
  SetHandler(PM_LISTCHANGED, &TkvNewFileProvider::OnListChanged);
  SetHandler(PM_GRIDGROUPED, &TkvNewFileProvider::OnGridChanged);
  SetHandler(PM_GRIDFILTERED, &TkvNewFileProvider::OnGridChanged);
}

TkvNewFileProvider::~TkvNewFileProvider() = default;

// An equal value returns before Changed, which spares a needless rebuild of the pools.
void TkvNewFileProvider::SetRandomPlay(bool value) {
  if (value == m_randomPlay) return;
  m_randomPlay = value;
  Changed();
}

void TkvNewFileProvider::SetDBRandomRatings(const TkvRatingTypes& value) {
  if (value == m_dbRandomRatings) return;
  m_dbRandomRatings = value;
  Changed();
}

void TkvNewFileProvider::SetQueueRandom(bool value) {
  if (value == m_queueRandom) return;
  m_queueRandom = value;
  Changed();
}

// The two repeat modes exclude each other: turning one on clears the other, turning one off leaves
// the other as it is.
void TkvNewFileProvider::SetRepeatSong(bool value) {
  m_repeatSong = value;
  if (value) m_repeatAll = false;
}

void TkvNewFileProvider::SetRepeatAll(bool value) {
  m_repeatAll = value;
  if (value) m_repeatSong = false;
}

void TkvNewFileProvider::ApplyChanges() {
  TkvPublicDataModule& data = PublicData();
  // Picks in order do not use the pools, so they are rebuilt just for the random modes in use.
  // Ratings matter for the library alone, since PickRated is called for no other list.
  if (m_randomPlay) {
    if (TkvTrackList* list = data.GetList(QStringLiteral("Database"))) list->RebuildRandomPools(m_dbRandomRatings);
    for (const char* name : {"CD", "Radio"})
      if (TkvTrackList* list = data.GetList(QLatin1String(name))) list->RebuildRandomPools({});
  }
  if (m_queueRandom)
    if (TkvTrackList* list = data.GetList(QStringLiteral("Queue"))) list->RebuildRandomPools({});
  PostToAll(PM_PROVIDERCHANGED, 0, 0);
}

void TkvNewFileProvider::OnListChanged(TkvMessage& message) {
  auto* list = FromParam<TkvTrackList>(message.WParam);
  if (!list || !(message.LParam & 0x2)) return;
  // NextTrack does not pick from the history, so its pools are not needed.
  if (list == PublicData().GetList(QStringLiteral("History"))) return;
  list->RebuildRandomPools(m_dbRandomRatings);
}

void TkvNewFileProvider::OnGridChanged(TkvMessage& message) {
  // The view in wParam counts only while a named list shows it; a posted
  // pointer may outlive its view.
  if (!message.WParam) return;
  TkvPublicDataModule& data = PublicData();
  for (int i = 0; i < TkvPublicDataModule::ListCount; ++i) {
    TkvTrackList* list = data.ListAt(i);
    auto* view = list ? dynamic_cast<IkvDataView*>(list->View) : nullptr;
    // wParam is compared as an address and not dereferenced. The cast above matters because
    // pointers to different bases of one object can differ.
    if (view && ToParam(view) == message.WParam) {
      list->RebuildRandomPools(m_dbRandomRatings);
      return;
    }
  }
}

// Copies the track, so the pick outlives its removal from the list; call it before Remove.
void TkvNewFileProvider::Take(const TkvTrack* track) { m_scratch->CopyFrom(track); }

TkvTrack& TkvNewFileProvider::TrackFromFile(const QString& fileName) {
  m_scratch->Reset();
  m_scratch->SetFileName(fileName);
  m_scratch->UpdateTypeKey();
  // Without the hook the track carries little more than its file name and type key.
  if (TagHooks().ReadTrackTags) TagHooks().ReadTrackTags(nullptr, *m_scratch);
  return *m_scratch;
}

// Returns true once the scratch track holds a pick. The list lock covers the whole search, because
// pool positions and row numbers must not shift between lookup and removal.
bool TkvNewFileProvider::PickFromList(TkvTrackList* list, bool userAsked) {
  TkvListLocker lock;
  const bool random = list->RemoveOnPlay ? m_queueRandom : m_randomPlay;
  if (random) {
    // An emptied pool is refilled for Repeat All or a user request; otherwise automatic play ends
    // here once the pool is used up.
    if (list->RandomPool().empty() && (m_repeatAll || userAsked)) list->RebuildRandomPools({});
    while (!list->RandomPool().empty()) {
      const std::size_t at = Draw(list->RandomPool().size());
      TkvTrack* track = list->RandomPool()[at];
      const bool found = !track->HasFlag(tfFileNotFound);
      if (found) Take(track);
      // Each turn has to shrink the pool, missing files included, or the loop would not end.
      if (list->RemoveOnPlay) list->Remove(track);
      else list->TakeFromRandomPool(at);
      if (found) return true;
    }
    return false;
  }
  // In order: after the playing track's row, or from the top.
  int row = 0;
  // Lists that drop played tracks start at the top. In others, a track playing in row 4 makes the
  // search start at row 5.
  if (!list->RemoveOnPlay) {
    TkvTrack* playing = list->FindByFile(PlayingTrack().FileName());
    const int at = playing ? RowOf(*list, playing) : -1;
    if (at >= 0) row = at + 1;
  }
  // Fixed before the loop, as removals change RowCount. With 3 rows, row 1 playing and a user
  // request, the rows visited are 2, 0 and 1, so the playing track comes last.
  const int visits = RowCount(*list);
  for (int i = 0; i < visits; ++i) {
    if (row >= RowCount(*list)) {
      if (!(m_repeatAll || userAsked) || RowCount(*list) == 0) return false;
      row = 0;
    }
    TkvTrack* track = RowTrack(*list, row);
    // A radio entry is taken even when it is flagged tfFileNotFound.
    const bool take = track && (!track->HasFlag(tfFileNotFound) || track->Format() == QLatin1String("RADIO"));
    if (take) Take(track);
    // Removing a track brings the next one to the same row, so row steps on just in lists that
    // keep their tracks.
    if (list->RemoveOnPlay) {
      if (track) list->Remove(track);
    } else {
      ++row;
    }
    if (take) return true;
  }
  return false;
}

bool TkvNewFileProvider::PickRated(TkvTrackList* list, bool userAsked) {
  if (m_dbRandomRatings.IsEmpty() && userAsked) {
    ShowWarning(QStringLiteral(
        "Unable to select a track to play\r\n\r\nYou've selected rated random mode but you didn't select any "
        "ratings\r\nGoto menu 'View->Player Settings' to select one or more ratings or to switch back to normal "
        "random mode"));
    return false;
  }
  TkvListLocker lock;
  // Unlike PickFromList, this refills an empty pool without asking for Repeat All or a user
  // request, so rated play goes on round after round.
  if (list->RatedPool().empty()) list->RebuildRandomPools(m_dbRandomRatings);
  while (!list->RatedPool().empty()) {
    const std::size_t at = Draw(list->RatedPool().size());
    TkvTrack* track = list->RatedPool()[at];
    // Taken out before the flag is tested, so a missing file is not drawn again from this pool.
    list->TakeFromRatedPool(at);
    if (!track->HasFlag(tfFileNotFound)) {
      Take(track);
      return true;
    }
  }
  if (userAsked)
    ShowWarning(QStringLiteral(
        "Unable to select a track to play\r\n\r\nThere are no items that match your current random "
        "selection\r\nE.G. You selected to play only 'outstanding' files while you don't have any file rated as "
        "such"));
  return false;
}

TkvTrack& TkvNewFileProvider::NextTrack(bool userAsked) {
  // Cleared first, so that a search without a result leaves the empty file name callers are told
  // to expect.
  m_scratch->Reset();
  TkvPlayingTrack& playing = PlayingTrack();
  TkvTrackList* owner = nullptr;
  bool somethingPlays = false;
  {
    // One lock around both reads makes the owner and the file name belong to the same track;
    // Track() locks again inside, which the recursive mutex allows.
    QMutexLocker lock(&playing.Lock());
    owner = playing.Track().Owner();
    somethingPlays = !playing.Track().FileName().isEmpty();
    // Repeat Song holds for automatic changes; a user request moves on.
    if (m_repeatSong && !userAsked && somethingPlays) {
      m_scratch->CopyFrom(&playing.Track());
      return *m_scratch;
    }
  }
  TkvPublicDataModule& data = PublicData();
  TkvTrackList* queue = data.GetList(QStringLiteral("Queue"));
  if (Usable(queue) && PickFromList(queue, userAsked)) return *m_scratch;
  TkvTrackList* cd = data.GetList(QStringLiteral("CD"));
  // The CD goes on when the playing track came from it, or starts when the user asks with its view
  // in front. If it has nothing left, the search falls through to the later lists.
  if (Usable(cd) && (owner == cd || (userAsked && ActiveView == 1)) && PickFromList(cd, userAsked)) return *m_scratch;
  TkvTrackList* radio = data.GetList(QStringLiteral("Radio"));
  if (Usable(radio) && (owner == radio || (userAsked && ActiveView == 2)) && PickFromList(radio, userAsked))
    return *m_scratch;
  TkvTrackList* db = data.GetList(QStringLiteral("Database"));
  // The library also steps in after the other lists when DBPlay is on, or when nothing plays, even
  // with DBPlay off.
  if (Usable(db) && (owner == db || (userAsked && ActiveView == 0) || m_dbPlay || !somethingPlays)) {
    if (m_randomPlay && m_dbRandomMode == rmRated) PickRated(db, userAsked);
    else PickFromList(db, userAsked);
  }
  return *m_scratch;
}

TkvNewFileProvider& NewFileProvider() { return SingletonOf<TkvNewFileProvider>(); }
