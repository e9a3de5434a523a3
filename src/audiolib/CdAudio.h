// Audio CD drives through libcdio: the drive list, the table of contents,
// the CDDB disc id. A CUE/BIN image stands for a drive wherever a device
// path is accepted. The drive list is the devices libcdio finds, or, when
// KIVO_CD_DEVICES is set, the paths it lists (separated by ':').
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kva {

std::vector<std::string> CdDrives();
// Replaces the drive list (tests, and the environment variable above).
void SetCdDrives(std::vector<std::string> paths);

std::string CdDriveDescription(int drive);  // vendor and model, or the image path
bool CdIsReady(int drive);                   // a disc with a readable table of contents
bool CdDoorIsOpen(int drive);
int CdTrackCount(int drive);                 // -1 with LastError set
// Decoded length of a track (0-based) in bytes of float stereo frames at 44100 Hz;
// -1 with LastError set (ErrCDTrack for a data track or a bad number).
std::int64_t CdTrackLength(int drive, int track);
// The CDDB query string: "discid ntracks offset1 ... offsetN seconds", the
// disc id as 8 lower-case hex digits, offsets in frames of 1/75 s counted
// from the start of the disc (with the 150-frame lead-in), seconds the
// length of the disc. Empty with LastError set on failure.
std::string CdCddbQuery(int drive);

}  // namespace kva
