// The list upgrade of old versions at start-up, with its progress window, on
// list files written in the old layout: the radio stations lose their old
// flags, the library's tracks have their tags read again from real MP3 files,
// and both lists are saved in the current layout.
#include "ui/ProgressFrm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/Core_kv.h"
#include "core/Helpers_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

// GoogleTest finds this by the type of its argument and prints a QString as readable text in a
// failed comparison. It stands outside the unnamed namespace, beside QString itself, because that
// is where the lookup goes.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString Messages() { return kvtest::ReadTextFile(kvtest::TempRoot() + "/messages.log"); }

// A list file of an old version, byte by byte as that version wrote it.
class OldListFile {
 public:
  // The file starts with the version in 8 bytes and the count in 4. The count is written at once
  // and not corrected later, so it must equal the number of Record calls that follow.
  OldListFile(qint64 version, qint32 count) : m_version(version) { I64(version).I32(count); }
  // The fields depend on the version: up to 21000 a number leads the record, from 21000 a comment
  // follows the flags, and from 23000 another text and a double come after it. Version 21000 thus
  // has both the number and the comment.
  OldListFile& Record(const QByteArray& artist, const QByteArray& title, const QByteArray& file, qint32 oldFlags) {
    if (m_version <= 21000) I32(12345);
    Text(artist).Text("Album").Text("").Text("Rock").Text(title).Text(file);
    I32(215).Text("1999").Text("07").Text("192").I32(4).Text("MP3").Byte(3);
    I32(oldFlags);
    if (m_version >= 21000) Text("old comment");
    if (m_version >= 23000) Text("").Double(45000.5);
    return *this;
  }
  void Save(const QString& path) const {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(kvtest::WriteBytes(path, m_bytes));
  }

 private:
  OldListFile& I64(qint64 v) { return Raw(&v, 8); }
  OldListFile& I32(qint32 v) { return Raw(&v, 4); }
  OldListFile& Byte(quint8 v) { return Raw(&v, 1); }
  OldListFile& Double(double v) { return Raw(&v, 8); }
  // A text is its length in bytes as 4 bytes, then the bytes without an end mark: "Album" takes 9
  // bytes, an empty text 4.
  OldListFile& Text(const QByteArray& t) {
    I32(qint32(t.size()));
    m_bytes.append(t);
    return *this;
  }
  OldListFile& Raw(const void* p, int n) {
    m_bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
  qint64 m_version;
  QByteArray m_bytes;
};

// A missing or too short file gives 0, which no comparison here takes for the current version.
qint64 FileVersion(const QString& path) {
  const QByteArray bytes = kvtest::ReadBytes(path);
  qint64 version = 0;
  if (bytes.size() >= 8) memcpy(&version, bytes.constData(), 8);
  return version;
}

// The real window, with what it showed written down.
struct Shown {
  QString title;
  int maximum = -1;
  // The two flags start as the opposite of what is expected, so a Start or Stop that is never
  // called makes the test fail.
  bool visibleAtStart = false;
  bool visibleAtEnd = true;
  QString barName;
  std::vector<int> positions;
};

// Each override lets the real window act first and then notes what its widgets say, not the
// arguments it was given. The notes are kept outside because they are read after the window is
// gone.
class WatchedProgressForm : public TkvProgressForm {
 public:
  explicit WatchedProgressForm(Shown& shown) : m_shown(shown) {}
  void Start(const QString& title, int maximum) override {
    TkvProgressForm::Start(title, maximum);
    m_shown.title = windowTitle();
    m_shown.maximum = Bar().maximum();
    m_shown.visibleAtStart = isVisible();
    m_shown.barName = Bar().accessibleName();
  }
  void SetPosition(int position) override {
    TkvProgressForm::SetPosition(position);
    // A position is noted when the bar's value differs from the last one noted, so repeated calls
    // add nothing.
    if (m_shown.positions.empty() || m_shown.positions.back() != Bar().value()) m_shown.positions.push_back(Bar().value());
  }
  void Stop() override {
    TkvProgressForm::Stop();
    m_shown.visibleAtEnd = isVisible();
  }

 private:
  Shown& m_shown;
};

class ListUpgradeTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeSingletons(); }
};

