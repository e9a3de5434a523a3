// Audio CD through libcdio, tracks read by the paranoia reader.
#include "CdAudio.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <cdio/cdio.h>
#include <cdio/mmc.h>
#include <cdio/paranoia/cdda.h>
#include <cdio/paranoia/paranoia.h>

#include "Errors.h"
#include "Source.h"

namespace kva {

namespace {

// Turns audio CD tracks into float stereo sources and answers questions about the disc. A query
// maps the drive index to a path through the mutex-guarded list, opens its own libcdio handle,
// checks the table of contents where it needs one, and closes the handle on return. OpenCdTrack
// follows the same path but hands its handle to a CdTrackSource, which keeps it for life and reads
// the track sector by sector.
constexpr int kFramesPerSector = CDIO_CD_FRAMESIZE_RAW / 4;  // 588 stereo 16-bit frames

struct CdioCloser {
  void operator()(CdIo_t* p) const { cdio_destroy(p); }
};
struct DriveCloser {
  // The drive borrows the CdIo handle, which its own owner destroys.
  void operator()(cdrom_drive_t* d) const { cdio_cddap_close_no_free_cdio(d); }
};
struct ParanoiaFreer {
  void operator()(cdrom_paranoia_t* p) const { cdio_paranoia_free(p); }
};
using CdioPtr = std::unique_ptr<CdIo_t, CdioCloser>;
using DrivePtr = std::unique_ptr<cdrom_drive_t, DriveCloser>;
using ParanoiaPtr = std::unique_ptr<cdrom_paranoia_t, ParanoiaFreer>;

// The drive list is the one piece of shared state: set once from libcdio or
// the environment, or replaced by SetCdDrives.
std::mutex g_drivesMutex;
// No value means not looked up yet. An empty list is a real answer and does not start another
// detection.
std::optional<std::vector<std::string>> g_drives;

// Called with g_drivesMutex held. A non-empty variable replaces the device search altogether, even
// when it yields no path, as ":" does.
std::vector<std::string> DetectDrives() {
  std::vector<std::string> list;
  if (const char* env = std::getenv("KIVO_CD_DEVICES"); env && *env) {
    std::string all(env);
    std::size_t start = 0;
    // Empty pieces are dropped: "a::b" gives a and b, and a trailing colon adds nothing.
    while (start <= all.size()) {
      std::size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) list.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return list;
  }
  if (char** devices = cdio_get_devices(DRIVER_DEVICE)) {
    for (char** d = devices; *d; ++d) list.emplace_back(*d);
    cdio_free_device_list(devices);
  }
  return list;
}

bool IsCuePath(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  // tolower is undefined for negative values, which a plain char of a non-ASCII path can hold.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cue";
}

bool DrivePath(int drive, std::string& path) {
  // Works on a copy, so the lock is not held while a drive is opened, which can be slow.
  const std::vector<std::string> drives = CdDrives();
  if (drive < 0 || drive >= int(drives.size())) {
    SetLastError(ErrDevice);
    return false;
  }
  path = drives[std::size_t(drive)];
  return true;
}

// A fresh handle per call and per source: libcdio handles are not shared between threads.
CdioPtr OpenDrive(int drive) {
  std::string path;
  if (!DrivePath(drive, path)) return nullptr;
  CdioPtr p(cdio_open(path.c_str(), IsCuePath(path) ? DRIVER_BINCUE : DRIVER_UNKNOWN));
  if (!p) SetLastError(ErrNoCD);
  return p;
}

// The handle of a drive holding a disc with a table of contents.
CdioPtr OpenDisc(int drive) {
  CdioPtr p = OpenDrive(drive);
  if (!p) return nullptr;
  // A drive can open without a disc in it, so the track count decides.
  const track_t n = cdio_get_num_tracks(p.get());
  if (n == CDIO_INVALID_TRACK || n == 0) {
    SetLastError(ErrNoCD);
    return nullptr;
  }
  return p;
}

// The libcdio track number of a 0-based track, or 0 (ErrCDTrack).
track_t TrackNumber(CdIo_t* p, int track) {
  const int n = cdio_get_num_tracks(p);
  if (track < 0 || track >= n) {
    SetLastError(ErrCDTrack);
    return 0;
  }
  // A disc need not start at track 1: on one that starts at 3, index 0 becomes track 3. Real
  // tracks count from 1, which leaves 0 free to mean failure.
  return track_t(cdio_get_first_track_num(p) + track);
}

class CdTrackSource final : public Source {
 public:
  CdTrackSource(CdioPtr cdio, lsn_t first, lsn_t last) : cdio_(std::move(cdio)), first_(first), last_(last) {
    // Paranoia corrects jitter and retries on real drives; without it the
    // sectors are read directly (images, or drives it does not know).
    drive_.reset(cdio_cddap_identify_cdio(cdio_.get(), CDDA_MESSAGE_FORGETIT, nullptr));
    if (drive_ && cdio_cddap_open(drive_.get()) == 0) {
      paranoia_.reset(cdio_paranoia_init(drive_.get()));
      // The full mode contains the never-skip bit, so the XOR clears it: paranoia may give up on a
      // bad spot instead of retrying without end.
      if (paranoia_) cdio_paranoia_modeset(paranoia_.get(), PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP);
    }
    if (!paranoia_) drive_.reset();
  }
  int SampleRate() const override { return 44100; }
  // Both ends are inclusive, hence the + 1: sectors 0 to 74 are 75 * 588 = 44100 frames, one
  // second.
  std::int64_t LengthFrames() const override { return std::int64_t(last_ - first_ + 1) * kFramesPerSector; }
  // Four bytes is a 16-bit stereo frame as on the disc, not the float frame that Read delivers.
  std::int64_t FileSize() const override { return LengthFrames() * 4; }
  int BitRate() const override { return 1411; }
  // Sets a flag that Read tests on entry, so a Read under way runs to its end. Nothing clears the
  // flag again.
  void Abort() override { aborted_ = true; }

