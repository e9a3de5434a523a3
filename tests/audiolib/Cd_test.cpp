// Audio CD through CUE/BIN images made here from generated PCM: table of
// contents, CDDB query string, bit-exact track audio and seeking.
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audiolib/CdAudio.h"
#include "audiolib/Errors.h"
#include "audiolib/Source.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace {

// One CD sector holds 2352 bytes, which is 588 stereo frames of 16-bit samples, or 1/75 second at
// 44100 Hz.
constexpr int kSectorBytes = 2352;

struct TrackSpec {
  double seconds;
  int hz;
};
// The lengths cover both padding cases. 2.5 s is 187.5 sectors and is padded to 188, while 2.0 s
// and 1.2 s come to exactly 150 and 90. The tracks therefore start at sectors 0, 188 and 338, and
// the audio ends at 428.
const TrackSpec kTracks[] = {{2.5, 440}, {2.0, 1000}, {1.2, 300}};

struct Image {
  QString cue;
  std::vector<int> startSectors;  // per track, from the start of the image
  std::vector<int> sectors;       // per track
  std::vector<QByteArray> pcm;    // per track, padded to whole sectors
  int totalSectors = 0;
};

// Formats a sector count as the mm:ss:ff of a CUE sheet, with 75 sectors to the second: sector 188
// is 2 s and 38 sectors, so 00:02:38.
QString Msf(int sector) {
  return QStringLiteral("%1:%2:%3")
      .arg(sector / 75 / 60, 2, 10, QLatin1Char('0'))
      .arg(sector / 75 % 60, 2, 10, QLatin1Char('0'))
      .arg(sector % 75, 2, 10, QLatin1Char('0'));
}

// Writes <name>.bin and <name>.cue (libcdio opens the .bin of the cue's name);
// with `dataTrack`, a zero-filled MODE1 track follows the audio.
Image MakeImage(const QString& name, bool dataTrack) {
  const QString dir = kvtest::MakeFolder(QStringLiteral("cd"));
  Image image;
  QByteArray bin;
  QString cue = QStringLiteral("FILE \"%1.bin\" BINARY\n").arg(name);
  int number = 1;
  for (const TrackSpec& t : kTracks) {
    const QString raw = dir + QStringLiteral("/%1-%2.raw").arg(name).arg(number);
    QByteArray err;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the image.
    EXPECT_EQ(kvtest::RunProgram(QStringLiteral("sox"),
                                 {"-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-L", "-t", "raw",
                                  raw, "synth", QString::number(t.seconds), "sine", QString::number(t.hz), "vol", "0.5"},
                                 nullptr, &err),
              0)
        << err.toStdString();
    QByteArray pcm = kvtest::ReadBytes(raw);
    // The outer remainder keeps a track that is already whole from gaining an empty sector. 441000
    // bytes leave 1176 over and get 1176 zeros; 352800 bytes leave 0 and get none.
    pcm.append(QByteArray((kSectorBytes - pcm.size() % kSectorBytes) % kSectorBytes, '\0'));
    // The start must be taken before this track's PCM is appended to `bin`, since it is the length
    // of everything written so far.
    image.startSectors.push_back(int(bin.size() / kSectorBytes));
    image.sectors.push_back(int(pcm.size() / kSectorBytes));
    cue += QStringLiteral("  TRACK %1 AUDIO\n    INDEX 01 %2\n")
               .arg(number, 2, 10, QLatin1Char('0'))
               .arg(Msf(image.startSectors.back()));
    bin += pcm;
    image.pcm.push_back(pcm);
    ++number;
  }
  // The data track gets a start and a length of 300 sectors but no entry in `pcm`, so `pcm` may
  // only be indexed by the audio tracks.
  if (dataTrack) {
    image.startSectors.push_back(int(bin.size() / kSectorBytes));
    image.sectors.push_back(300);
    cue += QStringLiteral("  TRACK %1 MODE1/2352\n    INDEX 01 %2\n")
               .arg(number, 2, 10, QLatin1Char('0'))
               .arg(Msf(image.startSectors.back()));
    bin += QByteArray(300 * kSectorBytes, '\0');
  }
  image.totalSectors = int(bin.size() / kSectorBytes);
  kvtest::WriteBytes(dir + QLatin1Char('/') + name + QStringLiteral(".bin"), bin);
  image.cue = dir + QLatin1Char('/') + name + QStringLiteral(".cue");
  kvtest::WriteTextFile(image.cue, cue);
  return image;
}

class CdTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so both images are written anew each time. The order of
  // the list fixes the drive numbers used below: 0 is audio only, 1 has the extra data track, and
  // 2 names an image that was not made.
  void SetUp() override {
    audio_ = MakeImage(QStringLiteral("audio"), false);
    mixed_ = MakeImage(QStringLiteral("mixed"), true);
    kva::SetCdDrives({audio_.cue.toStdString(), mixed_.cue.toStdString(),
                      (kvtest::TempRoot() + QStringLiteral("/no-such-disc.cue")).toStdString()});
  }
  Image audio_, mixed_;
};

TEST_F(CdTest, TableOfContents) {
  ASSERT_EQ(kva::CdDrives().size(), 3u);
  EXPECT_EQ(kva::CdDriveDescription(0), audio_.cue.toStdString());
  EXPECT_TRUE(kva::CdIsReady(0));
  EXPECT_FALSE(kva::CdDoorIsOpen(0));
  ASSERT_EQ(kva::CdTrackCount(0), 3);
  // Lengths are in bytes of decoded float audio: 588 frames a sector times two 4-byte samples. The
  // first track's 188 sectors give 884352 bytes.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(kva::CdTrackLength(0, i), std::int64_t(audio_.sectors[std::size_t(i)]) * 588 * 8) << i;

  ASSERT_EQ(kva::CdTrackCount(1), 4);
  // Track numbers count from 0, so 3 is the data track. It is counted as a track, yet asking for
  // its length fails with ErrCDTrack, whereas opening it reports ErrNotAudio.
  EXPECT_EQ(kva::CdTrackLength(1, 3), -1);
  EXPECT_EQ(kva::LastError(), kva::ErrCDTrack);
  EXPECT_EQ(kva::CdTrackLength(1, 0), std::int64_t(mixed_.sectors[0]) * 588 * 8);
}

TEST_F(CdTest, CddbQueryString) {
  for (int drive : {0, 1}) {
    const Image& image = drive == 0 ? audio_ : mixed_;
    // The freedb disc id, computed here from the layout written into the image.
    int sum = 0;
    QString offsets;
    for (int start : image.startSectors) {
      // Disc addresses include the 150 sectors (2 s) that precede the first track, so sector 0 of
      // the image is address 150.
      const int lba = start + 150;
      // Adds up the decimal digits of the start time in whole seconds. The audio image starts at
      // 2, 4 and 6 s, giving 12.
      for (int s = lba / 75; s > 0; s /= 10) sum += s % 10;
      offsets += QLatin1Char(' ') + QString::number(lba);
    }
    // The audio image ends at (428 + 150) / 75, which is 7 whole seconds.
    const int leadoutSeconds = (image.totalSectors + 150) / 75;
    const int n = int(image.startSectors.size());
    // The digit sum fills the top byte, the playing time the middle two and the track count the
    // lowest. Subtracting 2 takes off the first track's start. For the audio image, 12, 5 and 3
    // give 0c000503. The sum is made unsigned first because shifting it into the top byte could
    // overflow an int.
    const unsigned id = (unsigned(sum % 255) << 24) | (unsigned(leadoutSeconds - 2) << 8) | unsigned(n);
    // `offsets` brings its own leading space, hence no gap between %2 and %3. The audio image
    // expects "0c000503 3 150 338 488 7".
    const QString expected = QStringLiteral("%1 %2%3 %4")
                                 .arg(id, 8, 16, QLatin1Char('0'))
                                 .arg(n)
                                 .arg(offsets)
                                 .arg(leadoutSeconds);
    EXPECT_EQ(QString::fromStdString(kva::CdCddbQuery(drive)), expected) << drive;
  }
}

