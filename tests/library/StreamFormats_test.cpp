/*
 * Pins down the stream format table and the lookups built on it: row order, the engine and name
 * for each type key, when tags may be written, and the refusal of an unknown type. Some tests read
 * rows by position through StreamFormats(), others ask by key through functions such as
 * EngineClassFor and TagsReadOnlyFor, so table and lookups are checked against each other. The
 * hook object behind TagHooks() is shared by the whole process, so the test that sets a hook has
 * to clear it again.
 */
#include "library/StreamFormats_kv.h"

#include <gtest/gtest.h>

#include <iterator>

#include "core/Log_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"
#include "support/TestEnv.h"

namespace {

TEST(StreamFormats, TheTableInItsOrder) {
  const auto& rows = StreamFormats().Rows();
  ASSERT_EQ(rows.size(), 31u);
  EXPECT_EQ(rows.front().TypeKey, ".mp3");
  EXPECT_FALSE(rows.front().TagsReadOnly);
  // Row 0, .mp3, is the one row writable without asking, so the loop starts at 1.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].TagsReadOnly) << i;
  EXPECT_EQ(rows[23].TypeKey, ".cda");
}

TEST(StreamFormats, TheFormatsFFmpegAlsoPlaysFollowTheTable) {
  struct Case {
    const char* key;
    const char* name;
    bool writableOnRequest;
  } cases[] = {
      {".opus", "OPUS", true}, {".oga", "OGA", true}, {".wv", "WAVPACK", false}, {".aif", "AIFF", false},
      {".mka", "MKA", false},  {".dsf", "DSF", false}, {".dff", "DFF", false},
  };
  const auto& rows = StreamFormats().Rows();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The seven cases sit in rows 24 to 30, which ends exactly at the size of 31; a row inserted
    // earlier shifts them all.
    const TkvStreamFormat& row = rows[24 + i];
    EXPECT_EQ(row.TypeKey, c.key);
    EXPECT_EQ(row.FormatName, c.name);
    EXPECT_EQ(row.Engine, TkvEngineKind::File);
    EXPECT_TRUE(row.TagsReadOnly);
    EXPECT_EQ(row.TagsWritableOnRequest, c.writableOnRequest) << c.key;
  }
  for (const char* key : {".flac", ".ogg", ".m4a"}) EXPECT_TRUE(StreamFormats().Find(QString::fromLatin1(key))->TagsWritableOnRequest);
  for (const char* key : {".mp3", ".mp4", ".spx", ".wma"}) EXPECT_FALSE(StreamFormats().Find(QString::fromLatin1(key))->TagsWritableOnRequest);
}

TEST(StreamFormats, TheUsersChoiceOpensOnlyTheWritableRows) {
  TkvTagHooks& hooks = TagHooks();
  bool allowed = false;
  // The lambda refers to a local variable, so the hook must not outlive this test.
  hooks.WriteOtherFormats = [&allowed] { return allowed; };
  for (bool on : {false, true}) {
    allowed = on;
    EXPECT_EQ(TagsReadOnlyFor(".flac"), !on);
    EXPECT_EQ(TagsReadOnlyFor(".OPUS"), !on);
    // These two stay read-only for different reasons: .wv has a row that is not writable on
    // request, .txt has no row at all.
    EXPECT_TRUE(TagsReadOnlyFor(".wv"));
    EXPECT_TRUE(TagsReadOnlyFor(".txt"));
    EXPECT_FALSE(TagsReadOnlyFor(".mp3"));
  }
  hooks.WriteOtherFormats = nullptr;
  EXPECT_TRUE(TagsReadOnlyFor(".flac")) << "no hook, no writing";
}

TEST(StreamFormats, LookupsIgnoreCaseAndKnowEveryKind) {
  struct Case {
    const char* key;
    TkvEngineKind engine;
    const char* name;
    bool readOnly;
  } cases[] = {
      {".mp3", TkvEngineKind::File, "MP3", false},  {".MP3", TkvEngineKind::File, "MP3", false},
      {".ogg", TkvEngineKind::File, "VORBIS", true}, {".spx", TkvEngineKind::File, "SPEEX", true},
      {"http", TkvEngineKind::Radio, "RADIO", true}, {"MMST", TkvEngineKind::Radio, "RADIO", true},
      {".asx", TkvEngineKind::Radio, "RADIO", true}, {".cda", TkvEngineKind::CD, "CDA", true},
      {".txt", TkvEngineKind::None, "", true},       {"", TkvEngineKind::None, "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineClassFor(c.key), c.engine) << c.key;
    EXPECT_EQ(FormatNameFor(c.key), c.name) << c.key;
    // Support is derived from the engine: a key without a row gives None, an empty name and
    // read-only tags.
    EXPECT_EQ(IsSupported(c.key), c.engine != TkvEngineKind::None) << c.key;
    EXPECT_EQ(TagsReadOnlyFor(c.key), c.readOnly) << c.key;
  }
}

TEST(StreamFormats, AnUnsupportedTrackIsLoggedAndRefused) {
  OpenLog(kvtest::HomeFolder() + "/");
  TkvTrack track;
  track.SetFileName("/music/notes.txt");
  try {
    CheckSupported(track);
    FAIL() << "expected a refusal";
  } catch (const EInvalidStreamEngine& e) {
    EXPECT_EQ(e.Message(),
              "Unable to load file for playback or encoding (notes.txt)\r\n\r\nThe extension is not "
              "(yet) supported (.txt)");
  }
  // The log is closed before it is read, so the line looked for is in the file by then.
  CloseLog();
  EXPECT_TRUE(kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log")
                  .contains("[Helper]            Error! Extension not supported: .txt"));
  // The same track object passes once its name changes, so the check goes by the current file
  // name.
  track.SetFileName("/music/song.mp3");
  EXPECT_NO_THROW(CheckSupported(track));
}

}  // namespace
