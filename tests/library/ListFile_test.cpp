// List files: what is written, every version that is read, and damaged,
// hostile and half-written files.
#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <atomic>
#include <random>
#include <thread>
#include <sys/stat.h>

#include "core/Log_kv.h"
#include "core/Streams_kv.h"
#include "library/Tracklist_kv.h"
#include "support/TestEnv.h"

namespace {

// The same date form as in the names of the kept copies, for example 2001-02-03.
QString Today() { return QDate::currentDate().toString("yyyy-MM-dd"); }

// The kept copies of damaged list files in a folder, by name.
QStringList DamagedCopies(const QString& folder) {
  return QDir(folder).entryList({"*.damaged"}, QDir::Files, QDir::Name);
}

// The application log of this test process, opened on first use.
QString LogText() {
  const QString home = kvtest::TempRoot() + "/loghome/";
  // The log is opened once. Tests that check for a log line call this function first for that
  // effect alone, before the action that should write the line.
  if (!LogIsOpen()) OpenLog(home);
  return kvtest::ReadTextFile(home + "logs/Application.log");
}

// Builds list files byte by byte, as the format describes them.
class FileBuilder {
 public:
  // The calls return the builder, so a record can be written as one chain. Numbers are copied in
  // the machine's own byte order with fixed widths: 8, 4, 1 and 8 bytes.
  FileBuilder& I64(qint64 v) { return Raw(&v, 8); }
  FileBuilder& I32(qint32 v) { return Raw(&v, 4); }
  FileBuilder& Byte(quint8 v) { return Raw(&v, 1); }
  FileBuilder& Double(double v) { return Raw(&v, 8); }
  // A text is its length in four bytes and then its bytes, with no terminator. "MP3" takes 7 bytes
  // and an empty text 4.
  FileBuilder& Text(const QByteArray& t) {
    I32(qint32(t.size()));
    bytes.append(t);
    return *this;
  }
  QByteArray bytes;