  std::int64_t Read(float* out, std::int64_t frames) override {
    if (aborted_) {
      SetLastError(ErrNotAvailable);
      return -1;
    }
    std::int64_t done = 0;
    const std::int64_t length = LengthFrames();
    while (done < frames && pos_ < length) {
      // pos_ counts frames from the start of the track: 1000 falls in sector first_ + 1 at offset
      // 412, which leaves 176 frames to take there.
      const lsn_t lsn = lsn_t(first_ + pos_ / kFramesPerSector);
      const int off = int(pos_ % kFramesPerSector);
      if (bufferLsn_ != lsn && !ReadSector(lsn)) {
        // Frames already copied are returned as a short read. pos_ stays at the failed sector, so
        // the next call tries it again and returns -1 if it still fails.
        if (done > 0) break;
        SetLastError(ErrNotAvailable);
        return -1;
      }
      const std::int64_t n = std::min<std::int64_t>(frames - done, kFramesPerSector - off);
      for (std::int64_t i = 0; i < n * 2; ++i) out[done * 2 + i] = float(sector_[std::size_t(off * 2 + i)]) / 32768.0f;
      done += n;
      pos_ += n;
    }
    return done;
  }

  // Moves the position without touching the disc. The end itself is allowed, and a Read there
  // returns 0.
  bool Seek(std::int64_t frame) override {
    if (frame < 0 || frame > LengthFrames()) {
      SetLastError(ErrPosition);
      return false;
    }
    pos_ = frame;
    return true;
  }

 private:
  // Tries paranoia first and falls back to a direct read of the same sector. bufferLsn_ changes
  // only together with sector_, so it names the sector held there.
  bool ReadSector(lsn_t lsn) {
    if (paranoia_) {
      // Paranoia advances its own cursor with each read, so a seek is needed only when the wanted
      // sector does not follow the last one.
      if (lsn != nextParanoiaLsn_) cdio_paranoia_seek(paranoia_.get(), lsn, SEEK_SET);
      // At most 5 retries. The returned buffer belongs to paranoia and lasts until its next read,
      // hence the copy.
      const std::int16_t* data = cdio_paranoia_read_limited(paranoia_.get(), nullptr, 5);
      if (data) {
        // Paranoia hands out samples in host byte order.
        std::memcpy(sector_, data, sizeof sector_);
        nextParanoiaLsn_ = lsn + 1;
        bufferLsn_ = lsn;
        return true;
      }
      // The cursor is no longer known after a failure; -1 makes the next paranoia read seek first.
      nextParanoiaLsn_ = -1;
    }
    // Read into a local buffer so that a failure leaves sector_ and bufferLsn_ matching.
    unsigned char raw[CDIO_CD_FRAMESIZE_RAW];
    if (cdio_read_audio_sectors(cdio_.get(), raw, lsn, 1) != DRIVER_OP_SUCCESS) return false;
    for (int i = 0; i < kFramesPerSector * 2; ++i)
      sector_[i] = std::int16_t(std::uint16_t(raw[2 * i]) | (std::uint16_t(raw[2 * i + 1]) << 8));
    bufferLsn_ = lsn;
    return true;
  }

