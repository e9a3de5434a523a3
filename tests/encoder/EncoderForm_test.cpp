// The encoder window and its settings dialog, driven with real input events.
#include <QHeaderView>
#include <QTest>

#include <gtest/gtest.h>

#include "encoder/Encoder_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/EncoderSupport.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "ui/EncoderFrm.h"
#include "ui/EncoderSettingsFrm.h"

namespace {

// Drives the encoder window and its settings dialog with simulated clicks and compares the widgets
// with Encoder() and the track list in PublicData(), which the tests share with the window. Window
// tests call Open() to create the form, fill the list with Add() before or after that, and read a
// track's progress cell through Shown(). Encoding goes on in the background, so its effects are
// awaited with WaitFor() instead of being checked straight after a click.
class EncoderFormTest : public kvtest::EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    dir = kvtest::FreshFolder();
    Encoder().SetOutputPath(dir + "/out/");
    // With auto-remove on, a completed track leaves the list, and the checks of its progress cell
    // would find no row.
    Encoder().SetAutoRemove(false);
  }
  void TearDown() override {
    // The window has to go first, while everything the base fixture set up still stands.
    form.reset();
    EncoderTest::TearDown();
  }

  void Open() {
    form = std::make_unique<TkvEncoderForm>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    kvtest::ProcessEventsFor(20);
  }

  static TkvTrack* Add(const QString& file) {
    TkvTrackList& list = PublicData().Encoder();
    // The update object lives until the function returns, so it spans the new entry and both of
    // its fields.
    TkvListUpdate update(list);
    TkvTrack* track = list.AddNew();
    track->SetFileName(file);
    track->SetTitle(QFileInfo(file).baseName());
    return track;
  }

  // The progress cell of a track as the grid shows it.
  QModelIndex ProgressCell(const TkvTrack* track) const {
    QAbstractItemModel* model = form->Grid()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      // Rows are matched by track pointer, so two entries for the same file would still be told
      // apart. A track that has no row gives the invalid index below.
      if (form->RowTrack(row) == track) return index;
    }
    return {};
  }
  QString Shown(const TkvTrack* track) const { return form->Delegate()->ShownText(ProgressCell(track)); }

  QString dir;
  std::unique_ptr<TkvEncoderForm> form;
};

TEST_F(EncoderFormTest, ColumnsCaptionAndStateTexts) {
  TkvTrack* waiting = Add("/music/a.mp3");
  TkvTrack* done = Add("/music/b.mp3");
  TkvTrack* aborted = Add("/music/c.mp3");
  TkvTrack* half = Add("/music/d.mp3");
  {
    TkvListUpdate update(PublicData().Encoder());
    // Progress also carries the state: 100 shows as Completed, -1 as Aborted and an untouched
    // track as Waiting, while 50 gives an empty text.
    done->SetProgress(100);
    aborted->SetProgress(-1);
    half->SetProgress(50);
  }
  Open();
  EXPECT_EQ(form->windowTitle(), "Encoder");
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(form->isWindow());
  QStringList captions;
  for (int i = 0; i < form->Grid()->model()->columnCount(); ++i)
    captions << form->Grid()->model()->headerData(i, Qt::Horizontal).toString();
  // The order matters as well as the texts: ProgressCell() relies on Progress being column 0.
  EXPECT_EQ(captions, QStringList({"Progress", "#", "Artist", "Title", "Album", "Album Artist", "Genre", "Year",
                                   "Rating", "Duration", "Format", "State", "FileName"}));
  EXPECT_EQ(form->Grid()->header()->sectionSize(0), 100);
  EXPECT_EQ(Shown(waiting), "Waiting");
  EXPECT_EQ(Shown(done), "Completed");
  EXPECT_EQ(Shown(aborted), "Aborted");
  EXPECT_EQ(Shown(half), "");
  EXPECT_FALSE(form->TimerRunning()) << "the timer is off at first";
  // Closing only hides it.
  form->close();
  kvtest::ProcessEventsFor(20);
  EXPECT_FALSE(form->isVisible());
  form->show();
  EXPECT_TRUE(form->isVisible());
}

