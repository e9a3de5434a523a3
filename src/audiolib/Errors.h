// Error codes of the audio layer. The numbers are those the stream engines
// report to the user, so they never change meaning.
#pragma once

namespace kva {

enum Error : int {
  ErrOk = 0,
  ErrMemory = 1,
  ErrFileOpen = 2,
  ErrDriver = 3,
  ErrBufferLost = 4,
  ErrHandle = 5,
  ErrFormat = 6,
  ErrPosition = 7,
  ErrInit = 8,
  ErrStart = 9,
  ErrNoCD = 12,
  ErrCDTrack = 13,
  ErrAlready = 14,
  ErrNotPaused = 16,
  ErrNotAudio = 17,
  ErrNoChannel = 18,
  ErrIllegalType = 19,
  ErrIllegalParam = 20,
  ErrNo3D = 21,
  ErrNoEAX = 22,
  ErrDevice = 23,
  ErrNotPlaying = 24,
  ErrFrequency = 25,
  ErrNotFile = 27,
  ErrNoHardware = 29,
  ErrEmpty = 31,
  ErrNoNet = 32,
  ErrCreate = 33,
  ErrNoFX = 34,
  ErrPlaying = 35,
  ErrNotAvailable = 37,
  ErrDecode = 38,
  ErrDirectX = 39,
  ErrTimeout = 40,
  ErrFileFormat = 41,
  ErrSpeaker = 42,
  ErrNotDecoding = 100,
  ErrOnlyStereo = 101,
  ErrBpmInUse = 102,
  ErrWmaProtected = 1000,
  ErrWmaMissing = 1001,
  ErrAccessDenied = 1002,
  ErrWmaIndividual = 1004,
  ErrUnknown = -1,
};

// The text of a code; "Unknown Bass Error Code returned" for any other.
const char* ErrorText(int code);

// The last error of the calling thread, set by every call of the layer.
int LastError();
void SetLastError(int code);

}  // namespace kva