 private:
  FileBuilder& Raw(const void* p, int n) {
    bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
};

// The values of one record, with defaults that differ from what an unread field would hold. The
// format says "stale" on purpose: a reader that kept the stored name instead of deriving it from
// the file would be noticed.
struct Fields {
  QByteArray artist = "Artist", album = "Album", albumArtist = "Album Artist", genre = "Rock",
             title = "Title", fileName = "/music/a.mp3", year = "1999", trackNo = "07",
             bitRate = "192", format = "stale", comment = "Comment", picture = "";
  qint32 duration = 215, playCount = 4;
  quint8 rating = 3;
  // A half has an exact binary form, so the value can be compared without a tolerance after the
  // round trip.
  double fileDate = 45000.5;
};

// One record of a given version; oldFlags or flagText as that version has it.
void Record(FileBuilder& b, qint64 version, const Fields& f, qint32 oldFlags = 0,
            const QByteArray& flagText = "0100000000") {
  // The oldest two layouts begin each record with an extra four-byte number. The reader has to
  // step over it, or each field after it would be read from the wrong place.
  if (version <= 21000) b.I32(12345);
  b.Text(f.artist).Text(f.album).Text(f.albumArtist).Text(f.genre).Text(f.title).Text(f.fileName);
  b.I32(f.duration).Text(f.year).Text(f.trackNo).Text(f.bitRate).I32(f.playCount).Text(f.format);
  b.Byte(f.rating);
  // Whole thousands from 20000 to 23000 store the flags as a number, and 24000 stores them as
  // text. 22500 meets neither condition (22500 % 1000 is 500), so its records go straight from the
  // rating to the comment.
  if (version >= 20000 && version <= 23000 && version % 1000 == 0) b.I32(oldFlags);
  else if (version >= 24000) b.Text(flagText);
  if (version >= 21000) b.Text(f.comment);
  // The picture path and the file date came in together at 23000, so a record has both or neither.
  if (version >= 23000) b.Text(f.picture).Double(f.fileDate);
}

// Reads from memory without the handling that LoadFromFile puts around it: damage comes out as an
// exception, which the callers check for.
void Read(TkvTrackList& list, const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  list.ReadFromStream(buffer);
}

QByteArray Bytes(const TkvTrackList& list) {
  QByteArray out;
  list.WriteTo(out);
  return out;
}

// Fills the fields with values that are easy to lose: letters outside ASCII, quotes, a line break,
// a marker in place of a picture path. Then it compares field by field and finally byte by byte.
TEST(ListFile, EveryFieldRoundTrips) {
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  t->SetArtist("Ünïcode \"quoted\"");
  t->SetAlbum("Album");
  t->SetAlbumArtist("Various");
  t->SetGenre("Jazz");
  t->SetTitle("Line\nbreak");
  t->SetFileName("/music/x.mp3");
  t->SetDuration(3725);
  t->SetYear("2001");
  t->SetTrackNo("12");
  t->SetBitRate("900");
  t->SetPlayCount(77);
  t->SetRating(6);
  t->SetComment("c");
  t->SetPicturePath(TkvTrack::PictureClearMarker);
  // A quarter is exact in binary, so the plain comparison below holds.
  t->SetFileDate(46000.25);
  // Set after the other values, so the track is stored with exactly these flags whatever the
  // setters before it did to them.
  t->SetFlags(tfNone0 | tfTagNotSaved | tfTagHasImage);
  list.AddNew()->SetFileName("http://radio.example.com/stream");

  TkvTrackList back;
  Read(back, Bytes(list));
  EXPECT_EQ(back.FileVersion(), 24000);
  ASSERT_EQ(back.Count(), 2);
  const TkvTrack* r = back.Get(0);
  EXPECT_EQ(r->Artist(), t->Artist());
  EXPECT_EQ(r->Album(), "Album");
  EXPECT_EQ(r->AlbumArtist(), "Various");
  EXPECT_EQ(r->Genre(), "Jazz");
  EXPECT_EQ(r->Title(), "Line\nbreak");
  EXPECT_EQ(r->FileName(), "/music/x.mp3");
  EXPECT_EQ(r->Duration(), 3725);
  EXPECT_EQ(r->Year(), "2001");
  EXPECT_EQ(r->TrackNo(), "12");
  EXPECT_EQ(r->BitRate(), "900");
  EXPECT_EQ(r->PlayCount(), 77);
  EXPECT_EQ(r->Rating(), 6);
  EXPECT_EQ(r->Comment(), "c");
  EXPECT_EQ(r->PicturePath(), TkvTrack::PictureClearMarker);
  EXPECT_EQ(r->FileDate(), 46000.25);
  EXPECT_EQ(r->Flags(), t->Flags());
  // The test sets no format. Both the name and the type key come from the file name, and for a
  // stream address the key is "http".
  EXPECT_EQ(r->Format(), "MP3");
  EXPECT_EQ(r->TypeKey(), ".mp3");
  EXPECT_EQ(r->Owner(), &back);
  EXPECT_EQ(back.Get(1)->TypeKey(), "http");
  EXPECT_TRUE(back.Get(1)->HasFlag(tfTagReadOnly)) << "the format table marks radio tags read-only";
  EXPECT_EQ(Bytes(back), Bytes(list)) << "a loaded list writes the same bytes";
}

// Compares with bytes built by hand, so a change made to writer and reader alike, which a round
// trip would not notice, fails here. The whole file is 100 bytes: 12 for the header and 88 for the
// one record.
TEST(ListFile, TheWrittenLayoutIsExact) {
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  t->SetFileName("/a.mp3");
  // Bits 1 and 9. In the flag text the first character is bit 0, so the ones stand at positions 1
  // and 9 of the ten: "0100000001".
  t->SetFlags(0x0202);
  FileBuilder b;
  b.I64(24000).I32(1);
  Fields f;
  // The braces set the twelve texts. The numbers after them in the struct keep their defaults,
  // such as 215 for the duration, and so are cleared one by one below.
  f = Fields{"", "", "", "", "", "/a.mp3", "", "", "", "MP3", "", ""};
  f.duration = 0;
  f.playCount = 0;
  f.rating = 0;
  f.fileDate = 0;
  Record(b, 24000, f, 0, "0100000001");
  EXPECT_EQ(Bytes(list), b.bytes);
}

// With no tracks not even the version and count are written, so the file has zero bytes. Loading
// it counts as success: it empties the list and does not mark it damaged or modified.
TEST(ListFile, AnEmptyListIsAnEmptyFileAndBack) {
  const QString file = kvtest::TempRoot() + "/empty.kvd";
  TkvTrackList list;
  list.SetListFile(file);
  list.SaveToFile();
  EXPECT_EQ(QFile(file).size(), 0);
  TkvTrackList back;
  // A track to be replaced, so that a load which did nothing would not pass for a load of an empty
  // list.
  back.AddNew();
  back.SetListFile(file);
  back.LoadFromFile();
  EXPECT_EQ(back.Count(), 0);
  EXPECT_FALSE(back.Modified());
}

TEST(ListFile, RadioStationsStoreNoFlags) {
  TkvTrackList radio;
  radio.Name = "Radio";
  radio.AddNew()->SetFileName("http://radio.example.com/stream");
  const QByteArray bytes = Bytes(radio);
  TkvTrackList back;
  Read(back, bytes);
  ASSERT_EQ(back.Count(), 1);
  // Compared for equality, so none of the flags a new track starts with may be left on a track
  // whose flag text is empty.
  EXPECT_EQ(back.Get(0)->Flags(), tfTagReadOnly) << "only what the format table gives";
  FileBuilder b;
  b.I64(24000).I32(1);
  Fields f{"", "", "", "", "", "http://radio.example.com/stream", "", "", "", "RADIO", "", ""};
  f.duration = f.playCount = 0;
  f.rating = 0;
  f.fileDate = 0;
  // An empty flag text still takes its four length bytes, which keeps the comment after it in
  // place.
  Record(b, 24000, f, 0, "");
  EXPECT_EQ(bytes, b.bytes);
}

TEST(ListFile, EveryOlderVersionReadsWithItsFieldsAndFlags) {
  // Each row gives a layout, the flags as that layout stores them and the flags expected after
  // reading. 0x101 gives the same as 1, because the high byte is ignored. "1x1" gives 0x0005: a
  // character other than 1 leaves its bit clear. Twenty ones give 0xFFFF, as the flags have 16
  // bits.
  struct Case {
    qint64 version;
    qint32 oldFlags;
    QByteArray flagText;
    quint16 flags;
    bool hasComment;
    bool hasPicture;
  } cases[] = {
      {20000, 8, "", tfTagReadOnly, false, false},
      {21000, 1, "", tfNewlyAdded | tfTagNotRead | tfTagNotValid | tfTagNotSaved, true, false},
      {22000, 2, "", tfFileNotFound | tfTagNotRead | tfTagNotSupported | tfTagNotSaved, true, false},
      {23000, 8, "", tfTagReadOnly, true, true},
      {23000, 0x101, "", tfNewlyAdded | tfTagNotRead | tfTagNotValid | tfTagNotSaved, true, true},
      {24000, 0, "0100000001", 0x0202, true, true},
      {24000, 0, "1x1", 0x0005, true, true},
      {24000, 0, "11111111111111111111", 0xFFFF, true, true},
      {22500, 0, "", TkvTrack::NewTrackFlags, true, false},  // no flags in this version
  };
  for (const Case& c : cases) {
    Fields f;
    f.rating = 9;  // out of range: reads as none
    FileBuilder b;
    b.I64(c.version).I32(2);
    Record(b, c.version, f, c.oldFlags, c.flagText);
    Record(b, c.version, f, c.oldFlags, c.flagText);
    TkvTrackList list;
    ASSERT_NO_THROW(Read(list, b.bytes)) << c.version;
    ASSERT_EQ(list.Count(), 2) << c.version;
    // The second of two equal records is checked. If the first were read with one field too many
    // or too few, the second would start at the wrong byte and its values would not match.
    const TkvTrack* t = list.Get(1);
    SCOPED_TRACE(c.version);
    EXPECT_EQ(list.FileVersion(), c.version);
    EXPECT_EQ(t->Artist(), "Artist");
    EXPECT_EQ(t->FileName(), "/music/a.mp3");
    EXPECT_EQ(t->Duration(), 215);
    EXPECT_EQ(t->BitRate(), "192");
    EXPECT_EQ(t->PlayCount(), 4);
    EXPECT_EQ(t->Rating(), 0);
    EXPECT_EQ(t->Format(), "MP3") << "the stored format name is replaced";
    EXPECT_EQ(t->Flags(), c.flags);
    EXPECT_EQ(t->Comment(), c.hasComment ? "Comment" : "");
    // The date goes by the picture column because both fields entered the layout with the same
    // version.
    EXPECT_EQ(t->FileDate(), c.hasPicture ? 45000.5 : 0.0);
  }
}

// The format text is only text: records of the newer formats read in every
// layout, and the written file holds them as any other track.
TEST(ListFile, TheNewerFormatsReadInEveryLayout) {
  struct Format {
    const char* file;
    const char* name;
  } formats[] = {{"/music/a.opus", "OPUS"}, {"/music/a.oga", "OGA"}, {"/music/a.wv", "WAVPACK"},
                 {"/music/a.aif", "AIFF"},  {"/music/a.mka", "MKA"}, {"/music/a.dsf", "DSF"},
                 {"/music/a.dff", "DFF"}};
  // 22500 is in the list as the layout without flags.
  for (qint64 version : {20000, 21000, 22000, 22500, 23000, 24000}) {
    FileBuilder b;
    b.I64(version).I32(qint32(std::size(formats)));
    for (const Format& format : formats) {
      Fields f;
      f.fileName = format.file;
      f.format = format.name;
      // One call serves all layouts: the old number is used up to 23000, the text of zeros at
      // 24000.
      Record(b, version, f, 0, "0000000000");
    }
    TkvTrackList list;
    ASSERT_NO_THROW(Read(list, b.bytes)) << version;
    ASSERT_EQ(list.Count(), int(std::size(formats))) << version;
    for (int i = 0; i < list.Count(); ++i) {
      SCOPED_TRACE(std::to_string(version) + " " + formats[i].file);
      const TkvTrack* t = list.Get(i);
      EXPECT_EQ(t->FileName(), formats[i].file);
      EXPECT_EQ(t->Format(), formats[i].name);
      EXPECT_EQ(t->Artist(), "Artist");
      EXPECT_EQ(t->Duration(), 215);
      EXPECT_EQ(t->Comment(), version >= 21000 ? "Comment" : "");
      // No record here stores this flag, since the old number is 0 and the flag text holds zeros.
      // It comes from the format of the file.
      EXPECT_TRUE(t->HasFlag(tfTagReadOnly));
    }
    // Written in the current layout and read back unchanged.
    TkvTrackList again;
    ASSERT_NO_THROW(Read(again, Bytes(list)));
    // The first write turns each older layout into the current one. From there on reading and
    // writing must change nothing more.
    EXPECT_EQ(Bytes(again), Bytes(list));
    for (const Format& format : formats) EXPECT_TRUE(Bytes(list).contains(format.name));
  }
}

TEST(ListFile, OldFlagConversion) {
  // The old numbers are a code of their own, not the same bits: 8 becomes the read-only flag, and
  // 1 becomes four flags at once.
  EXPECT_EQ(TkvTrackList::ConvertOldFlags(8), tfTagReadOnly);
  EXPECT_EQ(TkvTrackList::ConvertOldFlags(1),
            tfNewlyAdded | tfTagNotRead | tfTagNotValid | tfTagNotSaved);
  EXPECT_EQ(TkvTrackList::ConvertOldFlags(0xFF00), 0) << "only the low byte counts";
}

TEST(ListFile, TextsOfTheFileAreKeptAsTheyAre) {
  Fields f;
  f.title = "  padded title  ";
  // The record is built by hand, so the padded title reaches the file without passing through a
  // setter.
  FileBuilder b;
  b.I64(24000).I32(1);
  Record(b, 24000, f);
  const QString file = kvtest::TempRoot() + "/raw.kvd";
  ASSERT_TRUE(kvtest::WriteBytes(file, b.bytes));
  TkvTrackList list;
  list.SetListFile(file);
  list.LoadFromFile();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Get(0)->Title(), "  padded title  ");
  // Loading must not look like editing: a track marked as changed would have its tags written
  // later, and a modified list would be saved again.
  EXPECT_FALSE(list.Get(0)->HasFlag(tfTagNotSaved));
  EXPECT_FALSE(list.Modified());
}

// Damaged and hostile files: the complete records before the damage stay, the
// failure is reported quietly, nothing huge is allocated.
TEST(ListFile, DamagedAndHostileFilesKeepWhatCameBefore) {
  // The header promises three records. The offset after the second is kept, so that the cases can
  // cut there or put something else in place of the third.
  FileBuilder good;
  good.I64(24000).I32(3);
  Fields f;
  Record(good, 24000, f);
  Record(good, 24000, f);
  const qsizetype twoRecords = good.bytes.size();
  Record(good, 24000, f);

  // Two good records and then a lone text length where the third begins. The reader has to check
  // the length against the bytes that are left before it reserves memory.
  auto hostileText = [&](qint32 length) {
    FileBuilder b;
    b.bytes = good.bytes.left(twoRecords);
    b.I32(length);  // the artist of the third record
    return b.bytes;
  };
  FileBuilder absurdCount;
  // 2147483647 records are announced and two follow. Memory reserved by this count would be
  // enormous, so the count has to be treated as a claim and not as a size.
  absurdCount.I64(24000).I32(0x7FFFFFFF);
  Record(absurdCount, 24000, f);
  Record(absurdCount, 24000, f);
  FileBuilder negativeCount;
  negativeCount.I64(24000).I32(-5);
  Record(negativeCount, 24000, f);
  FileBuilder earlyVersion;
  earlyVersion.I64(5).I32(1);
  Record(earlyVersion, 24000, f);
  FileBuilder negativeVersion;
  negativeVersion.I64(-24000).I32(1);
  Record(negativeVersion, 24000, f);

  // The cuts fall in different places: 5 bytes off the end lands inside the eight-byte date of the
  // third record, and 6 bytes in all is not even a whole version number.
  struct Case {
    const char* what;
    QByteArray bytes;
    int tracks;
    bool quietError;
  } cases[] = {
      {"cut inside the third record", good.bytes.left(good.bytes.size() - 5), 2, true},
      {"cut after the second record", good.bytes.left(twoRecords), 2, true},
      {"cut inside the header", good.bytes.left(6), 0, true},
      {"a negative text length", hostileText(-1), 2, true},
      {"a text length of 2 GB", hostileText(0x7FFFFFFF), 2, true},
      {"a count far beyond the records", absurdCount.bytes, 2, true},
      {"a negative count", negativeCount.bytes, 0, true},
      {"a version before the first list files", earlyVersion.bytes, 0, true},
      {"a negative version", negativeVersion.bytes, 0, true},
      {"the whole file", good.bytes, 3, false},
  };
  // Opens the log before the loop, so that the first case is logged as well.
  LogText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The position in the table names the folder, so each case sees its own kept copies alone.
    // This needs the loop variable to be a reference into the table.
    const QString folder = kvtest::FreshFolder(QString::number(&c - cases));
    const QString file = folder + "/damaged.kvd";
    ASSERT_TRUE(kvtest::WriteBytes(file, c.bytes));
    const QString messages = kvtest::TempRoot() + "/messages.log";
    // Removed in each round, because the check below takes the mere existence of the file as a
    // sign that a message was shown.
    QFile::remove(messages);

    TkvTrackList list;
    int notices = 0;
    list.OnChange = [&](TkvTrackList*) { ++notices; };
    list.SetListFile(file);
    list.LoadFromFile();
    EXPECT_EQ(list.Count(), c.tracks);
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Get(i)->Title(), "Title");
    // One notice for a load, whether it brought in no tracks, two or three.
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(QFile::exists(messages), false) << "quiet: nothing is shown";
    EXPECT_EQ(list.Damaged(), c.quietError);
    EXPECT_TRUE(DamagedCopies(folder).isEmpty()) << "kept only when the file is saved over";
    // What the list could not read survives the save over the file.
    list.SaveToFile();
    const QStringList kept = DamagedCopies(folder);
    if (c.quietError) {
      ASSERT_EQ(kept.size(), 1);
      EXPECT_EQ(kept[0], "damaged.kvd." + Today() + ".damaged");
      // The copy holds the file as it was before the save, with the part that could not be read.
      EXPECT_TRUE(kvtest::ReadBytes(folder + "/" + kept[0]) == c.bytes);
      EXPECT_TRUE(LogText().contains("did not load whole: its damaged file is kept as " + folder + "/" + kept[0]));
    } else {
      EXPECT_TRUE(kept.isEmpty());
    }
    // Reading the stream directly reports the damage.
    TkvTrackList direct;
    QBuffer buffer;
    buffer.setData(c.bytes);
    buffer.open(QIODevice::ReadOnly);
    if (c.quietError) {
      // The same bytes that LoadFromFile took quietly throw here, so a caller of ReadFromStream
      // has to be ready for EReadError.
      EXPECT_THROW(direct.ReadFromStream(buffer), EReadError);
    } else {
      EXPECT_NO_THROW(direct.ReadFromStream(buffer));
    }
  }
}

