#include "core/Services_kv.h"

#include "audio/Engine_kv.h"
#include "audio/IntroScan_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppMaintainer_kv.h"
#include "core/AppSettings_kv.h"
#include "library/PublicDM.h"
#include "organizer/Organizer_kv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"

void StartServices(const TkvServiceOptions& options) {
  InstallTagHooks();
  if (options.ReadOnlySettings) TagSettings().DisableSaving();
  if (options.Level == TkvServiceLevel::slTags) return;

  // The services that follow every channel come first, so that they hear the
  // engine's first one.
  TkvIntroScan& introScan = IntroScan();
  if (options.ReadOnlySettings) introScan.DisableSaving();
  if (options.Level == TkvServiceLevel::slProgram) {
    // Read before anything shows a title; saved again when the program ends.
    LoadWordLists();
    AppMaintainer();
    // Part of the library maintenance; its runs start on its timer or from
    // the organizer's dialog.
    TkvOrganizer& organizer = Organizer();
    if (options.ReadOnlySettings) organizer.DisableSaving();
  }
  // The named lists (and with them the log) come to life here.
  TkvPublicDataModule& data = PublicData();
  data.PlayRequested = [](TkvTrack& track) { Player().PlayTrack(track); };
  TkvEngine& engine = Engine();
  TkvPlayer& player = Player();
  TkvNewFileProvider& provider = NewFileProvider();
  if (options.Level == TkvServiceLevel::slProgram) {
    // Made here, on the main thread; the organizer's worker only reads it.
    TkvPlayingTrack& playing = PlayingTrack();
    Organizer().PlayingFileName = [&playing] { return playing.FileName(); };
  }
  if (options.ReadOnlySettings) {
    // The lists read the application settings as they start.
    AppSettings().DisableSaving();
    engine.DisableSaving();
    player.DisableSaving();
    provider.DisableSaving();
  }
}
