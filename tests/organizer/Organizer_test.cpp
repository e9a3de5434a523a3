// The file organizer on real MP3 files: tags written by eyeD3 and read back by
// the program's reader, files moved on disk, folders on other file systems
// mounted by the test (tmpfs) where the machine allows it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/Helpers_kv.h"
#include "library/Tracklist_kv.h"
#include "organizer/Organizer_kv.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

// Readable failures for texts.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The cases below fill these by position: artist, album, title, track number, genre, album artist.
struct Tags {
  QString Artist, Album, Title, TrackNo, Genre, AlbumArtist;
};

// One short MP3 per process; each test copies it.
QString BaseMp3() {
  // The static is filled on the first call only, so the tone is encoded once and later tests just
  // read the bytes.
  static const QString path = [] {
    const QString file = kvtest::TempRoot() + QLatin1String("/base.mp3");
    kvtest::MakeTone(file, 440, 0.2);
    return file;
  }();
  return path;
}

// A copy of the base file with a byte of its own at the end, so two files can
// be told apart after a move.
QString MakeMp3(const QString& path, char mark = 'a') {
  // Makes the missing folders as well, so a test can name any path.
  QDir().mkpath(QFileInfo(path).path());
  QByteArray bytes = kvtest::ReadBytes(BaseMp3());
  bytes.append(mark);
  EXPECT_TRUE(kvtest::WriteBytes(path, bytes)) << path.toStdString();
  return path;
}

// Writes the tags with eyeD3 (an empty value is left out).
void TagWithEyeD3(const QString& path, const Tags& tags) {
  // Runs eyeD3 quietly and has it write an ID3v2.3 tag.
  QStringList args{QStringLiteral("-Q"), QStringLiteral("--to-v2.3")};
  auto frame = [&args](const char* id, const QString& value) {
    // Leaving the frame out means the tag really lacks the field, instead of holding an empty
    // text.
    if (!value.isEmpty()) args << QStringLiteral("--text-frame") << QLatin1String(id) + QLatin1Char(':') + value;
  };
  frame("TPE1", tags.Artist);
  frame("TALB", tags.Album);
  frame("TIT2", tags.Title);
  frame("TRCK", tags.TrackNo);
  frame("TCON", tags.Genre);
  frame("TPE2", tags.AlbumArtist);
  args << path;
  QByteArray err;
  // A fatal failure here returns only from this helper; the calling test goes on.
  ASSERT_EQ(kvtest::RunProgram(QStringLiteral("eyeD3"), args, nullptr, &err), 0) << err.toStdString();
}

// A track as the library holds it after its tags were read.
TkvTrack* AddTrack(TkvTrackList& list, const QString& file, const Tags& tags, bool viaFile = true) {
  // With viaFile the values go through a real tag and the program's reader. Without it they are
  // set directly, which is quicker and allows states the reader would not give, such as an empty
  // title.
  TkvTrack* track = list.AddNew();
  track->SetFileName(file);
  if (viaFile) {
    TagWithEyeD3(file, tags);
    ReadTrackTags(&list, *track);
  } else {
    track->SetArtist(tags.Artist);
    track->SetAlbum(tags.Album);
    track->SetTitle(tags.Title);
    track->SetTrackNo(tags.TrackNo);
    track->SetGenre(tags.Genre);
    track->SetAlbumArtist(tags.AlbumArtist);
  }
  // Has to come last: a new track counts as newly added, which a run skips, and the setters mark
  // the tag unsaved, which stops an interactive run.
  track->SetFlags(0);
  return track;
}

TkvOrganizeSettings SettingsFor(const QString& root, TkvOrganizeDirPart pattern = odpArtistSubAlbum,
                                bool smart = true) {
  TkvOrganizeSettings s;
  // Only the root, the folder pattern and smart mode are set; the file name parts keep their
  // defaults, track number, artist and title.
  s.RootDir = root;
  s.DirPart = pattern;
  s.SmartMode = smart;
  return s;
}

// Every file below folder (hidden ones too), relative to it, sorted.
QStringList FilesBelow(const QString& folder) {
  QStringList files;
  // Hidden files are included so that a leftover temporary file or a file hidden by its name is
  // found too.
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
  // The iterator gives no fixed order, so the list is sorted before tests compare it.
  files.sort();
  return files;
}

// A tmpfs mounted for one test, unmounted when it ends.
class TmpFs {
 public:
  TmpFs(const QString& folder, const QString& options) : m_folder(folder) {
    QDir().mkpath(folder);
    // Mounting needs rights the test may not have; a failure only leaves Mounted() false, and the
    // tests then skip themselves.
    m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                        options.toLatin1().constData()) == 0;
    if (!m_mounted) {  // read-only given as a flag
      // For "ro,size=1m" the second try passes read-only as a mount flag instead of as text;
      // options without "ro" get no flag.
      unsigned long flags = options.contains(QLatin1String("ro")) ? MS_RDONLY : 0;
      m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", flags, "size=1m") == 0;
    }
  }
  ~TmpFs() {
    // Unmounts only what this object mounted. MNT_DETACH lets the mount go even if something still
    // uses it.
    if (m_mounted) ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
  }
  bool Mounted() const { return m_mounted; }

 private:
  QString m_folder;
  bool m_mounted = false;
};

bool SameFileSystem(const QString& a, const QString& b) {
  struct stat sa, sb;
  // Two paths are on one file system when their device numbers match; if either path cannot be
  // read the answer is false.
  return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
         sa.st_dev == sb.st_dev;
}

class Organizer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kvtest::FreshFolder();
    // The root is only named here, not made, so a test can check whether the organizer created it.
    m_root = m_dir + QLatin1String("/R");
  }
  // The hook is global and would reach into later tests, so it is cleared even when a test ended
  // early.
  void TearDown() override { kvorg::SetMoveStepHook({}); }

  QString m_dir;
  QString m_root;
  TkvTrackList m_list;
};

// ---------------------------------------------------------------------------
// The examples of the organizer's description

TEST_F(Organizer, DefaultsMoveTheFileAndRemoveTheFolderItLeft) {
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  TkvTrack* track = AddTrack(m_list, source, {"X", "Y", "Z", "03", "", ""});
  // Read after AddTrack, because tagging rewrites the file; the move must keep exactly these
  // bytes.
  const QByteArray bytes = kvtest::ReadBytes(source);

  EXPECT_TRUE(OrganizeTrack(*track, SettingsFor(m_root)));

  // Artist and album give the folders X/Y, then number, artist and title are joined by " - " and
  // the extension is added.
  const QString expected = m_root + QLatin1String("/X/Y/03 - X - Z.mp3");
  EXPECT_EQ(track->FileName(), expected);
  EXPECT_EQ(kvtest::ReadBytes(expected), bytes);
  EXPECT_FALSE(QFileInfo::exists(source));
  // The In folder became empty and is removed, while its parent stays because it now holds R.
  EXPECT_FALSE(QFileInfo::exists(m_dir + QLatin1String("/In")));
  EXPECT_TRUE(QFileInfo::exists(m_dir));
  EXPECT_EQ(track->TypeKey().toLower(), QStringLiteral(".mp3"));
  // The new file name counts as a change of the list, so it gets saved with the library.
  EXPECT_TRUE(m_list.Modified());
}