TEST(ListFile, EachDamagedLoadKeepsItsOwnCopy) {
  const QString folder = kvtest::FreshFolder();
  const QString file = folder + "/list.kvd";
  FileBuilder cut;
  cut.I64(24000).I32(2);
  // The header announces two records, but five letters follow. Their first four are taken as the
  // length of the artist, far more than the file holds, so the load ends as damaged.
  ASSERT_TRUE(kvtest::WriteBytes(file, cut.bytes + "first"));
  TkvTrackList list;
  list.SetListFile(file);
  list.LoadFromFile();
  list.SaveToFile();
  ASSERT_TRUE(kvtest::WriteBytes(file, cut.bytes + "second"));
  // The same list object loads again. The damage has to be noted anew for this file although the
  // save before had dealt with the first one.
  list.LoadFromFile();
  list.SaveToFile();
  list.SaveToFile();  // kept once: the file it saves over now is whole
  const QString stem = folder + "/list.kvd." + Today();
  // Sorted by name, the second copy comes first, because "-" sorts before ".". A second copy on
  // the same day gets "-2" after the date instead of replacing the first.
  EXPECT_EQ(DamagedCopies(folder), QStringList({"list.kvd." + Today() + "-2.damaged", "list.kvd." + Today() + ".damaged"}));
  EXPECT_TRUE(kvtest::ReadBytes(stem + ".damaged").endsWith("first"));
  EXPECT_TRUE(kvtest::ReadBytes(stem + "-2.damaged").endsWith("second"));
}

