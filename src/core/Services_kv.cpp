#include "core/Services_kv.h"

#include "audio/CrossFader_kv.h"
#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/FX_kv.h"
#include "audio/IntroScan_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppMaintainer_kv.h"
#include "core/AppSettings_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/FileLookout_kv.h"
#include "library/PublicDM.h"
#include "organizer/Organizer_kv.h"
#include "tags/Tags_kv.h"

void StartServices(const TkvServiceOptions& options) {
  InstallTagHooks();
  if (options.ReadOnlySettings) TagSettings().DisableSaving();
  if (options.Level == TkvServiceLevel::slTags) return;

  // The services that follow every channel come first, so that they hear of
  // the engine's first one.
  TkvCrossFader& crossFader = CrossFader();
  TkvIntroScan& introScan = IntroScan();
  if (options.Level == TkvServiceLevel::slProgram) AppMaintainer();
  // The named lists (and with them the log) come to life here.
  TkvPublicDataModule& data = PublicData();
  data.PlayRequested = [](TkvTrack& track) { Player().PlayTrack(track); };
  if (options.Level == TkvServiceLevel::slProgram) {
    // The list files and word lists load in the background; until a list is
    // loaded it is never saved over its file. Word lists are saved again when
    // the program ends.
    TkvDBMaintainer& maintainer = DBMaintainer();
    maintainer.LoadLists();
    // Part of the library maintenance: one job at a time, its runs start on
    // its timer or from its dialog. Made after the maintainer, so it goes
    // first at the end.
    TkvOrganizer& organizer = Organizer();
    organizer.TryBeginJob = [&maintainer] { return maintainer.BeginOutsideJob(); };
    organizer.EndJob = [&maintainer] { maintainer.EndOutsideJob(); };
    organizer.StopJobs = [&maintainer] { maintainer.StopJobs(); };
    // The search holds the maintainer's Busy flag, so its jobs wait for it.
    TkvFileLookout& lookout = FileLookout();
    lookout.TryBeginJob = [&maintainer] { return maintainer.BeginOutsideJob(); };
    lookout.EndJob = [&maintainer] { maintainer.EndOutsideJob(); };
    lookout.StopJobs = [&maintainer] { maintainer.StopJobs(); };
  }
  // The chains hear of every channel the engine makes, so they come first.
  TkvDSPItems& dsp = DSPItems();
  TkvFXItems& fx = FXItems();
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
    crossFader.DisableSaving();
    introScan.DisableSaving();
    engine.DisableSaving();
    player.DisableSaving();
    provider.DisableSaving();
    for (int i = 0; i < dsp.StageCount(); ++i) dsp.Stage(i)->DisableSaving();
    fx.EffectOf<TkvCompressor>()->DisableSaving();
    fx.EffectOf<TkvEqualizer>()->DisableSaving();
  }
}
