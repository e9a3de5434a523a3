// The services of playback as the window tests start them. Header only: the
// tests that include it link the engine; others share PlaybackFiles without it.
#pragma once

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "core/Services_kv.h"

namespace kvtest {

// Playback services with a short buffer, the library played in order.
inline void StartPlaybackServices() {
  TkvServiceOptions options;
  options.Level = TkvServiceLevel::slPlayback;
  StartServices(options);
  Engine().SetBufferLength(200);
  NewFileProvider().SetRandomPlay(false);
  NewFileProvider().SetDBPlay(true);
}

}  // namespace kvtest