// A damaged file that cannot be kept is not saved over: the list stays
// modified and the file as it was.
TEST(ListFile, ADamagedFileThatCannotBeKeptIsNotSavedOver) {
  LogText();
  const QString folder = kvtest::FreshFolder();
  // A name so long that no longer name fits beside it, not even for root.
  const QString file = folder + "/" + QString(250, 'l') + ".kvd";
  FileBuilder cut;
  cut.I64(24000).I32(2);
  const QByteArray bytes = cut.bytes + "cut short";
  ASSERT_TRUE(kvtest::WriteBytes(file, bytes));
  TkvTrackList list;
  list.Name = "Database";
  list.SetListFile(file);
  list.LoadFromFile();
  // Gives the list something worth saving. Without a change the untouched file would prove less.
  list.AddNew()->SetFileName("/m/new.mp3");
  list.SaveToFile();
  EXPECT_TRUE(kvtest::ReadBytes(file) == bytes);
  EXPECT_TRUE(list.Modified());
  // Both marks stay set after the refusal, so a later save again has to keep the damaged file
  // before it may write.
  EXPECT_TRUE(list.Damaged());
  EXPECT_TRUE(LogText().contains("Error! List Database not saved: its damaged file could not be kept"))
      << LogText().toStdString();
}

// A list whose load is due is never saved over its file before the load.
TEST(ListFile, AListNotYetLoadedIsNotSaved) {
  LogText();
  const QString folder = kvtest::FreshFolder();
  const QString file = folder + "/list.kvd";
  TkvTrackList stored;
  stored.SetListFile(file);
  for (const char* name : {"/m/a.mp3", "/m/b.mp3"}) stored.AddNew()->SetFileName(name);
  stored.SaveToFile();
  const QByteArray bytes = kvtest::ReadBytes(file);

  TkvTrackList list;
  list.Name = "Queue";
  list.SetListFile(file);
  // From here until the load the list counts as not yet loaded, and saving is refused with a
  // warning. Otherwise the single early track would replace the two stored ones.
  list.ExpectLoad();
  list.AddNew()->SetFileName("/m/early.mp3");
  list.SaveToFile();
  EXPECT_TRUE(kvtest::ReadBytes(file) == bytes);
  EXPECT_TRUE(LogText().contains("Warning! List Queue not saved: it has not been loaded yet"));
  list.LoadFromFile();
  EXPECT_FALSE(list.LoadPending());
  // The load replaces the content and does not merge: the early track is gone and the two stored
  // ones are there.
  EXPECT_EQ(list.Count(), 2);
  list.AddNew()->SetFileName("/m/c.mp3");
  list.SaveToFile();
  TkvTrackList back;
  back.SetListFile(file);
  back.LoadFromFile();
  // Two loaded tracks and the one added after the load show that saving works again once the load
  // is done.
  EXPECT_EQ(back.Count(), 3);
}

