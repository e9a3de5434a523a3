// kvtool encode, run as the real program.
#include <QFileInfo>

#include <gtest/gtest.h>

#include "support/EncoderSupport.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"

namespace {

// Runs the kvtool program from the build folder as a separate process and judges it by exit
// status, printed text and the files it leaves. Kvtool() puts "encode" in front of the arguments
// and hands back the status with both output streams, which the two tests compare with fixed
// expectations for good input and for bad.
const QString kKvtool = QStringLiteral(KIVO_BINARY_DIR "/src/kvtool");

struct ToolRun {
  int Status;
  QString Out, Err;
};

ToolRun Kvtool(const QStringList& args) {
  QByteArray out, err;
  const int status = kvtest::RunProgram(kKvtool, QStringList{"encode"} + args, &out, &err);
  return {status, QString::fromLocal8Bit(out), QString::fromLocal8Bit(err)};
}

TEST(EncodeCommand, FilesAndACdImageInEachMode) {
  const QString dir = kvtest::FreshFolder();
  const QString wav = kvtest::MakeTone(dir + "/tone.wav", 440, 1.0);
  const QString cue = kvtest::MakeCdImage(dir, wav);
  struct Case {
    QStringList Args;
    QString Expected;
  } cases[] = {
      // Without tags the title comes from the file name, as when the library reads it.
      {{"--cbr=128", "--out=" + dir + "/cbr", wav}, dir + "/cbr/Unknown Album/Unknown Artist - Tone.mp3"},
      {{"--vbr=64,256", "--out=" + dir + "/vbr", wav}, dir + "/vbr/Unknown Album/Unknown Artist - Tone.mp3"},
      {{"--preset=3", "--out=" + dir + "/cd", "--cd=" + cue}, dir + "/cd/Unknown Album/01 - Unknown Artist - Unknown Title.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.join(' ').toStdString());
    const ToolRun run = Kvtool(c.Args);
    EXPECT_EQ(run.Status, 0) << run.Err.toStdString();
    // On success the output is just the path of the new file, so after trimming it must equal the
    // path measured next.
    EXPECT_EQ(run.Out.trimmed().toStdString(), c.Expected.toStdString());
    EXPECT_NEAR(kvtest::Measure(c.Expected).Frequency, 440.0, 5.0);
  }
}

TEST(EncodeCommand, BadArgumentsAndFailures) {
  const QString dir = kvtest::FreshFolder();
  const QString wav = kvtest::MakeTone(dir + "/tone.wav", 440, 0.5);
  // Status 2 stands for refused arguments, such as two modes at once or a minimum rate of 256
  // above a maximum of 64.
  EXPECT_EQ(Kvtool({"--cbr=100", wav}).Status, 2);
  EXPECT_EQ(Kvtool({"--cbr=128", "--preset=1", wav}).Status, 2);
  EXPECT_EQ(Kvtool({"--vbr=256,64", wav}).Status, 2);
  EXPECT_EQ(Kvtool({}).Status, 2);
  // The missing file comes first, so the output of the second one proves that the run continued,
  // though the status still ends as 1.
  const ToolRun missing = Kvtool({"--out=" + dir + "/out", dir + "/nothing.wav", wav});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_TRUE(missing.Err.contains("kvtool: Unable to encode file (nothing.wav): The input file could not be read"))
      << missing.Err.toStdString();
  EXPECT_TRUE(QFileInfo::exists(dir + "/out/Unknown Album/Unknown Artist - Tone.mp3")) << "the next goes on";
}

}  // namespace
