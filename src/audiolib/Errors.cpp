/*
 * Keeps a last error code for each thread and turns codes into fixed English messages. The setter
 * overwrites the calling thread's code, the getter reads it back, and the text lookup works on
 * whatever code it is passed without touching the stored one.
 */
#include "Errors.h"

namespace kva {

// The result points to a string literal, so it is never null, stays valid for the whole run and
// must not be freed or written to. Two codes with the same value would stop the switch from
// compiling.
const char* ErrorText(int code) {
  switch (code) {
    case ErrOk: return "All is OK";
    case ErrMemory: return "Memory error";
    case ErrFileOpen: return "Can't open the file";
    case ErrDriver: return "Can't find a free sound driver";
    case ErrBufferLost: return "The sample buffer was lost - please report this!";
    case ErrHandle: return "Invalid handle";
    case ErrFormat: return "Unsupported sample format";
    case ErrPosition: return "Invalid playback position";
    case ErrInit: return "BASS_Init has not been successfully called";
    case ErrStart: return "BASS_Start has not been successfully called";
    case ErrNoCD: return "No CD in drive";
    case ErrCDTrack: return "Invalid track number";
    case ErrAlready: return "Already initialized";
    case ErrNotPaused: return "Not paused";
    case ErrNotAudio: return "Not an audio track";
    case ErrNoChannel: return "Can't get a free channel";
    case ErrIllegalType: return "An illegal type was specified";
    case ErrIllegalParam: return "An illegal parameter was specified";
    case ErrNo3D: return "No 3D support";
    case ErrNoEAX: return "No EAX support";
    case ErrDevice: return "Illegal device number";
    case ErrNotPlaying: return "Not playing";
    case ErrFrequency: return "Illegal sample rate";
    case ErrNotFile: return "The stream is not a file stream (WAV/MP3/MP2/MP1/OGG)";
    case ErrNoHardware: return "No hardware voices available";
    case ErrEmpty: return "The MOD music has no sequence data";
    case ErrNoNet: return "No internet connection could be opened";
    case ErrCreate: return "Couldn't create the file";
    case ErrNoFX: return "Effects are not enabled";
    case ErrPlaying: return "The channel is playing";
    case ErrNotAvailable: return "Requested data is not available";
    case ErrDecode: return "The channel is a \"decoding channel\"";
    case ErrDirectX: return "A sufficient DirectX version is not installed";
    case ErrTimeout: return "Connection timed out";
    case ErrFileFormat: return "Unsupported file format";
    case ErrSpeaker: return "Unavailable speaker";
    case ErrNotDecoding: return "Not a decoding channel";
    case ErrOnlyStereo: return "Only for stereo";
    case ErrBpmInUse: return "BPM detection is in use";
    case ErrWmaProtected: return "The WMA file is protected";
    case ErrWmaMissing: return "Windows Media (9 or above) is not installed";
    case ErrAccessDenied: return "Access denied (user/pass is invalid)";
    case ErrWmaIndividual: return "This WMA needs individualization";
    case ErrUnknown: return "Error not specified by StreamEngine";
    // Any int without a case lands here, so a caller can print the result unchecked. ErrUnknown
    // has its own text above, which keeps a reported unknown error distinct from an unlisted
    // number.
    default: return "Unknown Bass Error Code returned";
  }
}

namespace {
// Every thread starts at ErrOk and sees only its own failures, so no lock is needed, but a code
// set on a worker thread can't be read from another.
thread_local int t_lastError = ErrOk;
}

// Reading does not clear the code; it stays until the same thread stores another.
int LastError() { return t_lastError; }
// Stores any value unchecked, and passing ErrOk is what clears an earlier failure. The Win32
// function of the same name keeps a separate value.
void SetLastError(int code) { t_lastError = code; }

}  // namespace kva