// What is not a list file is never read: no device, pipe or folder, nothing
// larger than a list can be.
TEST(ListFile, OnlyARegularFileOfAListFilesSizeIsRead) {
  const QString folder = kvtest::FreshFolder();
  const QString pipe = folder + "/pipe.kvd";
  // A pipe without a writer blocks whoever opens it for reading, so the kind of file has to be
  // known before the read.
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  const QString huge = folder + "/huge.kvd";
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One byte over the limit, the smallest size that must be refused.
    ASSERT_TRUE(file.resize(TkvListFileData::MaxBytes + 1));  // sparse: costs no disk
  }
  FileBuilder small;
  small.I64(24000).I32(1);
  Record(small, 24000, Fields());
  const QString good = folder + "/good.kvd";
  ASSERT_TRUE(kvtest::WriteBytes(good, small.bytes));

  // Each refusal has its own reason. /dev/zero would deliver bytes without end, so a reader that
  // trusted it to finish would not return.
  const struct {
    QString path;
    const char* reason;  // empty when it is read
  } rows[] = {
      {"/dev/zero", "not a regular file"},
      {pipe, "not a regular file"},
      {folder, "directory"},
      {huge, "larger than a list file can be"},
      {folder + "/missing.kvd", "No such file"},
      {good, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    TkvListFileData data;
    QString error;
    const bool opened = data.Open(row.path, &error);
    // An empty reason marks the row that must open, so its first character is the terminating
    // zero.
    EXPECT_EQ(opened, *row.reason == 0);
    EXPECT_TRUE(error.contains(row.reason, Qt::CaseInsensitive)) << error.toStdString();
    // After a refusal the data is an empty view, so nothing of the file can be taken for content.
    EXPECT_TRUE(data.Bytes() == (opened ? QByteArrayView(small.bytes) : QByteArrayView()));
  }
}