TEST_F(Organizer, TheFolderItLeftStaysWhileItHoldsAnything) {
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  MakeMp3(m_dir + QLatin1String("/In/other.txt"));
  const QString hiddenOnly = MakeMp3(m_dir + QLatin1String("/In2/z.mp3"));
  // Besides the track, In2 holds only a hidden file. A check that overlooks hidden entries would
  // take the folder for empty.
  kvtest::WriteBytes(m_dir + QLatin1String("/In2/.directory"), "x");
  TkvTrack* a = AddTrack(m_list, source, {"X", "Y", "Z", "03", "", ""}, false);
  // The title differs from the first track's, otherwise both would want the same target path.
  TkvTrack* b = AddTrack(m_list, hiddenOnly, {"X", "Y", "Z2", "03", "", ""}, false);
  EXPECT_TRUE(OrganizeTrack(*a, SettingsFor(m_root)));
  EXPECT_TRUE(OrganizeTrack(*b, SettingsFor(m_root)));
  EXPECT_TRUE(QFileInfo::exists(m_dir + QLatin1String("/In/other.txt")));
  EXPECT_TRUE(QFileInfo::exists(m_dir + QLatin1String("/In2/.directory")));
}

struct PathCase {
  // Names both the case's folder and the test itself, so it may hold only letters, digits and
  // underscores and must be unique.
  const char* Name;
  TkvOrganizeDirPart Pattern;
  bool Smart;
  Tags Values;
  const char* Expected;  // below the root
};

// GoogleTest finds this by the argument type and prints the case's name instead of its raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.Name; }
class OrganizerPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(OrganizerPaths, FolderAndNameFromTheTags) {
  const PathCase& c = GetParam();
  // Each case works in a folder of its own, so cases cannot meet in one target path.
  const QString dir = kvtest::FreshFolder(QLatin1String(c.Name));
  TkvTrackList list;
  const QString source = MakeMp3(dir + QLatin1String("/In/file.mp3"));
  TkvTrack* track = AddTrack(list, source, c.Values, false);
  OrganizeTrack(*track, SettingsFor(dir + QLatin1String("/R"), c.Pattern, c.Smart));
  EXPECT_EQ(track->FileName(), dir + QLatin1String("/R/") + QString::fromUtf8(c.Expected));
  EXPECT_TRUE(QFileInfo::exists(track->FileName()));
  // Comparing the whole file list shows in one step that the file arrived, the original is gone
  // and nothing else was left behind.
  EXPECT_EQ(FilesBelow(dir), QStringList{QLatin1String("R/") + QString::fromUtf8(c.Expected)});
}

// These constants are copied into the table below when the program starts, so they must stay above
// it in this file.
const Tags kFull{"X", "Y", "Z", "03", "Rock", ""};
const Tags kNoAlbum{"X", "", "Z", "03", "Rock", ""};
const Tags kNoGenre{"X", "Y", "Z", "03", "", ""};
// The one set whose album artist differs from the artist, so the folder shows which of the two was
// used.
const Tags kVarious{"X", "Y", "Z", "03", "Rock", "Various"};
const Tags kNothing{"X", "", "Z", "03", "", ""};

// Each row gives the pattern, smart mode, the tags and the expected path below the root. Without
// an album, smart mode turns X/Y/03 - X - Z.mp3 into X/X - Z.mp3, while plain mode gives X/Unknown
// Album/03 - X - Z.mp3. Genre/Artist - Album is the exception: with no album it uses Rock/X in
// plain mode too, without a placeholder.
const PathCase kPathCases[] = {
    {"none", odpNone, true, kFull, "03 - X - Z.mp3"},
    {"artist", odpArtist, true, kFull, "X/03 - X - Z.mp3"},
    {"album", odpAlbum, true, kFull, "Y/03 - X - Z.mp3"},
    {"artist_album", odpArtist_Album, true, kFull, "X - Y/03 - X - Z.mp3"},
    {"album_artist", odpAlbum_Artist, true, kFull, "Y - X/03 - X - Z.mp3"},
    {"artist_sub_album", odpArtistSubAlbum, true, kFull, "X/Y/03 - X - Z.mp3"},
    {"genre_artist_album", odpGenreSubArtist_Album, true, kFull, "Rock/X - Y/03 - X - Z.mp3"},
    {"genre_sub_artist_sub_album", odpGenreSubArtistSubAlbum, true, kFull, "Rock/X/Y/03 - X - Z.mp3"},
    // Smart mode, no album: no track number, the album level left out.
    {"smart_no_album", odpArtistSubAlbum, true, kNoAlbum, "X/X - Z.mp3"},
    {"smart_no_album_artist_album", odpArtist_Album, true, kNoAlbum, "X/X - Z.mp3"},
    {"smart_no_album_album_artist", odpAlbum_Artist, true, kNoAlbum, "X/X - Z.mp3"},
    {"smart_no_album_album", odpAlbum, true, kNoAlbum, "X - Z.mp3"},
    {"smart_no_album_genre_artist_album", odpGenreSubArtist_Album, true, kNoAlbum, "Rock/X/X - Z.mp3"},
    {"smart_no_genre_genre_artist_album", odpGenreSubArtist_Album, true, kNoGenre, "X - Y/03 - X - Z.mp3"},
    {"smart_nothing_genre_sub", odpGenreSubArtistSubAlbum, true, kNothing, "X/X - Z.mp3"},
    // Outside smart mode the placeholders stand in.
    {"plain_no_album", odpArtistSubAlbum, false, kNoAlbum, "X/Unknown Album/03 - X - Z.mp3"},
    {"plain_no_album_artist_album", odpArtist_Album, false, kNoAlbum, "X - Unknown Album/03 - X - Z.mp3"},
    {"plain_no_album_album_artist", odpAlbum_Artist, false, kNoAlbum, "Unknown Album - X/03 - X - Z.mp3"},
    {"plain_no_album_album", odpAlbum, false, kNoAlbum, "Unknown Album/03 - X - Z.mp3"},
    {"plain_no_album_genre_artist_album", odpGenreSubArtist_Album, false, kNoAlbum, "Rock/X/03 - X - Z.mp3"},
    {"plain_nothing_genre_sub", odpGenreSubArtistSubAlbum, false, kNothing,
     "Unknown Genre/X/Unknown Album/03 - X - Z.mp3"},
    // The album artist names the folders in smart mode only, and never with
    // Genre/Artist - Album.
    {"various_smart", odpArtistSubAlbum, true, kVarious, "Various/Y/03 - X - Z.mp3"},
    {"various_plain", odpArtistSubAlbum, false, kVarious, "X/Y/03 - X - Z.mp3"},
    {"various_genre_artist_album", odpGenreSubArtist_Album, true, kVarious, "Rock/X - Y/03 - X - Z.mp3"},
    {"various_genre_sub", odpGenreSubArtistSubAlbum, true, kVarious, "Rock/Various/Y/03 - X - Z.mp3"},
    // A track number that is no number, or 0, adds nothing.
    {"number_not_a_number", odpNone, true, {"X", "Y", "Z", "3/12", "", ""}, "X - Z.mp3"},
    {"number_zero", odpNone, true, {"X", "Y", "Z", "0", "", ""}, "X - Z.mp3"},
    {"number_as_written", odpNone, false, {"X", "", "Z", "7", "", ""}, "7 - X - Z.mp3"},
    // Forbidden characters become "_", each tag stays one name.
    {"slash_in_artist", odpArtist, true, {"AC/DC", "Y", "What?", "01", "", ""}, "AC_DC/01 - AC_DC - What_.mp3"},
    {"slash_in_title", odpNone, true, {"X", "Y", "a/b", "01", "", ""}, "01 - X - a_b.mp3"},
};