TEST_F(ListUpgradeTest, AnOldVersionUpgradesBothListsWithTheWindowAtStartup) {
  const QString home = ProgramFolder();
  const QString music = kvtest::FreshFolder();
  QList<QByteArray> files;
  for (int i = 0; i < 3; ++i) {
    const QString file = kvtest::MakeTone(music + QString("/song%1.mp3").arg(i), 440, 0.2);
    // The files say "New Artist" while the old list says "Old Artist", so the names found after
    // the upgrade tell whether the tags were read again.
    ASSERT_EQ(kvtest::RunProgram("eyeD3", {"-Q", "--to-v2.3", "-a", "New Artist", "-t", QString("New %1").arg(i), file}),
              0);
    files << QFile::encodeName(file);
  }
  OldListFile library(23000, 3);
  for (int i = 0; i < 3; ++i) library.Record("Old Artist", "Old title", files[i], 0);
  library.Save(home + "data/Default.kvd");
  OldListFile radio(22000, 2);
  radio.Record("Station", "One", "http://radio.example.com/one", 8)
      .Record("Station", "Two", "http://radio.example.com/two", 2);
  radio.Save(home + "data/Radio.kvd");
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\", true));
    // The settings name an older program version, and this is what the start-up has to notice. The
    // registry object is gone at the end of the block, before Startup opens the settings itself.
    reg->WriteString("Version", "2.0.0.360");
    ASSERT_TRUE(reg->OpenKey("\\DatabaseForm", true));
    reg->WriteString("ColumnData", "old columns");
  }

  // The records are held by pointer because the vector may move its elements when the second
  // window is added, while the first window's form keeps a reference to its own record.
  std::vector<std::unique_ptr<Shown>> shown;
  Core().MakeProgressDisplay = [&shown]() -> std::unique_ptr<IkvProgressDisplay> {
    shown.push_back(std::make_unique<Shown>());
    return std::make_unique<WatchedProgressForm>(*shown.back());
  };
  // The checks follow without any waiting, so both upgrades have to be complete when Startup
  // returns.
  Core().Startup();

  EXPECT_TRUE(Messages().contains("Info\tThe Kivo-Database needs to be upgraded, please be patient."));
  ASSERT_EQ(shown.size(), 2u) << "one window for each list";
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i]->title, "Upgrading Kivo-Database...");
    EXPECT_TRUE(shown[i]->visibleAtStart);
    EXPECT_EQ(shown[i]->barName, "Upgrading Kivo-Database...") << "the bar is named for screen readers";
    EXPECT_FALSE(shown[i]->visibleAtEnd);
    ASSERT_FALSE(shown[i]->positions.empty());
    EXPECT_EQ(shown[i]->positions.back(), shown[i]->maximum) << "the bar ends full";
  }
  // The bar's maximum is the number of tracks in the list: 2 stations, then 3 songs.
  EXPECT_EQ(shown[0]->maximum, 2) << "the radio list first";
  EXPECT_EQ(shown[1]->maximum, 3);

  TkvTrackList& radioList = PublicData().Radio();
  ASSERT_EQ(radioList.Count(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(radioList.Get(i)->Flags(), 0);
  TkvTrackList& db = PublicData().Database();
  ASSERT_EQ(db.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db.Get(i)->Artist(), "New Artist") << "the tags were read again";
    EXPECT_EQ(db.Get(i)->Title(), QString("New %1").arg(i));
  }
  EXPECT_EQ(FileVersion(home + "data/Default.kvd"), TkvTrackList::CurrentFileVersion) << "saved";
  EXPECT_EQ(FileVersion(home + "data/Radio.kvd"), TkvTrackList::CurrentFileVersion);
  EXPECT_FALSE(DBMaintainer().Busy()) << "the maintainer's jobs may run again";

  // Started again, the current version upgrades nothing.
  Core().Shutdown();
  Core().Finish();
  FreeSingletons();
  // The display maker is set again after FreeSingletons and still counts into the same vector, so
  // one more window would raise the number above 2.
  const int windows = int(shown.size());
  Core().MakeProgressDisplay = [&shown]() -> std::unique_ptr<IkvProgressDisplay> {
    shown.push_back(std::make_unique<Shown>());
    return std::make_unique<WatchedProgressForm>(*shown.back());
  };
  Core().Startup();
  EXPECT_EQ(int(shown.size()), windows);
  Core().Shutdown();
  Core().Finish();
}

TEST_F(ListUpgradeTest, TheWorkIsOffTheMainThreadAndTheBarMoves) {
  const QString folder = kvtest::FreshFolder();
  TkvTrackList list;
  list.Name = "Radio";
  list.SetListFile(folder + "/Radio.kvd");
  // The list is long so that the work outlasts a few turns of the 1 ms timer. The flags are set to
  // a value other than 0, which the upgrade must clear.
  for (int i = 0; i < 20000; ++i) {
    TkvTrack* t = list.AddNew();
    t->SetFileName(QString("http://radio.example.com/%1").arg(i));
    t->SetFlags(0x0101);
  }
  Shown shown;
  WatchedProgressForm window(shown);
  // The main thread keeps turning while the list is worked on.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(1);
  // The call returns when the work is done, yet a QTimer fires only from an event loop. Ticks
  // counted by then show that the events were handled while the work went on.
  TkvCore::UpgradeList(list, false, &window);
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(shown.maximum, 20000);
  EXPECT_EQ(shown.positions.back(), 20000);
  // An ASSERT stops at the first wrong track, where an EXPECT could report 20000 of them.
  for (int i = 0; i < list.Count(); ++i) ASSERT_EQ(list.Get(i)->Flags(), 0) << i;
  EXPECT_EQ(FileVersion(folder + "/Radio.kvd"), TkvTrackList::CurrentFileVersion);
  // Sorted positions mean that the bar never moved back.
  EXPECT_TRUE(std::is_sorted(shown.positions.begin(), shown.positions.end()));
}

}  // namespace