TEST_F(EncoderFormTest, AutoStartEncodesWhatIsAddedWithAProgressBar) {
  Open();
  // The click goes near the left edge at half height, where the box itself is drawn; the middle of
  // a wide check box can lie outside its clickable part.
  QTest::mouseClick(form->AutoStartBox(), Qt::LeftButton, {}, QPoint(5, form->AutoStartBox()->height() / 2));
  EXPECT_TRUE(Encoder().AutoStart());
  EXPECT_TRUE(form->TimerRunning());
  EXPECT_FALSE(form->StartButton()->isEnabled()) << "Start waits while auto-start runs";

  // Nobody presses Start here: adding the track has to be enough. Thirty seconds of sound keep the
  // encoder busy during the checks that follow.
  TkvTrack* track = Add(kvtest::MakeTone(dir + "/Song.wav", 440, 30.0));
  ASSERT_TRUE(kvtest::WaitFor([] { return Encoder().Busy(); }));
  // One button serves for both actions, which is why it is enabled again as soon as there is
  // something to stop.
  EXPECT_EQ(form->StartButton()->text(), "S&top");
  EXPECT_TRUE(form->StartButton()->isEnabled());
  EXPECT_FALSE(form->SettingsButton()->isEnabled());
  EXPECT_EQ(form->CurrentTrack(), track);
  EXPECT_TRUE(form->Delegate()->ShowsBar(ProgressCell(track)));
  form->Grid()->viewport()->grab();  // the bar paints
  // Both conditions are awaited, because the checks below need an idle encoder as well as a full
  // percentage.
  ASSERT_TRUE(kvtest::WaitFor([track] { return !Encoder().Busy() && track->Progress() == 100; }, 60000))
      << Messages().toStdString();
  EXPECT_EQ(Shown(track), "Completed");
  EXPECT_FALSE(form->Delegate()->ShowsBar(ProgressCell(track)));
  EXPECT_TRUE(QFileInfo::exists(dir + "/out/Unknown Album/Unknown Artist - Song.mp3"));
  // The caption is awaited too, since the window may catch up a little after the encoder has
  // become idle.
  EXPECT_TRUE(kvtest::WaitFor([this] { return form->StartButton()->text() == "&Start"; }));
  EXPECT_TRUE(form->SettingsButton()->isEnabled());
  EXPECT_TRUE(form->TimerRunning()) << "auto-start keeps waiting for tracks";
}