// Loading what is not a list file changes nothing: the list keeps its tracks
// and, not being modified, is never saved over that file.
TEST(ListFile, LoadingWhatIsNotAListFileLeavesListAndFileAlone) {
  const QString folder = kvtest::FreshFolder();
  const QString huge = folder + "/huge.kvd";
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(TkvListFileData::MaxBytes + 1));
  }
  FileBuilder negativeCount;
  negativeCount.I64(24000).I32(-1);
  QByteArray noise(4096, Qt::Uninitialized);
  // The fixed seed gives the same noise in each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (char& c : noise) c = char(random());
  // A valid version and a count of -1 take the place of the first 12 bytes. The file thus passes
  // the version check and fails at the count, while the third file fails at its version of 12.
  noise.replace(0, 12, negativeCount.bytes);
  const QString noiseFile = folder + "/noise.kvd";
  ASSERT_TRUE(kvtest::WriteBytes(noiseFile, noise));
  FileBuilder early;
  early.I64(12).I32(0);
  const QString earlyFile = folder + "/early.kvd";
  ASSERT_TRUE(kvtest::WriteBytes(earlyFile, early.bytes));

  for (const QString& file : {huge, noiseFile, earlyFile}) {
    SCOPED_TRACE(file.toStdString());
    QFile::remove(kvtest::TempRoot() + "/messages.log");
    const qint64 sizeBefore = QFileInfo(file).size();
    // The huge file is not read into memory. Its empty head skips the comparison of bytes below,
    // and its size is compared instead.
    const QByteArray head = file == huge ? QByteArray() : kvtest::ReadBytes(file);
    TkvTrackList list;
    list.AddNew()->SetFileName("/music/kept.mp3");
    // Adding the track marked the list as modified. Cleared here, so that the check after the load
    // shows what the load did.
    list.SetModified(false);
    list.SetListFile(file);
    list.LoadFromFile();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Get(0)->FileName(), "/music/kept.mp3");
    EXPECT_FALSE(list.Modified()) << "it would be saved over the file";
    EXPECT_EQ(QFileInfo(file).size(), sizeBefore);
    if (!head.isEmpty()) {
      EXPECT_TRUE(kvtest::ReadBytes(file) == head);
    }
    EXPECT_FALSE(QFile::exists(kvtest::TempRoot() + "/messages.log")) << "quiet: nothing is shown";
  }
}

