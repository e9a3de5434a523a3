#include "library/StreamFormats_kv.h"

#include <gtest/gtest.h>

#include "core/Log_kv.h"
#include "library/Tracklist_kv.h"
#include "support/TestEnv.h"

namespace {

TEST(StreamFormats, TheTableInItsOrder) {
  const auto& rows = StreamFormats().Rows();
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows.front().TypeKey, ".mp3");
  EXPECT_FALSE(rows.front().TagsReadOnly);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].TagsReadOnly) << i;
  EXPECT_EQ(rows.back().TypeKey, ".cda");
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
  CloseLog();
  EXPECT_TRUE(kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log")
                  .contains("[Helper]            Error! Extension not supported: .txt"));
  track.SetFileName("/music/song.mp3");
  EXPECT_NO_THROW(CheckSupported(track));
}

}  // namespace