TEST_F(EncoderFormTest, StopAbortsTheTrackAndStartMakesItWaitAgain) {
  Open();
  TkvTrack* track = Add(kvtest::MakeTone(dir + "/long.wav", 440, 120.0));
  QTest::mouseClick(form->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(kvtest::WaitFor([] { return Encoder().Busy(); }));
  // Waiting for real progress makes sure that the stop hits a track already under way.
  ASSERT_TRUE(kvtest::WaitFor([track] { return track->Progress() > 0; }));
  QTest::mouseClick(form->StartButton(), Qt::LeftButton);  // now "S&top"
  // The window's own state changes within the click, whereas the abort of the running track has to
  // be awaited.
  EXPECT_TRUE(form->Stopped());
  EXPECT_FALSE(form->TimerRunning());
  ASSERT_TRUE(kvtest::WaitFor([track] { return !Encoder().Busy() && track->Progress() == -1; }, 20000));
  EXPECT_EQ(Shown(track), "Aborted");
  EXPECT_TRUE(Errors().isEmpty());
  // Not even the output folder exists, so a track that is cut short leaves no trace at its
  // destination.
  EXPECT_FALSE(QFileInfo::exists(dir + "/out"));
  EXPECT_TRUE(TempFiles().isEmpty());

  QTest::mouseClick(form->StartButton(), Qt::LeftButton);
  EXPECT_FALSE(form->Stopped());
  EXPECT_TRUE(form->TimerRunning());
  ASSERT_TRUE(kvtest::WaitFor([] { return Encoder().Busy(); }));
  // The same entry is taken up again, although its progress stood at -1 after the abort.
  EXPECT_EQ(form->CurrentTrack(), track);
  // The run is ended and awaited here so that the window is not destroyed in the middle of an
  // encoding.
  form->Stop();
  ASSERT_TRUE(kvtest::WaitFor([] { return !Encoder().Busy(); }, 20000));
}

// A station fails at once with its text; the next track goes on.
TEST_F(EncoderFormTest, RadioStationIsAbortedAndTheNextTrackGoesOn) {
  TkvTrack* radio = Add("http://127.0.0.1:9/live");
  TkvTrack* song = Add(kvtest::MakeTone(dir + "/Song.wav", 440, 1.0));
  // This overrides SetUp(): the completed song now leaves the list, so a count falling from 2 to 1
  // shows that it was reached after the failing station.
  Encoder().SetAutoRemove(true);
  Open();
  QTest::mouseClick(form->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(kvtest::WaitFor([] { return PublicData().Encoder().Count() == 1 && !Encoder().Busy(); }, 30000))
      << Messages().toStdString();
  EXPECT_EQ(PublicData().Encoder().Get(0), radio) << "the completed track left the list";
  EXPECT_EQ(radio->Progress(), -1);
  // Line feeds appear in the log as a backslash and an n, while carriage returns stay as they are,
  // hence the mixed escapes.
  EXPECT_TRUE(Errors().contains("Unable to encode file (http://127.0.0.1:9/live)\r\\n\r\\nRipping radio streams is not supported"))
      << Messages().toStdString();
  EXPECT_TRUE(QFileInfo::exists(dir + "/out/Unknown Album/Unknown Artist - Song.mp3"));
  Q_UNUSED(song);
  EXPECT_FALSE(form->TimerRunning()) << "nothing waits and auto-start is off";
}

TEST_F(EncoderFormTest, SettingsDialogStoresTheControlsAndKnowsTheDefaults) {
  TkvEncoderSettingsForm dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), "Encoder Settings");
  EXPECT_TRUE(dialog.ModeButton(emPreset)->isChecked());
  EXPECT_TRUE(dialog.PresetBox()->isEnabled());
  EXPECT_FALSE(dialog.CBRBox()->isEnabled());
  EXPECT_EQ(dialog.PresetInfo()->text(), "~190 kbps / VBR-2 / New mode");
  // The settings hold positions in these lists, not rates: position 8 is 128 kbps.
  EXPECT_EQ(dialog.CBRBox()->itemText(8), "128 kbps");

  QTest::mouseClick(dialog.ModeButton(emVBR), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(dialog.VBRMinBox()->isEnabled());
  EXPECT_FALSE(dialog.PresetBox()->isEnabled());
  dialog.VBRMinBox()->setFocus();
  // Positions 4 and 12 are 64 and 256 kbps, which come back as -b 64 and -B 256 in the command
  // line below.
  dialog.VBRMinBox()->setCurrentIndex(4);
  dialog.VBRMaxBox()->setCurrentIndex(12);
  QTest::mouseClick(dialog.AddToQueueBox(), Qt::LeftButton, {}, QPoint(5, 5));
  // Replacing this function keeps a real folder dialog from opening and blocking the test. The
  // answer has no trailing slash; the dialog adds it.
  dialog.ChooseFolder = [this](const QString&) { return dir + "/chosen"; };
  QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.OutputPathEdit()->text(), dir + "/chosen/");
  // Apply stores the controls and leaves the dialog open, so the test can go on clicking in it.
  QTest::mouseClick(dialog.ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(Encoder().EncoderMode(), emVBR);
  EXPECT_TRUE(Encoder().AddToQueue());
  EXPECT_EQ(Encoder().OutputPath(), dir + "/chosen/");
  EXPECT_TRUE(Encoder().CommandLine().endsWith("-b 64  -B 256 --vbr-new -V 2 - "));

  QTest::mouseClick(dialog.DefaultsButton(), Qt::LeftButton);
  EXPECT_TRUE(dialog.ModeButton(emPreset)->isChecked());
  EXPECT_FALSE(dialog.AddToQueueBox()->isChecked());
  EXPECT_EQ(dialog.OutputPathEdit()->text(), TkvEncoder::DefaultOutputPath());
  EXPECT_EQ(Encoder().EncoderMode(), emVBR) << "Defaults only fill the controls";
  // OK stores what Defaults filled in, so only now does the mode go from emVBR back to emPreset,
  // and the dialog closes.
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  EXPECT_EQ(Encoder().EncoderMode(), emPreset);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