// A file stands where a folder would be needed, so the save fails whatever rights the user has.
// The list has to stay modified, or the track would be lost without another attempt.
TEST(ListFile, AFileThatCannotBeWrittenStaysModified) {
  const QString blocker = kvtest::TempRoot() + "/not-a-folder";
  kvtest::WriteTextFile(blocker, "x");
  TkvTrackList list;
  list.AddNew()->SetFileName("/a.mp3");
  list.SetListFile(blocker + "/list.kvd");
  list.SaveToFile();
  EXPECT_TRUE(list.Modified());
  list.SetListFile(kvtest::TempRoot() + "/ok/list.kvd");  // saves to the old name first
  list.SaveToFile();
  EXPECT_FALSE(list.Modified());
  // The test does not make the folder "ok" itself, so the save has to create what is missing on
  // the way to the file.
  EXPECT_GT(QFile(kvtest::TempRoot() + "/ok/list.kvd").size(), 0);
}

// A missing file is treated as an empty list and clears the tracks, unlike a file that is there
// but is no list file, which leaves them alone.
TEST(ListFile, AMissingFileLoadsAnEmptyList) {
  TkvTrackList list;
  list.AddNew();
  list.SetListFile(kvtest::TempRoot() + "/none.kvd");
  list.LoadFromFile();
  EXPECT_EQ(list.Count(), 0);
}

