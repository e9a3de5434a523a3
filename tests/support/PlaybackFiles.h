// Tones kept for a test process and the library list filled with them, as
// the playback tests use them.
#pragma once

#include <QString>

#include <vector>

class TkvTrack;

namespace kvtest {

// A sine tone below the test's "media" folder, made once per name.
QString MediaTone(const QString& name, double hz, double seconds);

// The amplitude of one tone in consecutive windows of `window` seconds of
// the left channel of a 44.1 kHz stereo recording (interleaved).
std::vector<double> ToneLevel(const std::vector<float>& stereo, double hz, double window);

// Adds the files to the library list, in order, each with its type key.
std::vector<TkvTrack*> AddToLibrary(const std::vector<QString>& files);

}  // namespace kvtest