  // Declared so that paranoia goes first, then the drive, then the handle.
  CdioPtr cdio_;
  DrivePtr drive_;
  ParanoiaPtr paranoia_;
  lsn_t first_, last_;
  std::int64_t pos_ = 0;
  std::int16_t sector_[kFramesPerSector * 2] = {};
  lsn_t bufferLsn_ = -1;
  lsn_t nextParanoiaLsn_ = -1;
  std::atomic<bool> aborted_{false};
};

int DigitSum(int n) {
  int s = 0;
  for (; n > 0; n /= 10) s += n % 10;
  return s;
}

}  // namespace

std::vector<std::string> CdDrives() {
  std::lock_guard<std::mutex> lock(g_drivesMutex);
  if (!g_drives) g_drives = DetectDrives();
  return *g_drives;
}

void SetCdDrives(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lock(g_drivesMutex);
  g_drives = std::move(paths);
}

std::string CdDriveDescription(int drive) {
  std::string path;
  if (!DrivePath(drive, path)) return {};
  // From here on nothing counts as an error: a drive that cannot be opened or identified is
  // described by its path.
  SetLastError(ErrOk);
  if (IsCuePath(path)) return path;
  CdioPtr p(cdio_open(path.c_str(), DRIVER_UNKNOWN));
  cdio_hwinfo_t hw{};
  if (!p || !cdio_get_hwinfo(p.get(), &hw)) return path;
  std::string text = std::string(hw.psz_vendor) + " " + hw.psz_model;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? path : text;
}

bool CdIsReady(int drive) {
  if (!OpenDisc(drive)) return false;
  SetLastError(ErrOk);
  return true;
}

bool CdDoorIsOpen(int drive) {
  std::string path;
  if (!DrivePath(drive, path)) return false;
  SetLastError(ErrOk);
  if (IsCuePath(path)) return false;
  CdioPtr p(cdio_open(path.c_str(), DRIVER_DEVICE));
  // Only status 1 means open; a closed tray and a failed query both give false.
  return p && mmc_get_tray_status(p.get()) == 1;
}

int CdTrackCount(int drive) {
  CdioPtr p = OpenDisc(drive);
  if (!p) return -1;
  SetLastError(ErrOk);
  // Data tracks count too.
  return cdio_get_num_tracks(p.get());
}

std::int64_t CdTrackLength(int drive, int track) {
  CdioPtr p = OpenDisc(drive);
  if (!p) return -1;
  const track_t t = TrackNumber(p.get(), track);
  if (t == 0) return -1;
  if (cdio_get_track_format(p.get(), t) != TRACK_FORMAT_AUDIO) {
    SetLastError(ErrCDTrack);
    return -1;
  }
  const lsn_t first = cdio_get_track_lsn(p.get(), t), last = cdio_get_track_last_lsn(p.get(), t);
  if (first == CDIO_INVALID_LSN || last == CDIO_INVALID_LSN || last < first) {
    SetLastError(ErrCDTrack);
    return -1;
  }
  SetLastError(ErrOk);
  return std::int64_t(last - first + 1) * kFramesPerSector * kBytesPerFrame;
}

std::string CdCddbQuery(int drive) {
  CdioPtr p = OpenDisc(drive);
  if (!p) return {};
  const int n = cdio_get_num_tracks(p.get());
  const track_t first = cdio_get_first_track_num(p.get());
  std::string offsets;
  int sum = 0;
  lba_t firstLba = 0;
  for (int i = 0; i < n; ++i) {
    const lba_t lba = cdio_get_track_lba(p.get(), track_t(first + i));  // includes the 2 s lead-in
    if (lba == CDIO_INVALID_LBA) {
      SetLastError(ErrCDTrack);
      return {};
    }
    if (i == 0) firstLba = lba;
    // Adds the digits of the start time in whole seconds: offset 15150 is 202 s and adds 4.
    sum += DigitSum(lba / CDIO_CD_FRAMES_PER_SEC);
    offsets += ' ' + std::to_string(lba);
  }
  const lba_t leadout = cdio_get_track_lba(p.get(), CDIO_CDROM_LEADOUT_TRACK);
  if (leadout == CDIO_INVALID_LBA) {
    SetLastError(ErrNoCD);
    return {};
  }
  const int seconds = leadout / CDIO_CD_FRAMES_PER_SEC;
  // Both times are cut to whole seconds before subtracting. With a lead-out at 30150 and a first
  // track at 182 this gives 402 - 2 = 400, where subtracting the frames first would give 399.
  const int playing = seconds - firstLba / CDIO_CD_FRAMES_PER_SEC;
  // Digit sum, playing time and track count from the top byte down. Tracks at 150 and 15150 with
  // the lead-out at 30150 give sum 6, 400 s (0x190) and 2, so the id is 06019002.
  const unsigned id = (unsigned(sum % 255) << 24) | (unsigned(playing) << 8) | unsigned(n);
  char head[32];
  std::snprintf(head, sizeof head, "%08x %d", id, n);
  SetLastError(ErrOk);
  return head + offsets + ' ' + std::to_string(seconds);
}

std::unique_ptr<Source> OpenCdTrack(int drive, int track) {
  CdioPtr p = OpenDisc(drive);
  if (!p) return nullptr;
  const track_t t = TrackNumber(p.get(), track);
  if (t == 0) return nullptr;
  if (cdio_get_track_format(p.get(), t) != TRACK_FORMAT_AUDIO) {
    // The same data track gives ErrCDTrack in CdTrackLength.
    SetLastError(ErrNotAudio);
    return nullptr;
  }
  const lsn_t first = cdio_get_track_lsn(p.get(), t), last = cdio_get_track_last_lsn(p.get(), t);
  if (first == CDIO_INVALID_LSN || last == CDIO_INVALID_LSN || last < first) {
    SetLastError(ErrCDTrack);
    return nullptr;
  }
  SetLastError(ErrOk);
  // Ownership of the handle passes to the source here, so p must not be used afterwards.
  return std::make_unique<CdTrackSource>(std::move(p), first, last);
}

}  // namespace kva