// The killed process gets no chance to clean up, since SIGKILL cannot be caught. What stands under
// the file's name must therefore be whole at each moment. The rounds share one file, so later ones
// also kill a writer that is replacing an existing list.
TEST(ListFile, ASaveKilledHalfwayLeavesAWholeFile) {
  const QString file = kvtest::TempRoot() + "/killed.kvd";
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    QProcess writer;
    writer.start(QStringLiteral(KIVO_BINARY_DIR "/tests/list_writer"), {file});
    // The first output shows that the writer is running. Without it the kill could come before the
    // process has done anything.
    ASSERT_TRUE(writer.waitForReadyRead(10000));
    ASSERT_TRUE(kvtest::WaitFor([&] { return QFile::exists(file); }));
    // A random delay makes the kill fall at different points of a save. The seed is fixed, so the
    // delays repeat from run to run.
    QThread::msleep(std::uniform_int_distribution<int>(5, 120)(random));
    ::kill(pid_t(writer.processId()), SIGKILL);
    writer.waitForFinished(5000);

    TkvTrackList list;
    // Read throws on a cut record, so this line is the check for a whole file. The count after it
    // accepts the two full sizes and nothing in between.
    ASSERT_NO_THROW(Read(list, kvtest::ReadBytes(file))) << "round " << round;
    EXPECT_TRUE(list.Count() == 1000 || list.Count() == 3000) << list.Count();
  }
}

}  // namespace

// A large list is written in steps of the lock; the file is the same as one
// written in one piece, and a list changed by another thread during the saves
// is always written whole.
TEST(ListFile, ALargeListWrittenInStepsIsWholeWhileItChanges) {
  const QString file = kvtest::FreshFolder() + "/large.kvd";
  TkvTrackList list;
  for (int i = 0; i < 10000; ++i) list.AddNew()->SetFileName(QString("/m/%1.mp3").arg(i));
  list.SetListFile(file);
  list.SaveToFile();
  QByteArray whole;
  // WriteTo gives the list in one piece, as the yardstick for the file that SaveToFile wrote in
  // steps.
  list.WriteTo(whole);
  EXPECT_TRUE(kvtest::ReadBytes(file) == whole);

  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int round = 0; !done; ++round) {
      list.Move(0, list.Count() - 1);
      {
        // Tracks change only under the lock, as every writer of the program does.
        TkvListLocker lock;
        // The lock covers both the addition and the file name, so a save cannot catch the new
        // track without its name. The inner braces release it before the deletion.
        list.AddNew()->SetFileName(QString("/m/new%1.mp3").arg(round));
      }
      // One track is added and one deleted in each round, so the list swings between 10000 and
      // 10001 and does not grow with the number of rounds.
      list.Delete(round % list.Count());
      TkvListLocker lock;
      if (TkvTrack* t = list.Get(round % 10000)) t->SetTitle(QString("Title %1").arg(round));
    }
  });
  for (int save = 0; save < 20; ++save) {
    // Set by hand, so that each of the 20 rounds really writes, whether or not the other thread
    // has changed something since the last save.
    list.SetModified(true);
    list.SaveToFile();
    // A separate list that the other thread does not know, so its count stands still while it is
    // checked.
    TkvTrackList back;
    back.SetListFile(file);
    back.LoadFromFile();
    // EXPECT and not ASSERT inside this loop: an early return would destroy a thread that has not
    // been joined, and that ends the whole program.
    EXPECT_FALSE(back.Damaged());
    // Between an addition and a deletion of the other thread, or not.
    EXPECT_TRUE(back.Count() == 10000 || back.Count() == 10001) << back.Count();
  }
  // Has to come before the join, because the other thread loops until it sees this flag.
  done = true;
  changer.join();
}