// The lambda names each test after its case, so a failing row can be found and run by name.
INSTANTIATE_TEST_SUITE_P(Table, OrganizerPaths, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct PartsCase {
  const char* Name;
  // Three slots in the order they appear in the name; ofpNone leaves a slot out.
  TkvOrganizeFilePart P1, P2, P3;
  const char* Expected;
};
void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.Name; }
class OrganizerFileParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(OrganizerFileParts, NamePartsJoinedBySeparatorOnlyBetweenTwo) {
  const PartsCase& c = GetParam();
  const QString dir = kvtest::FreshFolder(QLatin1String(c.Name));
  TkvTrackList list;
  TkvTrack* track = AddTrack(list, MakeMp3(dir + QLatin1String("/In/f.mp3")), kNoGenre, false);
  // No folder pattern, so the file goes straight into the root and only its name matters.
  TkvOrganizeSettings s = SettingsFor(dir + QLatin1String("/R"), odpNone);
  s.FilePart1 = c.P1;
  s.FilePart2 = c.P2;
  s.FilePart3 = c.P3;
  OrganizeTrack(*track, s);
  EXPECT_EQ(QFileInfo(track->FileName()).fileName(), QString::fromUtf8(c.Expected));
}

// An empty slot adds no separator: artist, none, title gives "X - Z", not "X -  - Z". A missing
// genre becomes "Unknown Genre" in the file name even though smart mode is on.
const PartsCase kPartsCases[] = {
    {"title_only", ofpTitle, ofpNone, ofpNone, "Z.mp3"},
    {"none_between", ofpArtist, ofpNone, ofpTitle, "X - Z.mp3"},
    {"album_genre", ofpAlbumName, ofpGenre, ofpTitle, "Y - Unknown Genre - Z.mp3"},
    {"number_last", ofpTitle, ofpArtist, ofpTrackNumber, "Z - X - 03.mp3"},
};
INSTANTIATE_TEST_SUITE_P(Table, OrganizerFileParts, ::testing::ValuesIn(kPartsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Organizer, LeadingDotInTheFileNameNeverHidesTheFile) {
  TkvTrack* track = AddTrack(m_list, MakeMp3(m_dir + QLatin1String("/In/f.mp3")), {"X", "Y", ".hidden", "", "", ""}, false);
  TkvOrganizeSettings s = SettingsFor(m_root, odpNone);
  // The title alone makes the name, so its dot would be the first character of the file name.
  s.FilePart1 = ofpTitle;
  s.FilePart2 = ofpNone;
  s.FilePart3 = ofpNone;
  EXPECT_TRUE(OrganizeTrack(*track, s));
  // The leading dot becomes "_", so the file stays visible in file managers.
  EXPECT_EQ(track->FileName(), m_root + QLatin1String("/_hidden.mp3"));
}

TEST(OrganizerExample, SampleValues) {
  TkvOrganizeSettings s = SettingsFor(QStringLiteral("/m"));
  // The example needs no track: it puts sample values into the same pattern and has no extension,
  // since there is no file to take one from.
  EXPECT_EQ(OrganizeExample(s), QStringLiteral("/m/Artist/Album/01 - Artist - Title"));
  s.DirPart = odpGenreSubArtist_Album;
  // With the middle slot empty, "01 - Artist - Title" becomes "01 - Title".
  s.FilePart2 = ofpNone;
  EXPECT_EQ(OrganizeExample(s), QStringLiteral("/m/Rock/Artist - Album/01 - Title"));
}

TEST(OrganizerSettings, DefaultsAndTheUsersMusicFolder) {
  auto organizer = TKivoObject::Create<TkvOrganizer>();
  organizer->DisableSaving();
  EXPECT_FALSE(organizer->Organize());
  EXPECT_EQ(organizer->OrganizeInterval(), 1800000);
  // With nothing stored, the root is the music folder that Qt reports for the user.
  EXPECT_EQ(organizer->OrganizeRootDir(), QStandardPaths::writableLocation(QStandardPaths::MusicLocation));
  const TkvOrganizeSettings s = organizer->Settings();
  EXPECT_EQ(s.DirPart, odpArtistSubAlbum);
  EXPECT_EQ(s.FilePart1, ofpTrackNumber);
  EXPECT_EQ(s.FilePart2, ofpArtist);
  EXPECT_EQ(s.FilePart3, ofpTitle);
  EXPECT_TRUE(s.SmartMode);
  EXPECT_EQ(organizer->SettingsName(), QStringLiteral("DBMaintainer"));
}

TEST_F(Organizer, MissingTitleIsAnErrorAndTheFileStays) {
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  // Set as read: the reader names a track without a title after its file.
  TkvTrack* track = AddTrack(m_list, source, {"X", "Y", "", "03", "", ""}, false);
  try {
    OrganizeTrack(*track, SettingsFor(m_root));
    FAIL() << "no error";
  } catch (const EOrganizer& e) {
    // The whole message is compared, including the closing line of 103 dashes, so a change of
    // wording has to be made on both sides.
    EXPECT_EQ(e.Message(), QStringLiteral("Unable to organize a file with incomplete tags.\nfile: ") + source +
                               QStringLiteral("\n>> Check that a tag is present and both artist & title are set.\n") +
                               QString(103, QLatin1Char('-')));
  }
  EXPECT_EQ(track->FileName(), source);
  EXPECT_TRUE(QFileInfo::exists(source));
  // The tags are checked before any folder is made, so a refused track leaves no root behind.
  EXPECT_FALSE(QFileInfo::exists(m_root));
}

TEST_F(Organizer, NoNameLeftIsIncompleteNotAHiddenFile) {
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  TkvTrack* track = AddTrack(m_list, source, {"X", "", "Z", "03", "", ""}, false);
  TkvOrganizeSettings s = SettingsFor(m_root);
  s.FilePart1 = ofpTrackNumber;  // no album: no number in smart mode
  s.FilePart2 = ofpNone;
  s.FilePart3 = ofpNone;
  // The number is dropped and the other parts are empty, so just ".mp3" would remain. That is
  // treated as incomplete tags, and the file keeps its place.
  EXPECT_THROW(OrganizeTrack(*track, s), EOrganizer);
  EXPECT_EQ(track->FileName(), source);
  EXPECT_TRUE(QFileInfo::exists(source));
}

TEST_F(Organizer, SecondFileForTheSamePathIsNotMovedAndNothingIsOverwritten) {
  // The last byte differs, so the checks can tell which of the two files is at a path.
  const QString first = MakeMp3(m_dir + QLatin1String("/A/z.mp3"), 'a');
  const QString second = MakeMp3(m_dir + QLatin1String("/B/z.mp3"), 'b');
  TkvTrack* a = AddTrack(m_list, first, kFull);
  // Both tracks carry the same tags and so ask for the same target; the second one must lose.
  TkvTrack* b = AddTrack(m_list, second, kFull);
  // Taken after tagging, since eyeD3 changes the bytes.
  const QByteArray firstBytes = kvtest::ReadBytes(first);
  const QByteArray secondBytes = kvtest::ReadBytes(second);
  EXPECT_TRUE(OrganizeTrack(*a, SettingsFor(m_root)));
  const QString target = m_root + QLatin1String("/X/Y/03 - X - Z.mp3");
  try {
    OrganizeTrack(*b, SettingsFor(m_root));
    FAIL() << "no error";
  } catch (const EOrganizer& e) {
    // The message names both paths, %1 the file that stayed and %2 the path already taken, and is
    // compared character by character.
    EXPECT_EQ(e.Message(), QStringLiteral("Unable to rename file.\nfrom: %1\nto:   %2\n>> Please make sure that the "
                                          "destination doens't already exists.\n")
                                   .arg(second, target) +
                               QString(103, QLatin1Char('-')));
  }
  EXPECT_EQ(kvtest::ReadBytes(target), firstBytes);
  EXPECT_EQ(kvtest::ReadBytes(second), secondBytes);
  EXPECT_EQ(b->FileName(), second);
  // The second file is still in B, so the clean-up must not have touched that folder.
  EXPECT_TRUE(QFileInfo::exists(m_dir + QLatin1String("/B")));
}

TEST_F(Organizer, TrackInPlaceIsLeftAloneAndItsFolderNotCleaned) {
  // The file already lies where its tags lead: R, X, Y, then 03 - X - Z.mp3.
  const QString source = MakeMp3(m_dir + QLatin1String("/R/X/Y/03 - X - Z.mp3"));
  TkvTrack* track = AddTrack(m_list, source, kNoGenre, false);
  // Adding the track marked the list modified; cleared here to show that a file in place changes
  // nothing.
  m_list.SetModified(false);
  EXPECT_FALSE(OrganizeTrack(*track, SettingsFor(m_root)));
  EXPECT_EQ(track->FileName(), source);
  EXPECT_FALSE(m_list.Modified());
  // Letter case counts: another spelling is another file and is moved.
  const QString other = MakeMp3(m_dir + QLatin1String("/R/x/y/03 - x - Z.mp3"));
  // These tags are lower case like the path, so the file is in place too, beside the X/Y one.
  TkvTrack* second = AddTrack(m_list, other, {"x", "y", "Z", "03", "", ""}, false);
  EXPECT_FALSE(OrganizeTrack(*second, SettingsFor(m_root)));
  // A root reached through a link: the files are in place already.
  const QString link = m_dir + QLatin1String("/link");
  // Through the link the target path is spelled differently but is the same file. Going by the
  // text alone would make the organizer see its own file as a taken target.
  ASSERT_TRUE(QFile::link(m_root, link));
  EXPECT_FALSE(OrganizeTrack(*track, SettingsFor(link)));
  // The track keeps the path it had and does not switch to the one through the link.
  EXPECT_EQ(track->FileName(), source);
  EXPECT_TRUE(QFileInfo::exists(source));
}

// ---------------------------------------------------------------------------
// Tags that try to leave the root, hide the file or are too long

struct HostileCase {
  const char* Name;
  Tags Values;
  bool Moves;  // false: the file system refuses the name, the file stays
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }
class OrganizerHostileTags : public ::testing::TestWithParam<HostileCase> {};

TEST_P(OrganizerHostileTags, NeverLeaveTheRootHideOrLoseTheFile) {
  const HostileCase& c = GetParam();
  const QString dir = kvtest::FreshFolder(QLatin1String(c.Name));
  // The root lies one level down in box, so a tag that climbs out of it leaves something in box or
  // in dir, where the checks below look.
  const QString root = dir + QLatin1String("/box/R");
  TkvTrackList list;
  const QString source = MakeMp3(dir + QLatin1String("/In/f.mp3"));
  const QByteArray bytes = kvtest::ReadBytes(source);
  TkvTrack* track = AddTrack(list, source, c.Values, false);
  bool moved = false;
  try {
    // Outside smart mode this pattern turns genre, artist and album each into a folder level, so
    // every one of the tags is tried as a path part.
    moved = OrganizeTrack(*track, SettingsFor(root, odpGenreSubArtistSubAlbum, false));
  } catch (const EOrganizer& e) {
    // An error is fine only for the cases that expect the file system to refuse the name.
    EXPECT_FALSE(c.Moves) << e.Message().toStdString();
  }
  EXPECT_EQ(moved, c.Moves);
  // The one file is where the track says, whole.
  EXPECT_EQ(kvtest::ReadBytes(track->FileName()), bytes);
  const QStringList files = FilesBelow(dir);
  // Exactly one file below dir means it was neither lost nor left in two places. The check is
  // fatal because front() is used next.
  ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
  if (moved) {
    EXPECT_TRUE(track->FileName().startsWith(root + QLatin1Char('/')));
    EXPECT_TRUE(files.front().startsWith(QLatin1String("box/R/")));
    // Every folder and the file name are checked separately, so a hidden folder halfway down is
    // caught as well.
    for (const QString& name : files.front().split(QLatin1Char('/'))) {
      EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << files.front().toStdString();
      EXPECT_NE(name, QLatin1String(".."));
    }
  } else {
    EXPECT_EQ(track->FileName(), source);
  }
  // Nothing was made beside the root (folders made for a failed move go
  // again).
  const QStringList made =
      QDir(dir + QLatin1String("/box")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  // Either box was never made or emptied again, or R is the only entry in it.
  EXPECT_TRUE(made.isEmpty() || made == QStringList{QStringLiteral("R")}) << made.join(QLatin1Char(' ')).toStdString();
  // At most two entries can be there, In and box.
  EXPECT_TRUE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() <= 2);
}

// 300 letters are more than the 255 bytes common Linux file systems allow for one name.
const QString kLong = QString(300, QLatin1Char('n'));

// The first group of cases must be moved with its tags made harmless: slashes, dots, backslashes
// and control characters may not act as path parts. The last two use kLong, where the name itself
// is refused and the file has to stay. kLong must be defined above this table.
const HostileCase kHostileCases[] = {
    {"climb_artist", {"../../..", "../x", "../../../etc/passwd", "01", "..", ""}, true},
    {"slashes", {"/", "/etc/", "a/../../b", "01", "//", ""}, true},
    {"dots", {"..", ".", ".hidden", "01", "...", ""}, true},
    {"leading_dot_title", {"X", "Y", ".bashrc", "", "", ""}, true},
    {"backslash", {"..\\..", "Y", "Z", "01", "", ""}, true},
    {"control_chars", {QStringLiteral("a%1b").arg(QChar(0)), "Y", QStringLiteral("t%1x").arg(QChar(10)), "01", "", ""}, true},
    {"long_artist", {"X", kLong, "Z", "01", "", ""}, false},
    {"long_title", {"X", "Y", kLong, "01", "", ""}, false},
};
INSTANTIATE_TEST_SUITE_P(Table, OrganizerHostileTags, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Organizer, TooLongNameLogsTheErrorAndLeavesNoFolderBehind) {
  const QString source = MakeMp3(m_dir + QLatin1String("/In/f.mp3"));
  TkvTrack* track = AddTrack(m_list, source, {"X", "Y", kLong, "01", "", ""}, false);
  // Made beforehand, so the test can tell the user's own root from the folders the organizer
  // added.
  QDir().mkpath(m_root);
  // X and X/Y can be made, then the 300-letter file name fails, so both new folders have to go
  // again.
  EXPECT_THROW(OrganizeTrack(*track, SettingsFor(m_root)), EOrganizer);
  // The folders made for it are gone again; the root stays.
  EXPECT_TRUE(QFileInfo::exists(m_root));
  EXPECT_FALSE(QFileInfo::exists(m_root + QLatin1String("/X")));
  // Also when the folder itself could not be made.
  track->SetAlbum(kLong);
  // The title is short again, so now the album folder is what fails, after the genre and artist
  // folders above it could be made.
  track->SetTitle(QStringLiteral("Z"));
  EXPECT_THROW(OrganizeTrack(*track, SettingsFor(m_root, odpGenreSubArtistSubAlbum, false)), EOrganizer);
  EXPECT_TRUE(QFileInfo::exists(source));
  // Nothing may be left of the partly made folder path, hidden entries included.
  EXPECT_TRUE(QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// ---------------------------------------------------------------------------
// The clean-up stops at folders the user keeps

TEST_F(Organizer, CleanUpStopsAtTheRoot) {
  QDir().mkpath(m_root + QLatin1String("/a/b"));
  // Starts at the deepest folder and goes up: b is removed, then a, which is empty by then, and it
  // stops at R although R is empty too.
  kvorg::RemoveEmptyFolders(m_root + QLatin1String("/a/b"), m_root);
  EXPECT_FALSE(QFileInfo::exists(m_root + QLatin1String("/a")));
  EXPECT_TRUE(QFileInfo::exists(m_root));
  // The root given with a trailing slash or through a link is the same.
  const QString link = m_dir + QLatin1String("/link");
  ASSERT_TRUE(QFile::link(m_root, link));
  QDir().mkpath(m_root + QLatin1String("/c"));
  // The root comes as "link/", so comparing the texts would not match; the folders themselves have
  // to be compared or the real root would be removed.
  kvorg::RemoveEmptyFolders(m_root + QLatin1String("/c"), link + QLatin1Char('/'));
  EXPECT_FALSE(QFileInfo::exists(m_root + QLatin1String("/c")));
  EXPECT_TRUE(QFileInfo::exists(m_root));
}

TEST_F(Organizer, CleanUpKeepsHomeAndTheStandardUserFolders) {
  // The environment belongs to the whole process, so the old value is kept and put back at the
  // end.
  const QByteArray oldHome = qgetenv("HOME");
  const QString home = m_dir + QLatin1String("/home");
  // Points the home folder into the test's own folder, so the real one is never touched and the
  // standard folders are looked up here.
  qputenv("HOME", QFile::encodeName(home));
  for (const char* name : {"Downloads", "Music", "Desktop", "Documents", "Pictures", "Videos"}) {
    SCOPED_TRACE(name);
    const QString album = home + QLatin1Char('/') + QLatin1String(name) + QLatin1String("/Album");
    const QString source = MakeMp3(album + QLatin1String("/z.mp3"));
    TkvTrackList list;
    // The folder's name serves as the title, so the six passes get six different targets, such as
    // 01 - X - Music.mp3.
    TkvTrack* track = AddTrack(list, source, {"X", "Y", QLatin1String(name), "01", "", ""}, false);
    EXPECT_TRUE(OrganizeTrack(*track, SettingsFor(m_root)));
    // The album folder goes, but its parent stays even though it is now empty, because it is one
    // of the user's standard folders.
    EXPECT_FALSE(QFileInfo::exists(album));
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(album).path()));
  }
  // A file straight in the home folder: the home folder stays, though empty.
  QDir(home).removeRecursively();
  // Makes the home folder anew with this one file in it, so the move leaves it completely empty.
  const QString source = MakeMp3(home + QLatin1String("/z.mp3"));
  TkvTrack* track = AddTrack(m_list, source, {"X", "Y", "home", "01", "", ""}, false);
  EXPECT_TRUE(OrganizeTrack(*track, SettingsFor(m_root)));
  EXPECT_TRUE(QFileInfo::exists(home));
  // Put back for the tests that follow.
  qputenv("HOME", oldHome);
}

// ---------------------------------------------------------------------------
// Other file systems, a full disk, a read-only root, vanished files

TEST_F(Organizer, MoveToAnotherFileSystemCopiesThenDeletes) {
  // A rename cannot cross from one file system to another, so a mounted tmpfs forces the copying
  // way.
  TmpFs disk(m_dir + QLatin1String("/disk"), QStringLiteral("size=4m"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString root = m_dir + QLatin1String("/disk/R");
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  // If both folders were on one device, a plain rename would do and the test would prove nothing.
  ASSERT_FALSE(SameFileSystem(m_dir, m_dir + QLatin1String("/disk")));
  TkvTrack* track = AddTrack(m_list, source, kFull);
  ::chmod(QFile::encodeName(source).constData(), 0640);
  // Mode and time are taken before the move, since a copy gets new ones unless they are carried
  // over.
  struct stat before;
  ::stat(QFile::encodeName(source).constData(), &before);
  const QByteArray bytes = kvtest::ReadBytes(source);
  EXPECT_TRUE(OrganizeTrack(*track, SettingsFor(root)));
  const QString target = root + QLatin1String("/X/Y/03 - X - Z.mp3");
  EXPECT_EQ(track->FileName(), target);
  EXPECT_EQ(kvtest::ReadBytes(target), bytes);
  EXPECT_EQ(kvtest::ReadBytes(target).size(), QFileInfo(target).size());
  EXPECT_FALSE(QFileInfo::exists(source));
  EXPECT_FALSE(QFileInfo::exists(m_dir + QLatin1String("/In")));
  EXPECT_EQ(FilesBelow(root), QStringList{QStringLiteral("X/Y/03 - X - Z.mp3")});  // no temporary file left
  struct stat after;
  ::stat(QFile::encodeName(target).constData(), &after);
  // The mask drops the file type bits and leaves the permissions. 0640 was set above because it
  // differs from the usual default for new files.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Compared in whole seconds only.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(Organizer, CollisionOnAnotherFileSystemOverwritesNothing) {
  TmpFs disk(m_dir + QLatin1String("/disk"), QStringLiteral("size=4m"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString root = m_dir + QLatin1String("/disk/R");
  // The target is taken before the run, and its mark differs from the source's, so overwriting
  // would show in the bytes.
  const QString taken = MakeMp3(root + QLatin1String("/X/Y/03 - X - Z.mp3"), 'a');
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"), 'b');
  const QByteArray takenBytes = kvtest::ReadBytes(taken);
  const QByteArray sourceBytes = kvtest::ReadBytes(source);
  TkvTrack* track = AddTrack(m_list, source, kFull, false);
  EXPECT_THROW(OrganizeTrack(*track, SettingsFor(root)), EOrganizer);
  EXPECT_EQ(kvtest::ReadBytes(taken), takenBytes);
  EXPECT_EQ(kvtest::ReadBytes(source), sourceBytes);
  EXPECT_EQ(track->FileName(), source);
  // Hidden files are listed too, so a temporary copy left after the refusal would appear here.
  EXPECT_EQ(FilesBelow(root), QStringList{QStringLiteral("X/Y/03 - X - Z.mp3")});
}

TEST_F(Organizer, OriginalOnAReadOnlyDiskIsNotCopiedAway) {
  const QString ro = m_dir + QLatin1String("/ro");
  TmpFs disk(ro, QStringLiteral("size=1m"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString source = MakeMp3(ro + QLatin1String("/In/z.mp3"));
  // The disk has to be writable until the file is on it, and only then is it remounted read-only.
  ASSERT_EQ(::mount(nullptr, QFile::encodeName(ro).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  // The tags are set directly, as eyeD3 could no longer write to this disk.
  TkvTrack* track = AddTrack(m_list, source, kFull, false);
  // Copying would work but the original could not be deleted, so the song would exist twice; the
  // organizer has to refuse instead.
  EXPECT_THROW(OrganizeTrack(*track, SettingsFor(m_root)), EOrganizer);
  EXPECT_EQ(track->FileName(), source);
  EXPECT_TRUE(QFileInfo::exists(source));
  // The copy, if one was begun, must be gone from the root as well.
  EXPECT_TRUE(FilesBelow(m_root).isEmpty());
}

TEST_F(Organizer, MoveFromAnotherFileSystemRemovesNoMountPoint) {
  TmpFs disk(m_dir + QLatin1String("/disk"), QStringLiteral("size=4m"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString source = MakeMp3(m_dir + QLatin1String("/disk/In/z.mp3"));
  const QByteArray bytes = kvtest::ReadBytes(source);
  TkvTrack* track = AddTrack(m_list, source, kFull, false);
  EXPECT_TRUE(OrganizeTrack(*track, SettingsFor(m_root)));
  EXPECT_EQ(kvtest::ReadBytes(track->FileName()), bytes);
  // The folder inside the mounted disk is cleaned up as usual.
  EXPECT_FALSE(QFileInfo::exists(m_dir + QLatin1String("/disk/In")));
  // The emptied mount point itself stays.
  EXPECT_TRUE(kvorg::IsKeptFolder(m_dir + QLatin1String("/disk"), QString()));
  EXPECT_TRUE(QFileInfo(m_dir + QLatin1String("/disk")).isDir());
}

struct InterruptCase {
  const char* Name;
  // The point in a cross-device move at which the test breaks it off.
  kvorg::TkvMoveStep Step;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.Name; }
class OrganizerInterruptedMove : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(OrganizerInterruptedMove, LeavesAWholeCopyAndTheTrackOnAFileThatExists) {
  const QString dir = kvtest::FreshFolder(QLatin1String(GetParam().Name));
  TmpFs disk(dir + QLatin1String("/disk"), QStringLiteral("size=4m"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString source = MakeMp3(dir + QLatin1String("/In/z.mp3"));
  const QByteArray bytes = kvtest::ReadBytes(source);
  TkvTrackList list;
  TkvTrack* track = AddTrack(list, source, kFull, false);
  const kvorg::TkvMoveStep stop = GetParam().Step;
  // The hook is called at each step; throwing at the chosen one stands in for a program that dies
  // there.
  kvorg::SetMoveStepHook([stop](kvorg::TkvMoveStep step) {
    if (step == stop) throw std::runtime_error("interrupted");
  });
  // The exception is no EOrganizer and has to come out unchanged, which shows the move really
  // stopped at the hook.
  EXPECT_THROW(OrganizeTrack(*track, SettingsFor(dir + QLatin1String("/disk/R"))), std::runtime_error);
  // This test class has no TearDown of its own to clear the hook, so it is done here.
  kvorg::SetMoveStepHook({});
  // The track must still name the original, which is only removed after the copy is in place.
  EXPECT_EQ(track->FileName(), source);
  EXPECT_EQ(kvtest::ReadBytes(source), bytes);
  const QString target = dir + QLatin1String("/disk/R/X/Y/03 - X - Z.mp3");
  // If there is a target at all it has to be whole; a half-written file may never carry the final
  // name.
  if (QFileInfo::exists(target)) {
    EXPECT_EQ(kvtest::ReadBytes(target), bytes);
  }
  // After Copied the data is not yet under its final name; after Placed it is, and original and
  // copy both exist.
  EXPECT_EQ(QFileInfo::exists(target), stop == kvorg::TkvMoveStep::Placed);
}

INSTANTIATE_TEST_SUITE_P(Steps, OrganizerInterruptedMove,
                         ::testing::Values(InterruptCase{"copied", kvorg::TkvMoveStep::Copied},
                                           InterruptCase{"placed", kvorg::TkvMoveStep::Placed}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Organizer, FullDiskDuringACrossDeviceMoveLosesNothingAndTheRunGoesOn) {
  // Small enough that the first song cannot fit but the second one can.
  TmpFs disk(m_dir + QLatin1String("/disk"), QStringLiteral("size=64k"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString big = m_dir + QLatin1String("/In/big.mp3");
  QDir().mkpath(m_dir + QLatin1String("/In"));
  kvtest::MakeTone(big, 440, 8);  // some 130 KB, more than the disk holds
  // Makes sure the encoder really produced a file larger than the disk, or the error below would
  // never come.
  ASSERT_GT(QFileInfo(big).size(), 64 * 1024);
  const QByteArray bytes = kvtest::ReadBytes(big);
  const QString small = MakeMp3(m_dir + QLatin1String("/In/small.mp3"));
  AddTrack(m_list, big, {"X", "Y", "Big", "01", "", ""}, false);
  AddTrack(m_list, small, {"X", "Y", "Small", "02", "", ""}, false);

  TkvOrganizeRun run;
  run.Settings = SettingsFor(m_dir + QLatin1String("/disk/R"));
  // Walk gathers errors as texts instead of throwing, so one failing track does not end the run.
  run.Walk(m_list);
  ASSERT_EQ(run.Errors.size(), 1);
  EXPECT_TRUE(run.Errors.front().startsWith(QLatin1String("Unable to rename file.\nfrom: ") + big));
  // Only the small file was moved. It comes second, so the space taken by the failed copy must
  // have been freed before.
  EXPECT_EQ(run.Moved, 1);
  EXPECT_EQ(m_list.Get(0)->FileName(), big);
  EXPECT_EQ(kvtest::ReadBytes(big), bytes);
  EXPECT_TRUE(QFileInfo::exists(m_list.Get(1)->FileName()));
  EXPECT_TRUE(m_list.Get(1)->FileName().startsWith(m_dir + QLatin1String("/disk/R/")));
  // No half copy is left on the full disk.
  EXPECT_EQ(FilesBelow(m_dir + QLatin1String("/disk")), QStringList{QStringLiteral("R/X/Y/02 - X - Small.mp3")});
}

TEST_F(Organizer, ReadOnlyRootIsADirectoryErrorAndTheFileStays) {
  TmpFs disk(m_dir + QLatin1String("/ro"), QStringLiteral("ro,size=1m"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  TkvTrack* track = AddTrack(m_list, source, kFull, false);
  try {
    // The root exists but is read-only, so making the folder X/Y is the first thing that fails.
    OrganizeTrack(*track, SettingsFor(m_dir + QLatin1String("/ro")));
    FAIL() << "no error";
  } catch (const EOrganizer& e) {
    // The message names the full folder that was wanted, ending in a slash, not the level that
    // failed.
    EXPECT_EQ(e.Message(), QStringLiteral("Unable to creating directory.\ndir:  %1/ro/X/Y/\n").arg(m_dir) +
                               QString(103, QLatin1Char('-')));
  }
  EXPECT_TRUE(QFileInfo::exists(source));
  EXPECT_EQ(track->FileName(), source);
  // With no folder to make, the move itself is refused.
  TkvOrganizeSettings flat = SettingsFor(m_dir + QLatin1String("/ro"), odpNone);
  EXPECT_THROW(OrganizeTrack(*track, flat), EOrganizer);
  EXPECT_TRUE(QFileInfo::exists(source));
}

TEST_F(Organizer, FileWhereAFolderMustBeIsADirectoryError) {
  QDir().mkpath(m_root);
  // A plain file sits where the artist folder X should be, and it must not be replaced.
  kvtest::WriteBytes(m_root + QLatin1String("/X"), "not a folder");
  const QString source = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  TkvTrack* track = AddTrack(m_list, source, kFull, false);
  EXPECT_THROW(OrganizeTrack(*track, SettingsFor(m_root)), EOrganizer);
  EXPECT_EQ(kvtest::ReadBytes(m_root + QLatin1String("/X")), QByteArray("not a folder"));
  EXPECT_TRUE(QFileInfo::exists(source));
}

TEST_F(Organizer, VanishedFileIsARenameErrorAndTheRunGoesOn) {
  const QString gone = MakeMp3(m_dir + QLatin1String("/In/gone.mp3"));
  const QString stays = MakeMp3(m_dir + QLatin1String("/In/stays.mp3"));
  AddTrack(m_list, gone, {"X", "Y", "Gone", "01", "", ""}, false);
  AddTrack(m_list, stays, {"X", "Y", "Stays", "02", "", ""}, false);
  // Removed after the track was added, so the list still names a file that is no longer there.
  QFile::remove(gone);
  TkvOrganizeRun run;
  run.Settings = SettingsFor(m_root);
  run.Walk(m_list);
  ASSERT_EQ(run.Errors.size(), 1);
  EXPECT_TRUE(run.Errors.front().startsWith(QLatin1String("Unable to rename file.")));
  // The failed track keeps its old name, and the second track is still handled.
  EXPECT_EQ(m_list.Get(0)->FileName(), gone);
  EXPECT_EQ(m_list.Get(1)->FileName(), m_root + QLatin1String("/X/Y/02 - X - Stays.mp3"));
}

TEST_F(Organizer, UnreadableSourceFolderIsReportedAndTheRunGoesOn) {
  // As root no permission stops a rename; a folder that is not a folder does.
  const QString bad = m_dir + QLatin1String("/In/notafolder/z.mp3");
  QDir().mkpath(m_dir + QLatin1String("/In"));
  kvtest::WriteBytes(m_dir + QLatin1String("/In/notafolder"), "x");
  const QString good = MakeMp3(m_dir + QLatin1String("/In/good.mp3"));
  // The path leads through a plain file, so this source can never be opened or renamed.
  AddTrack(m_list, bad, {"X", "Y", "Bad", "01", "", ""}, false);
  AddTrack(m_list, good, {"X", "Y", "Good", "02", "", ""}, false);
  TkvOrganizeRun run;
  run.Settings = SettingsFor(m_root);
  run.Walk(m_list);
  EXPECT_EQ(run.Errors.size(), 1);
  EXPECT_EQ(run.Moved, 1);
  // The clean-up must not take the plain file for an empty folder and delete it.
  EXPECT_TRUE(QFileInfo::exists(m_dir + QLatin1String("/In/notafolder")));
}

TEST_F(Organizer, RunSkipsNewMissingAndPlayingTracks) {
  const QString fresh = MakeMp3(m_dir + QLatin1String("/In/new.mp3"));
  const QString missing = MakeMp3(m_dir + QLatin1String("/In/missing.mp3"));
  const QString playing = MakeMp3(m_dir + QLatin1String("/In/playing.mp3"));
  const QString plain = MakeMp3(m_dir + QLatin1String("/In/plain.mp3"));
  // AddTrack ends with flags 0, so the flag has to be set on its result.
  AddTrack(m_list, fresh, {"X", "Y", "New", "01", "", ""}, false)->SetFlags(tfNewlyAdded);
  // The file does exist on disk; the flag alone makes the run pass it over.
  AddTrack(m_list, missing, {"X", "Y", "Missing", "02", "", ""}, false)->SetFlags(tfFileNotFound);
  AddTrack(m_list, playing, {"X", "Y", "Playing", "03", "", ""}, false);
  AddTrack(m_list, plain, {"X", "Y", "Plain", "04", "", ""}, false);
  TkvOrganizeRun run;
  run.Settings = SettingsFor(m_root);
  // The playing track is recognised by its file name, so the file in use is not moved away.
  run.PlayingFileName = [playing] { return playing; };
  std::vector<int> progress;
  run.Progress = [&progress](int p) { progress.push_back(p); };
  run.Walk(m_list);
  EXPECT_EQ(run.Moved, 1);
  EXPECT_TRUE(run.Errors.isEmpty());
  EXPECT_EQ(m_list.Get(0)->FileName(), fresh);
  EXPECT_EQ(m_list.Get(1)->FileName(), missing);
  EXPECT_EQ(m_list.Get(2)->FileName(), playing);
  EXPECT_EQ(m_list.Get(3)->FileName(), m_root + QLatin1String("/X/Y/04 - X - Plain.mp3"));
  // Four tracks give steps of 25, skipped ones included, and 100 is not reported.
  EXPECT_EQ(progress, (std::vector<int>{25, 50, 75}));
  // Changes is a set of bits, so only the one of interest is tested.
  EXPECT_TRUE(run.Changes & TkvTrackList::pcTrackChanged);
}

// ---------------------------------------------------------------------------
// Runs through the organizer object, on its thread

class OrganizerRuns : public Organizer {
 protected:
  void SetUp() override {
    // The base goes first, because it fills in m_root, which the settings below need.
    Organizer::SetUp();
    m_organizer = TKivoObject::Create<TkvOrganizer>();
    m_organizer->DisableSaving();
    // The organizer gets its list through this callback, so it works on the fixture's own list.
    m_organizer->DatabaseList = [this] { return &m_list; };
    TkvOrganizeSettings s = SettingsFor(m_root);
    m_organizer->SetSettings(s);
    // A log left by an earlier test would make the checks for a missing log fail.
    QFile::remove(TkvOrganizer::LogFileName());
  }
  void TearDown() override {
    // The organizer goes first, while the list and the callbacks it uses still exist.
    m_organizer.reset();
    Organizer::TearDown();
  }
  // The message log is a file under the temporary root that other tests may also write to, so
  // tests look for a text in it and do not compare the whole.
  QString Messages() const { return kvtest::ReadTextFile(kvtest::TempRoot() + QLatin1String("/messages.log")); }

  TkvObjectPtr<TkvOrganizer> m_organizer;
};

TEST_F(OrganizerRuns, InteractiveRunMovesAndSavesTheErrorLog) {
  const QString good = MakeMp3(m_dir + QLatin1String("/In/good.mp3"));
  const QString bad = MakeMp3(m_dir + QLatin1String("/In/bad.mp3"));
  AddTrack(m_list, good, {"X", "Y", "Good", "01", "", ""});
  // Set directly, because the reader would have filled the missing title from the file name.
  AddTrack(m_list, bad, {"X", "Y", "", "02", "", ""}, false);
  int changes = 0;
  // Hooked up after the adds, so only the notices of the run are counted.
  m_list.OnChange = [&changes](TkvTrackList*) { ++changes; };
  m_organizer->OrganizeNow();
  // OrganizeNow returns while the work goes on in its own thread, so the test has to wait for the
  // end.
  EXPECT_TRUE(m_organizer->Running());
  ASSERT_TRUE(kvtest::WaitFor([this] { return !m_organizer->Running(); }, 30000));
  EXPECT_EQ(m_list.Get(0)->FileName(), m_root + QLatin1String("/X/Y/01 - X - Good.mp3"));
  EXPECT_EQ(m_list.Get(1)->FileName(), bad);
  EXPECT_EQ(changes, 1);  // one notice for the run
  EXPECT_FALSE(m_organizer->InteractiveRun());
  // The log holds the one error text and a line end, with nothing about the track that was moved.
  EXPECT_EQ(kvtest::ReadTextFile(TkvOrganizer::LogFileName()), OrganizerIncompleteTagsText(bad) + QLatin1Char('\n'));
  EXPECT_TRUE(Messages().contains(QStringLiteral("The organizer had errors, a log is saved to ") +
                                  TkvOrganizer::LogFileName()));
}

// Hears the broadcasts a window would show.
class Listener : public TKivoObject {
 public:
  Listener() {
    // Both handlers only collect; for progress WParam is the position and LParam the maximum.
    SetHandler(PM_TASKTEXT, [this](TkvMessage& m) { Texts << m.Text; });
    SetHandler(PM_PROGRESS, [this](TkvMessage& m) { Progress.push_back({int(m.WParam), int(m.LParam)}); });
  }
  QStringList Texts;
  std::vector<std::pair<int, int>> Progress;
};

TEST_F(OrganizerRuns, StatusTextAndProgressReachTheWindows) {
  auto listener = TKivoObject::Create<Listener>();
  for (int i = 0; i < 4; ++i)
    AddTrack(m_list, MakeMp3(m_dir + QStringLiteral("/In/%1.mp3").arg(i)),
             {"X", "Y", QStringLiteral("T%1").arg(i), "01", "", ""}, false);
  m_organizer->OrganizeNow();
  ASSERT_TRUE(kvtest::WaitFor([this] { return !m_organizer->Running(); }, 30000));
  // The texts arrive as messages and may come after the run has ended, so the test waits until
  // both are here.
  ASSERT_TRUE(kvtest::WaitFor([&] { return listener->Texts.size() == 2; }));
  // Handles events a little longer, so that a message too many would be noticed.
  kvtest::ProcessEventsFor(50);
  // The empty text at the end clears the status line.
  EXPECT_EQ(listener->Texts, (QStringList{QStringLiteral("Organizing files..."), QString()}));
  // Four tracks give 25, 50 and 75 of 100, and the final 0 resets the display.
  const std::vector<std::pair<int, int>> expected{{25, 100}, {50, 100}, {75, 100}, {0, 100}};
  EXPECT_EQ(listener->Progress, expected);
  EXPECT_FALSE(QFileInfo::exists(TkvOrganizer::LogFileName()));  // no errors, no log
}

TEST_F(OrganizerRuns, ScheduledRunKeepsNoLog) {
  const QString bad = MakeMp3(m_dir + QLatin1String("/In/bad.mp3"));
  const QString good = MakeMp3(m_dir + QLatin1String("/In/good.mp3"));
  // An empty artist makes the tags incomplete just as an empty title does.
  AddTrack(m_list, bad, {"", "Y", "T", "02", "", ""}, false);
  AddTrack(m_list, good, {"X", "Y", "Good", "01", "", ""}, false);
  // The short interval is set before the schedule is switched on, so the first run comes soon.
  m_organizer->SetOrganizeInterval(100);
  m_organizer->SetOrganize(true);
  // The schedule decides when the run begins, so the test waits for its result; Running() could
  // still be false because nothing has started.
  ASSERT_TRUE(kvtest::WaitFor([&] { return QFileInfo::exists(m_root + QLatin1String("/X/Y/01 - X - Good.mp3")); }, 30000));
  ASSERT_TRUE(kvtest::WaitFor([this] { return !m_organizer->Running(); }, 30000));
  // Switched off before the checks, so no new run starts during them.
  m_organizer->SetOrganize(false);
  // The error is kept in memory only. A second run before the switch-off would give the same
  // count: the bad track fails again and the good one is in place.
  EXPECT_EQ(m_organizer->LastErrors().size(), 1);
  EXPECT_FALSE(QFileInfo::exists(TkvOrganizer::LogFileName()));
}

TEST_F(OrganizerRuns, UnsavedTagsStopTheInteractiveRun) {
  const QString file = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  // Replaces the 0 set by AddTrack, so the list counts as having unsaved tags.
  AddTrack(m_list, file, kFull, false)->SetFlags(tfTagNotSaved);
  m_organizer->OrganizeNow();
  // The refusal is immediate and no thread is started; moving now could collide with the pending
  // write of the tag.
  EXPECT_FALSE(m_organizer->Running());
  EXPECT_TRUE(Messages().contains(
      QStringLiteral("You can't organize now because the database contains unsaved tags, try again later.")));
  EXPECT_TRUE(QFileInfo::exists(file));
  // A tag that cannot be written does not count as pending.
  m_list.Get(0)->SetFlags(tfTagNotSaved | tfTagReadOnly);
  // With the read-only flag added the tag can never be saved, so waiting for it would block the
  // organizer forever.
  m_organizer->OrganizeNow();
  EXPECT_TRUE(m_organizer->Running());
  m_organizer->Stop();
  // Stop waits for the run to end, so this holds as soon as it returns.
  EXPECT_FALSE(m_organizer->Running());
}

TEST_F(OrganizerRuns, BusyMaintenancePostponesAndStopJobsIsCalled) {
  const QString file = MakeMp3(m_dir + QLatin1String("/In/z.mp3"));
  AddTrack(m_list, file, kFull, false);
  bool busy = true;
  int stops = 0, ends = 0;
  // Stands in for the slot shared with other maintenance work: it refuses while taken and
  // otherwise takes the slot for the caller.
  m_organizer->TryBeginJob = [&busy] {
    if (busy) return false;
    busy = true;
    return true;
  };
  m_organizer->EndJob = [&busy, &ends] {
    busy = false;
    ++ends;
  };
  m_organizer->StopJobs = [&stops] { ++stops; };
  m_organizer->OrganizeNow();
  // An interactive start asks the other jobs to stop even though it cannot begin itself yet.
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(m_organizer->Running());
  EXPECT_TRUE(QFileInfo::exists(file));
  busy = false;
  // The slot is free now, so this start takes it, and busy is true again while the run lasts.
  m_organizer->StartOrganizing();
  EXPECT_TRUE(m_organizer->Running());
  EXPECT_TRUE(busy);
  ASSERT_TRUE(kvtest::WaitFor([this] { return !m_organizer->Running(); }, 30000));
  EXPECT_FALSE(busy);
  // EndJob came once, for the run that took the slot; the refused start must not release a slot it
  // never had.
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(OrganizerRuns, EmptyRootDisablesTheScheduleWithAnError) {
  // Long enough that the schedule does not fire by itself during the test.
  m_organizer->SetOrganizeInterval(600000);
  m_organizer->SetOrganize(true);
  m_organizer->SetOrganizeRootDir(QString());
  m_organizer->StartOrganizing();
  EXPECT_FALSE(m_organizer->Running());
  // Starting without a root switches the schedule off, so the same error does not come back at
  // every interval.
  EXPECT_FALSE(m_organizer->Organize());
  EXPECT_TRUE(Messages().contains(QStringLiteral("Unable to organize files (root directory missing)")));
}

TEST_F(OrganizerRuns, StopEndsARunOnALargeList) {
  // Many files, so the stop is likely to come in the middle of the run.
  for (int i = 0; i < 200; ++i) {
    const QString file = MakeMp3(m_dir + QStringLiteral("/In/%1.mp3").arg(i));
    AddTrack(m_list, file, {"X", "Y", QStringLiteral("T%1").arg(i), "01", "", ""}, false);
  }
  m_organizer->StartOrganizing();
  // Called right after the start, and it may take effect between any two tracks; the check below
  // holds wherever that is.
  m_organizer->Stop();
  EXPECT_FALSE(m_organizer->Running());
  // Every track names a file that exists, moved or not.
  for (int i = 0; i < m_list.Count(); ++i) EXPECT_TRUE(QFileInfo::exists(m_list.Get(i)->FileName()));
}

}  // namespace
