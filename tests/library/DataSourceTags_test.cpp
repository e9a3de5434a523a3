// An edit in a grid reaches the file: the data source sets the track's
// fields, and the library's tag save job writes them; mutagen reads them back.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "core/Helpers_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/DataSource_kv.h"
#include "library/PublicDM.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

namespace {

// The frames of the file's ID3v2 tag as mutagen reads them.
QJsonArray Frames(const QString& path) {
  // If the script prints no valid JSON, the lookups end in an empty array, so the helpers below
  // report a missing frame and do not crash.
  QByteArray out;
  kvtest::RunProgram("/usr/bin/python3", {kvtest::Id3ToolScript(), "dump", path}, &out);
  return QJsonDocument::fromJson(out).object().value("frames").toArray();
}

QString FileTitle(const QString& path) {
  for (const QJsonValue& v : Frames(path)) {
    const QJsonObject frame = v.toObject();
    if (frame.value("id").toString() == "TIT2") return frame.value("text").toArray().first().toString();
  }
  return "<none>";
}

// A file may hold several POPM frames, one for each user, so the email decides which one counts.
// -1 means there is none for KivoUser.
int FileRating(const QString& path) {
  for (const QJsonValue& v : Frames(path)) {
    const QJsonObject frame = v.toObject();
    if (frame.value("id").toString().startsWith("POPM") && frame.value("email").toString() == TkvTags::KivoUser)
      return frame.value("rating").toInt();
  }
  return -1;
}

class DataSourceTagsTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallTagHooks(); }
  void TearDown() override { FreeSingletons(); }
};

TEST_F(DataSourceTagsTest, TitleAndRatingEditedInTheGridAreSavedToTheFile) {
  const QString folder = kvtest::FreshFolder();
  const QString file = folder + "/song.mp3";
  kvtest::MakeTone(file, 440, 0.3);
  ASSERT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "--to-v2.3", "-a", "Artist", "-t", "Old Title", file}), 0);

  PublicData();
  TkvDBMaintainer& maintainer = DBMaintainer();
  // With the periodic jobs off, the write to the file has to come from the tag save that the edits
  // set off.
  maintainer.SetAutoSave(false);
  maintainer.SetFileCheck(false);
  maintainer.SetTagRefresh(false);
  maintainer.LoadLists();
  ASSERT_TRUE(kvtest::WaitFor([&] { return maintainer.Loaded() && !maintainer.Busy(); }));

  TkvTrackList& db = PublicData().Database();
  TkvTrack* track = db.AddNew();
  track->SetFileName(file);
  // Reads the file's tags into the track first, so the edit below replaces a known title.
  ReadTrackTags(&db, *track);
  ASSERT_EQ(track->Title(), "Old Title");

  TkvDataSource model(&db);
  // Column 0 is the title and column 1 the rating, as the setData calls below assume.
  model.SetColumnKeys({fkTitle, fkRating});
  TkvSortFilterProxy proxy;  // a view follows the model
  proxy.setSourceModel(&model);
  const int row = model.RowOf(track);
  ASSERT_GE(row, 0);
  ASSERT_TRUE(model.setData(model.index(row, 0), "Edited Grid Title"));
  ASSERT_TRUE(model.setData(model.index(row, 1), 5));

  ASSERT_TRUE(kvtest::WaitFor([&] { return FileTitle(file) == "Edited Grid Title"; }, 15000))
      << kvtest::ReadTextFile(ProgramFolder() + "logs/Application.log").toStdString();
  EXPECT_EQ(FileRating(file), 5);
  // The file can show the title before the job has cleared the flag. The lock is taken anew for
  // each poll and released in between, so the job can get at the lists.
  ASSERT_TRUE(kvtest::WaitFor([&] { TkvListLocker lock; return !track->HasFlag(tfTagNotSaved); }));
  EXPECT_EQ(model.index(row, 0).data().toString(), "Edited Grid Title");
}

}  // namespace