TEST_F(CdTest, TrackAudioIsBitExactAndSeeksExactly) {
  for (int track = 0; track < 3; ++track) {
    auto source = kva::OpenCdTrack(0, track);
    ASSERT_TRUE(source) << kva::LastError();
    EXPECT_EQ(source->SampleRate(), 44100);
    const QByteArray& pcm = audio_.pcm[std::size_t(track)];
    const std::int64_t frames = pcm.size() / 4;
    ASSERT_EQ(source->LengthFrames(), frames);
    std::vector<float> expected(std::size_t(frames) * 2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::int16_t v;
      // Dividing by 32768, a power of two, is exact in float, which is what lets the comparisons
      // below ask for equality instead of a tolerance.
      std::memcpy(&v, pcm.constData() + 2 * i, 2);  // little-endian host, as the image
      expected[i] = float(v) / 32768.0f;
    }
    std::vector<float> got;
    std::vector<float> buf(2 * 1000);  // not a multiple of a sector
    // Reads of 1000 frames start at shifting places within the 588-frame sectors, so leftovers
    // carried from one read to the next are tested too.
    for (;;) {
      const std::int64_t n = source->Read(buf.data(), 1000);
      if (n <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n * 2);
    }
    ASSERT_EQ(got.size(), expected.size()) << track;
    EXPECT_TRUE(got == expected) << track;

    // 587 and 588 lie on either side of the first sector boundary, and 12345 is frame 585 of
    // sector 20. The last frame must stay at the end of the list: the check after the loop relies
    // on the source then being at its end.
    for (const std::int64_t pos : {std::int64_t(12345), std::int64_t(0), std::int64_t(587), std::int64_t(588), frames - 1}) {
      ASSERT_TRUE(source->Seek(pos)) << pos;
      float two[4] = {};
      ASSERT_EQ(source->Read(two, 1), 1) << pos;
      EXPECT_EQ(two[0], expected[std::size_t(pos * 2)]) << pos;
      EXPECT_EQ(two[1], expected[std::size_t(pos * 2 + 1)]) << pos;
    }
    EXPECT_EQ(source->Read(buf.data(), 10), 0);
    EXPECT_FALSE(source->Seek(frames + 1));
  }
}

TEST_F(CdTest, BadTracksAndDrives) {
  struct Case {
    int drive, track, error;
  };
  // An existing data track, a track number out of range, a listed drive without a disc and a drive
  // number outside the list each have their own error code.
  const Case cases[] = {{1, 3, kva::ErrNotAudio}, {0, 3, kva::ErrCDTrack}, {0, -1, kva::ErrCDTrack},
                        {2, 0, kva::ErrNoCD},     {7, 0, kva::ErrDevice},  {-1, 0, kva::ErrDevice}};
  for (const Case& c : cases) {
    EXPECT_FALSE(kva::OpenCdTrack(c.drive, c.track)) << c.drive << ' ' << c.track;
    EXPECT_EQ(kva::LastError(), c.error) << c.drive << ' ' << c.track;
  }
  EXPECT_FALSE(kva::CdIsReady(2));
  EXPECT_EQ(kva::CdTrackCount(2), -1);
  EXPECT_EQ(kva::LastError(), kva::ErrNoCD);
  EXPECT_TRUE(kva::CdCddbQuery(2).empty());
  EXPECT_TRUE(kva::CdDriveDescription(9).empty());
  EXPECT_EQ(kva::LastError(), kva::ErrDevice);
}

// The variable holds a colon-separated list whose order is kept. The test creates neither image,
// so listing drives must not depend on the files being there.
TEST(CdDrives, ComeFromTheEnvironment) {
  qputenv("KIVO_CD_DEVICES", "/tmp/a.cue:/tmp/b.cue");
  const std::vector<std::string> drives = kva::CdDrives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0], "/tmp/a.cue");
  EXPECT_EQ(drives[1], "/tmp/b.cue");
}

}  // namespace
