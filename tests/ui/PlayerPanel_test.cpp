// The player panel on the real player and engine (the silent device, which
// keeps real time), driven with real mouse and key events: its layout, the
// transport buttons, the sliders, the time and track texts, the scrolling,
// the graphic display, the display commands, file drops and the names a
// screen reader reads.
#include "ui/PlayerFrm.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFutureWatcher>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "audio/DSP_kv.h"
#include "audiolib/CdAudio.h"
#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/Icecast.h"
#include "support/MediaFiles.h"
#include "support/PlaybackFiles.h"
#include "support/PlaybackServices.h"
#include "support/TestEnv.h"
#include "ui/CommandsDM.h"
#include "ui/controls/Visualisation_kv.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

// Texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Counts program messages by number, as a window on the bus sees them.
class NoticeCounter : public TKivoObject {
 public:
  // The handler captures this, so a counter has to stay where it was built; the tests keep it as a
  // local. Count moves only while messages are being handled, so a test must let events run,
  // usually through WaitFor, before it reads the number.
  explicit NoticeCounter(quint32 message) {
    SetHandler(message, [this](TkvMessage&) { ++Count; });
  }
  int Count = 0;
};

// A widget without an accessible interface gives an empty string, so a comparison with the
// expected name fails instead of the test crashing on a null pointer.
QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(QAccessible::Name) : QString();
}

// Reads a player setting through Qt's property system as a number. On/off settings come back as 1
// or 0. A mistyped name gives an invalid QVariant and so 0, which can pass for a real value, so
// check the spelling when a test expects 0.
int Setting(const char* name) { return Player().property(name).toInt(); }

// A click as a person makes it: the cursor comes over the control first.
void Click(QWidget* widget, QPoint at = QPoint(-1, -1)) {
  // A negative x, as in the default argument, stands for the centre of the widget.
  if (at.x() < 0) at = widget->rect().center();
  QTest::mouseMove(widget, at);
  QTest::mouseClick(widget, Qt::LeftButton, {}, at);
}

// Gives every test a fresh log, playback services, host window and player form. Tests press the
// form's own controls and then read three places: the labels and sliders, the settings of
// Player(), and the state of Engine(). Much of the panel follows posted notices, so checks that
// depend on one wait with a time limit instead of reading at once.
class PlayerPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket does not exist, so no sound server can be reached and no test makes a noise. The
    // variable has to be in place before the services start, since a later change would not affect
    // a connection already tried.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    kvtest::StartPlaybackServices();
    host = std::make_unique<QWidget>();
    host->setGeometry(100, 100, 300, 300);
    // The fixture holds the form as a plain pointer and TearDown frees only the host, so the form
    // has to belong to the host and must not be used once the host is gone.
    form = CreateHostedForm<TkvPlayerForm>(host.get());
    host->show();
    host->activateWindow();
    // A failed assertion in SetUp skips the test body, while TearDown still runs.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    // The form has work left over from its first show. Waiting for it here lets each test begin
    // with a settled panel, so that no late start-up step changes a label or a display in the
    // middle of a check.
    ASSERT_TRUE(kvtest::WaitFor([this] { return !form->FirstShowPending(); }, 2000));
  }
  void TearDown() override {
    // The window goes first, because the form talks to the player, the engine and the other
    // singletons that the next line frees. The log closes last, so it is still open while they
    // shut down.
    host.reset();
    FreeSingletons();
    CloseLog();
  }

  // The playing track as the stream engines set it, with one change notice.
  void SetPlaying(TkvStreamKind kind, const QString& artist, const QString& title, qint64 duration = 200,
                  const QString& trackNo = QString()) {
    // The track goes straight into PlayingTrack() and nothing is played. The file need not exist,
    // and the engine takes no part in tests that use this helper alone.
    TkvTrack track;
    track.SetFileName(QStringLiteral("/music/track.mp3"));
    track.SetArtist(artist);
    track.SetTitle(title);
    track.SetTrackNo(trackNo);
    track.SetFormat(QStringLiteral("MPEG Layer 3"));
    TkvStreamInfo info;
    info.Kind = kind;
    // The panel shows this rate in kilohertz with one decimal: 22050 / 1000 = 22.05, which reads
    // as "22.1". The bit rate of 96 is shown as it stands.
    info.SampleRate = 22050;
    info.BitRate = 96;
    info.Duration = duration;
    {
      // The guard lasts to the end of this block and joins the three calls below into one change.
      // Clearing first leaves nothing of an earlier track behind, and the stream kind and duration
      // arrive together with the names, so the panel does not show a half-filled track.
      TkvPlayingTrackUpdate update(PlayingTrack());
      PlayingTrack().Clear();
      PlayingTrack().SetTrack(&track);
      PlayingTrack().SetStreamInfo(info);
    }
    // The counter is made after the update has closed and still sees its notice, because notices
    // are delivered later, when events run. Callers read the labels right after this helper
    // returns, so the notice has to go round first.
    NoticeCounter changed(PM_TRACKCHANGED);
    // A fatal assertion here leaves this helper only; the calling test goes on and then fails at
    // its own checks.
    ASSERT_TRUE(kvtest::WaitFor([&] { return changed.Count > 0; }));
  }

  // Waits up to eight seconds. With several bits at once, true means that at least one of them is
  // on, and false means that none is.
  static bool WaitState(quint16 bits, bool set) {
    return kvtest::WaitFor([=] { return bool(Engine().State() & bits) == set; }, 8000);
  }

  // Tones in the library, long enough not to end during a test.
  static std::vector<QString> Library(int count) {
    std::vector<QString> files;
    // Pitches rise by 110 Hz: three files give 440, 550 and 660 Hz. The vector keeps the order in
    // which they were made, which is the order the transport test expects to hear them in.
    for (int i = 0; i < count; ++i)
      files.push_back(kvtest::MediaTone(QStringLiteral("panel%1.mp3").arg(i), 440 + 110 * i, 20));
    kvtest::AddToLibrary(files);
    return files;
  }

  // Drags the slider's thumb from its centre to x (slider coordinates) and
  // holds it there; Release ends the drag.
  static void Grab(TkvSlider* slider, int x) {
    // The thumb is taken by its centre, so the centre ends up at x and the left edge half a thumb
    // further left. Callers who want the left edge at a given place add ThumbSize() / 2. With x at
    // 0 the left edge would fall before the start of the slider, and the position stops at the
    // minimum.
    TkvThumbButton* thumb = slider->Thumb();
    const QPoint grip(thumb->width() / 2, thumb->height() / 2);
    QTest::mouseMove(thumb, grip);
    QTest::mousePress(thumb, Qt::LeftButton, {}, grip);
    // The event is sent to the thumb, so the target is converted from slider to thumb coordinates.
    // The conversion depends on where the thumb stands now and cannot be worked out before the
    // press.
    QTest::mouseMove(thumb, thumb->mapFrom(slider, QPoint(x, slider->height() / 2)));
  }
  // Letting go at the same grip point by which Grab took the thumb means the pointer has not moved
  // relative to it, so the release adds no further travel.
  static void Release(TkvSlider* slider) {
    TkvThumbButton* thumb = slider->Thumb();
    QTest::mouseRelease(thumb, Qt::LeftButton, {}, QPoint(thumb->width() / 2, thumb->height() / 2));
  }

  std::unique_ptr<QWidget> host;
  TkvPlayerForm* form = nullptr;
};

}  // namespace

TEST_F(PlayerPanelTest, LaysOutTheDisplayAsDesigned) {
  EXPECT_EQ(form->size(), QSize(277, 128));
  EXPECT_EQ(form->pnlMain->size(), QSize(269, 127));
  EXPECT_EQ(form->pnlDisplay->size(), QSize(259, 55));
  EXPECT_EQ(form->pnlSpectrum->size(), QSize(94, 20));
  // Both displays lie on the same rectangle as the panel behind them, so one can fade away over
  // the other without anything shifting.
  EXPECT_EQ(form->kvAnalyzer->geometry(), form->pnlSpectrum->geometry());
  EXPECT_EQ(form->kvVUMeter->geometry(), form->pnlSpectrum->geometry());
  EXPECT_EQ(form->pnlButtons->width(), 100);
  // Centred in the 269 pixels of pnlMain; whole-number division gives 84.
  EXPECT_EQ(form->pnlButtons->x(), (269 - 100) / 2);
  const std::vector<TkvTextSpeedButton*> buttons = {form->sbBack, form->sbPlay, form->sbPause, form->sbStop,
                                                    form->sbNext};
  for (size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i]->size(), QSize(18, 18));
    // Buttons 18 pixels wide at steps of 20 leave gaps of 2. The last one starts 80 pixels after
    // the first, so the row takes 98 of the 100 pixels of pnlButtons.
    EXPECT_EQ(buttons[i]->x(), buttons[0]->x() + int(i) * 20);
  }
  EXPECT_EQ(form->slVolume->Min(), 0);
  EXPECT_EQ(form->slVolume->Max(), 100);
  EXPECT_EQ(form->slSmartVol->Max(), 35);
  // This slider reports the gain of the smart volume and takes no input. Its limit of 35 is the
  // one TheSmartVolumeBoxRunsItsCommandAndShowsTheGain caps the gain at.
  EXPECT_TRUE(form->slSmartVol->ReadOnly());
  EXPECT_EQ(form->slSmartVol->Thumb()->Color(), QColor(Qt::red));
  EXPECT_EQ(form->pnlSpectrum->toolTip(), "Graphic Display (left-click to change)");
  EXPECT_EQ(form->lblStatus->toolTip(), "Time Played");
  EXPECT_EQ(form->kvAnalyzer->toolTip(), "Graphic Display (left-click to change, right-click for more options)");
  EXPECT_EQ(form->kvAnalyzer->FadeSpeed(), 500);
  EXPECT_EQ(form->imgVolume->toolTip(), "Mute, click to mute the volume");
  EXPECT_EQ(form->lblVolume->text(), " Volume ");
  EXPECT_EQ(form->lblPosition->text(), " Position ");
  EXPECT_TRUE(form->DropsAccepted());
}

TEST_F(PlayerPanelTest, LabelsHaveTheirTextsFontsAndColours) {
  struct Row {
    QLabel* label;
    // Null where the text depends on the playing track; the loop then checks just the font and the
    // colour.
    const char* text;
    int pixels;
    QColor colour;
  };
  const QColor value(0x3A, 0x53, 0x69);
  const QColor caption(0x80, 0x40, 0x40);
  const Row rows[] = {
      {form->lblArtistL, "Artist", 9, caption}, {form->lblTitleL, "Title", 9, caption},
      {form->lblKbpsL, "Kbps", 9, caption},     {form->lblKhzL, "Khz", 9, caption},
      {form->lblArtist, nullptr, 11, value},    {form->lblTitle, nullptr, 11, value},
      {form->lblKbps, nullptr, 11, value},      {form->lblKhz, nullptr, 11, value},
      {form->lblTime, "0:00", 11, value},       {form->lblFormat, nullptr, 11, QColor(Qt::red)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label->objectName().toStdString());
    if (row.text) {
      EXPECT_EQ(row.label->text(), row.text);
    }
    EXPECT_EQ(row.label->font().pixelSize(), row.pixels);
    EXPECT_EQ(row.label->palette().color(QPalette::WindowText), row.colour);
  }
  EXPECT_EQ(form->lblTime->toolTip(), "Time Played (right-click for more options)");
  EXPECT_TRUE(form->lblStatus->font().bold());
  EXPECT_EQ(form->lblStatus->alignment(), Qt::AlignCenter);
}

TEST_F(PlayerPanelTest, TransportButtonsAreSetUpAsDesigned) {
  struct Row {
    TkvTextSpeedButton* button;
    // Webdings draws these characters as transport symbols. Without a name of its own a button
    // would be read out as "9" or "<", which is why the accessible name is checked apart from the
    // caption.
    const char* caption;
    int fontHeight;
    const char* hint;
    const char* name;
    // True for the two buttons that stay marked while the engine is in their state; the others act
    // once and keep no mark.
    bool toggles;
  };
  const Row rows[] = {
      {form->sbBack, "9", 15, "Play previous next", "Back", false},
      {form->sbPlay, "4", 20, "Start or restart playback", "Play", true},
      {form->sbPause, ";", 19, "Pause playback", "Pause", true},
      {form->sbStop, "<", 16, "Stop playback", "Stop", false},
      {form->sbNext, ":", 15, "Play next track", "Next", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TkvTextSpeedButton* b = row.button;
    EXPECT_EQ(b->Caption(), row.caption);
    EXPECT_EQ(b->font().family(), "Webdings");
    EXPECT_EQ(b->font().pixelSize(), row.fontHeight);
    EXPECT_EQ(b->toolTip(), row.hint);
    EXPECT_EQ(b->CanToggle(), row.toggles);
    EXPECT_EQ(AccessibleName(b), row.name);
    EXPECT_EQ(b->palette().color(QPalette::ButtonText), QColor(Qt::gray));
    EXPECT_EQ(b->FontColorToggled(), QColor(0, 255, 0));
    EXPECT_TRUE(b->RoundBorder());
    EXPECT_EQ(b->ColorHotBorder(), QColor(Qt::white));
    EXPECT_EQ(b->ColorDownBorder(), QColor(Qt::gray));
    EXPECT_TRUE(IsNoneColor(b->Color()));
    EXPECT_TRUE(IsNoneColor(b->ColorBorder()));
    EXPECT_TRUE(IsNoneColor(b->ColorHot()));
    EXPECT_TRUE(IsNoneColor(b->ColorDown()));
    // Masking with the TabFocus bit also accepts wider policies that contain it, such as
    // Qt::StrongFocus.
    EXPECT_EQ(b->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  }
}

TEST_F(PlayerPanelTest, ButtonsDrivePlaybackAndTheMarksFollowTheEngine) {
  const std::vector<QString> files = Library(3);
  // No track has been chosen yet, so Play has to begin with the first file of the library.
  Click(form->sbPlay);
  ASSERT_TRUE(WaitState(esPlaying, true));
  // The mark follows the engine through a notice and can come a moment after the state bit. That
  // is why the state is waited for first and the button after it.
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->sbPlay->IsToggled(); }));
  EXPECT_FALSE(form->sbPause->IsToggled());
  EXPECT_EQ(PlayingTrack().FileName(), files[0]);

  Click(form->sbPause);
  ASSERT_TRUE(WaitState(esPaused, true));
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->sbPause->IsToggled(); }));
  Click(form->sbPause);
  ASSERT_TRUE(WaitState(esPaused, false));
  EXPECT_TRUE(kvtest::WaitFor([&] { return !form->sbPause->IsToggled(); }));

  Click(form->sbNext);
  ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == files[1] && Engine().Has(esPlaying); }, 8000));
  // Back first restarts the track playing now, then goes one further back.
  Click(form->sbBack);
  // The first Back keeps the same file, so the file name cannot tell when the restart is done. An
  // empty loader list together with the playing state can. Pressing Back again before that point
  // could act on a restart still under way.
  ASSERT_TRUE(kvtest::WaitFor([&] { return Engine().LoaderCount() == 0 && Engine().Has(esPlaying); }, 8000));
  Click(form->sbBack);
  ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == files[0] && Engine().Has(esPlaying); }, 8000));

  Click(form->sbStop);
  ASSERT_TRUE(WaitState(esPlaying, false));
  EXPECT_TRUE(kvtest::WaitFor([&] { return !form->sbPlay->IsToggled() && !form->sbPause->IsToggled(); }));
}

TEST_F(PlayerPanelTest, TheKeyboardPressesAFocusedButton) {
  Library(1);
  form->sbPlay->setFocus();
  QTest::keyClick(form->sbPlay, Qt::Key_Space);
  ASSERT_TRUE(WaitState(esPlaying, true));
}

TEST_F(PlayerPanelTest, DraggingTheVolumeSetsThePlayerVolumeAndShowsDecibels) {
  struct Row {
    int x;  // where the thumb's left edge goes
    int position;
    const char* status;
  };
  TkvSlider* slider = form->slVolume;
  // Travel is the distance the thumb's left edge can cover, so the position is the left edge * 100
  // / travel: the far end gives 100 and four fifths of the way gives 80. The text for 80 is "-20
  // dB", which is not the plain amplitude ratio; that would be about -2 dB.
  const int travel = slider->Travel();
  const Row rows[] = {
      {0, 0, "off"},
      {travel, 100, "max"},
      {travel * 80 / 100, 80, "-20 dB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Grab(slider, row.x + slider->ThumbSize() / 2);
    EXPECT_EQ(slider->Position(), row.position);
    EXPECT_EQ(Player().Volume(), row.position);
    EXPECT_EQ(form->lblStatus->text(), row.status);
    // The form notes that the user holds a slider. While this is so, the notices caused by the
    // drag itself must not move the thumb.
    EXPECT_TRUE(form->UserInteraction());
    // Notices of the steps before do not pull the thumb back.
    kvtest::ProcessEventsFor(50);
    EXPECT_EQ(slider->Position(), row.position);
    Release(slider);
    EXPECT_EQ(form->lblStatus->text(), "");
    EXPECT_FALSE(form->UserInteraction());
  }
}

TEST_F(PlayerPanelTest, AVolumeNoticeMovesTheSliderWithoutFeedback) {
  // Change must stay silent when a notice moves the slider. If it fired, the panel could write the
  // value back to the player, and that would cause another notice.
  QSignalSpy changes(form->slVolume, &TkvSlider::Change);
  Player().SetVolume(30);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->slVolume->Position() == 30; }));
  // Posts the notice alone with a value the player does not have, which tells "the slider followed
  // the notice" from "the slider followed the player".
  PostToAll(PM_VOLUME, 55, 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->slVolume->Position() == 55; }));
  EXPECT_EQ(changes.size(), 0);
  // The notice moved the slider only: the player was not told.
  EXPECT_EQ(Player().Volume(), 30);
}

TEST_F(PlayerPanelTest, DraggingThePositionSeeksOnReleaseAndPositionNoticesWaitForIt) {
  Library(1);
  Click(form->sbPlay);
  ASSERT_TRUE(WaitState(esPlaying, true));
  TkvSlider* slider = form->slPosition;
  // The slider counts in seconds and gets its range from the 20-second tone. The drag below relies
  // on that range, so it has to be there first.
  ASSERT_TRUE(kvtest::WaitFor([&] { return slider->Max() == 20; }));
  // Left edge at 15/20 of the travel, plus half a thumb because Grab places the centre.
  const int x = slider->Travel() * 15 / 20 + slider->ThumbSize() / 2;
  Grab(slider, x);
  const int dragged = slider->Position();
  EXPECT_EQ(dragged, 15);
  EXPECT_EQ(form->lblStatus->text(), "0:15/0:20");
  // The engine's position notices go on; the thumb stays where the user holds it.
  NoticeCounter notices(PM_POSITION);
  // Two notices are waited for rather than one, so that at least one has gone by completely while
  // the thumb was held.
  ASSERT_TRUE(kvtest::WaitFor([&] { return notices.Count >= 2; }, 4000));
  EXPECT_EQ(slider->Position(), dragged);
  // Playback started near 0 and has had only a few seconds, so a position below 10 shows that the
  // drag to 15 has not sought yet.
  EXPECT_LT(Player().Position(), 10);
  Release(slider);
  EXPECT_EQ(form->lblStatus->text(), "");
  EXPECT_TRUE(kvtest::WaitFor([&] { return Player().Position() >= dragged; }, 3000));
  // Once the thumb is free, position notices move it again, now from the new place.
  EXPECT_TRUE(kvtest::WaitFor([&] { return slider->Position() >= dragged; }, 3000));
}

TEST_F(PlayerPanelTest, ShowsTheThreeTimeTexts) {
  struct Row {
    qint64 duration;
    int position;
    const char* total;
    const char* played;
    const char* remaining;
  };
  // Minutes run on past 60 without hours: 4503 s = 75 * 60 + 3 reads "75:03". The remaining time
  // is the difference with a minus sign: 200 - 65 = 135 s gives "-2:15". At the very end it is
  // "-0:00". Past the stated duration, as with 230 of 200 s, there is nothing left to count down
  // and the played time appears without a sign.
  const Row rows[] = {
      {4503, 0, "75:03", "0:00", "-75:03"},
      {200, 65, "3:20", "1:05", "-2:15"},
      {200, 200, "3:20", "3:20", "-0:00"},
      {200, 230, "3:20", "3:50", "3:50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.played);
    SetPlaying(skFile, "A", "T", row.duration);
    // Called directly instead of through a notice, so the texts can be read at once.
    form->ShowPosition(row.position);
    EXPECT_EQ(form->TotalTime(), row.total);
    EXPECT_EQ(form->PlayedTime(), row.played);
    EXPECT_EQ(form->RemainingTime(), row.remaining);
  }
}

TEST_F(PlayerPanelTest, ClickingTheTimeCyclesTheTimeDisplay) {
  SetPlaying(skFile, "A", "T", 200);
  PostToAll(PM_POSITION, 65, 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblTime->text() == "1:05"; }));
  struct Row {
    int display;
    const char* text;
  };
  // The cycle starts from the played time, which the wait above has confirmed, and comes back to
  // it after three clicks. The Space key further down is the fourth step and so lands on the
  // remaining time again.
  const Row rows[] = {
      {TkvPlayer::tdRemainingTime, "-2:15"},
      {TkvPlayer::tdTotalTime, "3:20"},
      {TkvPlayer::tdPlayedTime, "1:05"},
  };
  for (const Row& row : rows) {
    Click(form->lblTime);
    EXPECT_EQ(Setting("TimeDisplay"), row.display);
    EXPECT_EQ(form->lblTime->text(), row.text);
  }
  form->lblTime->setFocus();
  QTest::keyClick(form->lblTime, Qt::Key_Space);
  EXPECT_EQ(Setting("TimeDisplay"), TkvPlayer::tdRemainingTime);
}

TEST_F(PlayerPanelTest, ARadioStreamShowsThePlayedTimeOnly) {
  // Start from a time display that a radio stream cannot offer, so that finding the played time
  // below proves the panel changed it.
  Player().setProperty("TimeDisplay", int(TkvPlayer::tdRemainingTime));
  SetPlaying(skRadio, "Kivo test radio", "Song", 0);
  EXPECT_EQ(form->lblArtistL->text(), "Station");
  EXPECT_FALSE(form->slPosition->isEnabled());
  EXPECT_EQ(Setting("TimeDisplay"), TkvPlayer::tdPlayedTime);
  PostToAll(PM_POSITION, 75, 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblTime->text() == "1:15"; }));
  // With a single time text to show, the click must leave both the setting and the label as they
  // are.
  Click(form->lblTime);
  EXPECT_EQ(Setting("TimeDisplay"), TkvPlayer::tdPlayedTime);
  EXPECT_EQ(form->lblTime->text(), "1:15");
}

TEST_F(PlayerPanelTest, ARealRadioStationShowsItsStationAndSongTitles) {
  kvtest::IcecastServer icecast;
  ASSERT_TRUE(icecast.Start(kvtest::MakeFolder("icecast")));
  ASSERT_TRUE(icecast.Feed(QStringLiteral("/kivo"), kvtest::MediaTone(QStringLiteral("radio.mp3"), 440, 3)));
  // The network settings go to the engine before PlayTrack, so that the stream is opened with
  // them.
  Engine().SetNetBuffer(1000);
  Engine().SetNetPreBuf(50);
  Engine().SetNetTimeOut(3000);
  Player().setProperty("TimeDisplay", int(TkvPlayer::tdTotalTime));
  TkvTrack station;
  station.SetFileName(icecast.Url(QStringLiteral("/kivo")));
  // UpdateTypeKey takes no argument and can only go by what the track already holds, so the
  // address has to be set before it.
  station.UpdateTypeKey();
  station.SetArtist(QStringLiteral("Test FM"));
  Player().PlayTrack(station);
  ASSERT_TRUE(WaitState(esPlaying, true));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblArtistL->text() == "Station"; }));
  EXPECT_EQ(form->lblArtist->text(), PlayingTrack().Artist());
  EXPECT_FALSE(form->slPosition->isEnabled());
  EXPECT_EQ(Setting("TimeDisplay"), TkvPlayer::tdPlayedTime);
  Click(form->lblTime);
  EXPECT_EQ(Setting("TimeDisplay"), TkvPlayer::tdPlayedTime);
  ASSERT_TRUE(icecast.SetTitle(QStringLiteral("/kivo"), QStringLiteral("Band - First &amp; Best")));
  // The title is sent with its ampersand written as an entity and has to arrive as a plain "&".
  // Only the start is compared, because a title too wide for the label is shown with " - " behind
  // it while it scrolls.
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->lblTitle->text().startsWith(QLatin1String("Band - First & Best")); }, 8000))
      << form->lblTitle->text().toStdString();
  Player().Stop();
}

// A disc image of one 5-second track, made with sox, as the drive.
TEST_F(PlayerPanelTest, ARealCdTrackWithoutArtistShowsItsNumber) {
  const QString dir = kvtest::FreshFolder();
  const QString cue = kvtest::MakeCdImage(dir, kvtest::MakeTone(dir + "/tone.wav", 440, 5));
  // The image becomes the whole list of drives, so drive index 0 below means this image.
  kva::SetCdDrives({cue.toStdString()});
  TkvTrack track;
  track.SetFileName(QStringLiteral("Track01.cda"));
  track.UpdateTypeKey();
  track.SetDriveIndex(0);
  track.SetTrackNo(QStringLiteral("1"));
  Player().PlayTrack(track);
  ASSERT_TRUE(WaitState(esPlaying, true));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblArtistL->text() == "Track"; }));
  // The track was given no artist, so its number takes that place in the label.
  EXPECT_EQ(form->lblArtist->text(), "1");
  EXPECT_TRUE(form->slPosition->isEnabled());
  EXPECT_EQ(form->slPosition->Max(), 5);
  EXPECT_EQ(form->lblKhz->text(), "44.1");
  Player().Stop();
}

TEST_F(PlayerPanelTest, TrackInfoFollowsTheStreamKind) {
  struct Row {
    TkvStreamKind kind;
    const char* artist;
    const char* trackNo;
    const char* caption;
    // Null where the label should show the artist as PlayingTrack() gives it.
    const char* shownArtist;
    bool positionEnabled;
  };
  // The track's own artist, or its number (a CD track without artist).
  const Row rows[] = {
      {skFile, "AC&DC", "", "Artist", nullptr, true},
      {skRadio, "Kivo test radio", "", "Station", nullptr, false},
      {skCD, "", "7", "Track", "7", true},
      {skCD, "Artist on CD", "7", "Track", nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caption);
    SetPlaying(row.kind, row.artist, QStringLiteral("Back & forth"), 200, row.trackNo);
    EXPECT_EQ(form->lblArtistL->text(), row.caption);
    EXPECT_EQ(form->lblTitleL->text(), "Title");
    EXPECT_EQ(form->lblArtist->text(), row.shownArtist ? QString::fromLatin1(row.shownArtist) : PlayingTrack().Artist());
    // The check above compares two texts that could both be empty; this one rules that out.
    EXPECT_FALSE(form->lblArtist->text().isEmpty());
    EXPECT_EQ(form->lblTitle->text(), PlayingTrack().Title());
    // "&" is a letter here, never an accelerator mark.
    EXPECT_TRUE(form->lblTitle->text().contains(QLatin1String(" & ")));
    // Plain text keeps a title that looks like markup from being rendered as rich text. QLabel
    // reads "&" as a shortcut mark when it has a buddy, so the label must not have one.
    EXPECT_EQ(form->lblTitle->textFormat(), Qt::PlainText);
    EXPECT_EQ(form->lblTitle->buddy(), nullptr);
    // The radio row has a duration of 200 as well and is still disabled, so it is the stream kind
    // that decides and not a missing length.
    EXPECT_EQ(form->slPosition->isEnabled(), row.positionEnabled);
    EXPECT_EQ(form->lblKbps->text(), "96");
    EXPECT_EQ(form->lblKhz->text(), "22.1");
    EXPECT_EQ(form->lblFormat->text(), "MPEG Layer 3");
    EXPECT_EQ(form->slPosition->Max(), 200);
  }
}

TEST_F(PlayerPanelTest, AStatusTextStandsInForTheTitle) {
  SetPlaying(skRadio, "Station", "Song");
  PlayingTrack().SetStatusText(QStringLiteral("Buffering..."));
  // The status text is set without an update guard or a counter, so the wait is on the label
  // itself.
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->lblTitle->text() == "Buffering..."; }));
}

TEST_F(PlayerPanelTest, ShowsARealFilesTagsAndStream) {
  const QString file = kvtest::MediaTone(QStringLiteral("tagged.mp3"), 440, 20);
  // Needs the mid3v2 program on the test machine. The tags have to be in the file before playback
  // starts.
  ASSERT_EQ(kvtest::RunProgram(QStringLiteral("mid3v2"),
                               {QStringLiteral("-a"), QStringLiteral("AC&DC"), QStringLiteral("-t"),
                                QStringLiteral("Rock & Roll"), file}),
            0);
  Player().PlayFile(file);
  ASSERT_TRUE(WaitState(esPlaying, true));
  // The label may hold something else until the tags have been read. Neither the file name nor an
  // empty label contains "&", so that character marks the arrival of the real artist. The
  // comparisons below ignore letter case.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblArtist->text().contains(QLatin1Char('&')); }));
  EXPECT_EQ(form->lblArtist->text().toUpper(), "AC&DC");
  EXPECT_EQ(form->lblArtistL->text(), "Artist");
  EXPECT_EQ(form->lblTitle->text().toUpper(), "ROCK & ROLL");
  EXPECT_EQ(form->lblKbps->text(), "128");
  EXPECT_EQ(form->lblKhz->text(), "44.1");
  QString format;
  {
    // The track is shared with the playback side, so its lock is held while the format is copied.
    // The block ends before the checks, which then work on the copy.
    QMutexLocker lock(&PlayingTrack().Lock());
    format = PlayingTrack().Track().Format();
  }
  EXPECT_FALSE(format.isEmpty());
  EXPECT_EQ(form->lblFormat->text(), format);
  EXPECT_EQ(form->slPosition->Max(), 20);
}

TEST_F(PlayerPanelTest, OnlyATextTooWideScrollsOneCharacterATick) {
  SetPlaying(skFile, "Short", "Short too");
  EXPECT_FALSE(form->ScrollingArtist());
  EXPECT_FALSE(form->ScrollingTitle());
  EXPECT_FALSE(form->ScrollTimerActive());
  EXPECT_EQ(form->lblTitle->text(), PlayingTrack().Title());

  const QString title = QStringLiteral("A title much wider than the label of the player panel can show at once");
  SetPlaying(skFile, "Short", title);
  EXPECT_FALSE(form->ScrollingArtist());
  EXPECT_TRUE(form->ScrollingTitle());
  ASSERT_TRUE(form->ScrollTimerActive());
  // The added " - " keeps the end of the title apart from its beginning when the text wraps round.
  const QString shown = PlayingTrack().Title() + " - ";
  ASSERT_EQ(form->lblTitle->text(), shown);
  EXPECT_EQ(form->lblArtist->text(), PlayingTrack().Artist());
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblTitle->text() != shown; }, 1000));
  // A tick moves the first character to the end: "ABC - " becomes "BC - A", and then "C - AB". The
  // text is built from the full string by the number of steps, so no character is lost on the way.
  EXPECT_EQ(form->lblTitle->text(), shown.mid(1) + shown.left(1));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->lblTitle->text() != shown.mid(1) + shown.left(1); }, 1000));
  EXPECT_EQ(form->lblTitle->text(), shown.mid(2) + shown.left(2));
  // The title scrolls alone; an artist that fits stays still.
  EXPECT_EQ(form->lblArtist->text(), PlayingTrack().Artist());

  // A new track stops the scrolling of the old one.
  SetPlaying(skFile, "Short", "Short again");
  EXPECT_FALSE(form->ScrollTimerActive());
  EXPECT_EQ(form->lblTitle->text(), PlayingTrack().Title());
}

TEST_F(PlayerPanelTest, ClickingTheDisplayCyclesNoneSpectrumAndLevelMeter) {
  Library(1);
  Click(form->sbPlay);
  ASSERT_TRUE(WaitState(esPlaying, true));
  // The spectrum is the display at first; it fades in.
  ASSERT_EQ(Setting("GraphicDisplay"), TkvPlayer::gdSpectrum);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->isVisible() && form->kvAnalyzer->AlphaValue() == 255; }));
  EXPECT_TRUE(form->kvAnalyzer->isEnabled());

  Click(form->kvAnalyzer);
  // The target changes at the click, while the GraphicDisplay setting follows when the fade has
  // ended. Code that needs to know where the display is heading has to ask TargetDisplay().
  EXPECT_EQ(form->TargetDisplay(), TkvPlayer::gdVUMeter);
  // The spectrum fades out over the level meter, which then becomes current.
  ASSERT_TRUE(kvtest::WaitFor([&] { return Setting("GraphicDisplay") == TkvPlayer::gdVUMeter; }, 3000));
  EXPECT_TRUE(kvtest::WaitFor([&] { return !form->kvAnalyzer->isVisible(); }));
  EXPECT_TRUE(form->kvVUMeter->isVisible());
  // The meter lay beneath the spectrum during the fade, so it is fully opaque at once and does not
  // fade in itself.
  EXPECT_EQ(form->kvVUMeter->AlphaValue(), 255);
  EXPECT_TRUE(form->kvVUMeter->isEnabled());

  Click(form->kvVUMeter);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Setting("GraphicDisplay") == TkvPlayer::gdNone; }, 3000));
  EXPECT_TRUE(kvtest::WaitFor([&] { return !form->kvVUMeter->isVisible(); }));
  EXPECT_FALSE(form->kvAnalyzer->isVisible());

  // With both displays hidden, the panel behind them takes the click.
  Click(form->pnlSpectrum);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Setting("GraphicDisplay") == TkvPlayer::gdSpectrum; }, 3000));
  EXPECT_TRUE(form->kvAnalyzer->isVisible());
  // The setting changes at the end of the fade-in, so full opacity can be expected here without
  // another wait.
  EXPECT_EQ(form->kvAnalyzer->AlphaValue(), 255);

  // The keyboard reaches the display area too.
  form->pnlSpectrum->setFocus();
  QTest::keyClick(form->pnlSpectrum, Qt::Key_Return);
  EXPECT_EQ(form->TargetDisplay(), TkvPlayer::gdVUMeter);
}

TEST_F(PlayerPanelTest, ADraggedSliderDimsTheDisplayUntilReleased) {
  Library(1);
  Click(form->sbPlay);
  ASSERT_TRUE(WaitState(esPlaying, true));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->AlphaValue() == 255; }));
  Grab(form->slVolume, 0);
  EXPECT_EQ(form->lblStatus->text(), "off");
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->AlphaValue() == TkvPlayerForm::DimmedAlpha; }));
  Release(form->slVolume);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->AlphaValue() == 255; }));
  // Dimming uses the same opacity as the fades, yet it must not count as a change of display.
  EXPECT_EQ(Setting("GraphicDisplay"), TkvPlayer::gdSpectrum);
}

// Whether the image holds a pixel of that colour.
bool HasPixel(const QImage& image, const std::function<bool(const QColor&)>& match) {
  // Goes row by row and stops at the first match; an empty image gives false.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (match(image.pixelColor(x, y))) return true;
  return false;
}

TEST_F(PlayerPanelTest, SwitchingDisplaysCrossFadesOverTheNextOne) {
  // The fade-in from the start must be over before the clock is replaced, or the switch below
  // would begin from a half-faded display.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->isVisible() && form->kvAnalyzer->AlphaValue() == 255; }));
  // The fade runs on a clock the test moves.
  qint64 now = 1000;
  form->kvAnalyzer->SetClock([&] { return now; });
  form->kvVUMeter->SetClock([&] { return now; });
  form->SelectDisplay(TkvPlayer::gdVUMeter);
  ASSERT_TRUE(form->kvAnalyzer->Fading());
  // One tick before the end of the fade, when the old display has almost no weight left but still
  // counts as fading.
  now += TkvPlayerForm::FadeSpeed - 1;
  // All but gone: what shows is the level meter at full opacity, its dim
  // green segments.
  const QColor dimGreen(0, 128, 0);
  EXPECT_TRUE(HasPixel(form->kvAnalyzer->Render(), [&](const QColor& c) { return c == dimGreen; }));
  now += 10;
  // Moving the clock changes nothing by itself. Drawing reads it, finds the fade past its end and
  // lets the form finish the switch.
  form->kvAnalyzer->Render();
  ASSERT_TRUE(kvtest::WaitFor([&] { return Setting("GraphicDisplay") == TkvPlayer::gdVUMeter; }));
  EXPECT_FALSE(form->kvAnalyzer->isVisible());
  EXPECT_TRUE(form->kvVUMeter->isVisible());

  // Towards no display the fading one shows the display area's black.
  form->SelectDisplay(TkvPlayer::gdNone);
  ASSERT_TRUE(form->kvVUMeter->Fading());
  now += TkvPlayerForm::FadeSpeed - 1;
  // No pixel may differ from black: what is left of the meter at this point is too weak to show.
  EXPECT_FALSE(HasPixel(form->kvVUMeter->Render(), [](const QColor& c) { return c != QColor(Qt::black); }));
}

TEST_F(PlayerPanelTest, AClickOnTheStatusTextCyclesOnce) {
  // The setting and the form's display are both put to none, so the click below starts from a
  // state on which they agree.
  Player().setProperty("GraphicDisplay", int(TkvPlayer::gdNone));
  form->SelectDisplay(TkvPlayer::gdNone);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !form->kvAnalyzer->isVisible() && !form->kvAnalyzer->Fading(); }));
  Click(form->lblStatus);
  // One step from none is the spectrum. If the click were handled by the label and again by the
  // panel behind it, the target would already be the level meter.
  EXPECT_EQ(form->TargetDisplay(), TkvPlayer::gdSpectrum);
  EXPECT_TRUE(kvtest::WaitFor([&] { return Setting("GraphicDisplay") == TkvPlayer::gdSpectrum; }, 3000));
}

TEST_F(PlayerPanelTest, ADisplayWhoseFadeInWasOvertakenLeavesAgain) {
  Player().setProperty("GraphicDisplay", int(TkvPlayer::gdNone));
  form->SelectDisplay(TkvPlayer::gdNone);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !form->kvAnalyzer->isVisible() && !form->kvAnalyzer->Fading(); }));
  form->SelectDisplay(TkvPlayer::gdSpectrum);
  // Confirms that the spectrum is still fading in when the next line turns it round; otherwise the
  // test would cover an ordinary switch.
  ASSERT_TRUE(form->kvAnalyzer->Fading());
  form->SelectDisplay(TkvPlayer::gdNone);
  EXPECT_TRUE(kvtest::WaitFor([&] { return !form->kvAnalyzer->isVisible(); }, 3000));
  // The fade-in never reached its end, so the spectrum must not have been recorded as the current
  // display.
  EXPECT_EQ(Setting("GraphicDisplay"), TkvPlayer::gdNone);
}

TEST_F(PlayerPanelTest, ADraggedSliderShowsItsTextThroughTheDimmedDisplay) {
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->AlphaValue() == 255; }));
  qint64 now = 1000;
  form->kvAnalyzer->SetClock([&] { return now; });
  Grab(form->slVolume, 0);
  ASSERT_EQ(form->lblStatus->text(), "off");
  // Far beyond the end of the dimming, so a single Render brings the display to its dimmed
  // opacity.
  now += 10000;
  const QImage image = form->kvAnalyzer->Render();
  EXPECT_EQ(form->kvAnalyzer->AlphaValue(), TkvPlayerForm::DimmedAlpha);
  // The white status text, at 206/256 of its strength.
  EXPECT_TRUE(HasPixel(image, [](const QColor& c) { return c.red() > 180 && c.green() > 180 && c.blue() > 180; }));
  Release(form->slVolume);
}

TEST_F(PlayerPanelTest, TheDisplayIsDisabledUntilPlaybackStartsYetTakesClicks) {
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->kvAnalyzer->AlphaValue() == 255; }));
  EXPECT_FALSE(form->kvAnalyzer->isEnabled());
  EXPECT_FALSE(form->kvVUMeter->isEnabled());
  // A disabled QWidget does not act on mouse events itself, so the form has to see to it that the
  // click still counts.
  Click(form->kvAnalyzer);
  EXPECT_EQ(form->TargetDisplay(), TkvPlayer::gdVUMeter);
}

TEST_F(PlayerPanelTest, ThePopupMenuHoldsTheDisplayCommandsInOrder) {
  QStringList entries;
  for (QAction* action : form->pmuAnalyzer.actions())
    entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
  EXPECT_EQ(entries, QStringList({"&Display mode", "-", "&Spectrum analyzer mode", "-", "Show &Peaks",
                                  "&Peakhold time", "P&eak fall-off speed", "-", "S&how bars", "&Bar color",
                                  "Bar &fall-off speed", "Bar &width", "Bar spa&ce"}));
  struct Row {
    const char* command;
    QStringList values;
  };
  const QStringList speeds = {"&Fast", "&Higher", "&Normal", "&Lower", "&Slow"};
  const Row rows[] = {
      {"actGraphicDisplay", {"&None", "-", "&Spectrum Analyzer", "&VU Meter"}},
      {"actSpectrumMode", {"&Default", "&Fireworks", "&Ceiling", "&Kitt", "D&ynaColor"}},
      {"actPeakHoldTime", {"&Short", "S&horter", "&Normal", "&Longer", "L&ong"}},
      {"actPeakFallOffSpeed", speeds},
      {"actBarColor", {"&Default", "&Blueish", "&Reddish", "&Greenish", "B&lue", "R&ed", "Gree&n"}},
      {"actLevelFallOffSpeed", speeds},
      {"actBarWidth", {"&One", "&Two", "T&hree"}},
      {"actBarSpace", {"&None", "&One"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    QAction* command = form->DisplayCommand(QLatin1String(row.command));
    ASSERT_TRUE(command && command->menu());
    QStringList values;
    int tag = 0;
    for (QAction* action : command->menu()->actions()) {
      if (action->isSeparator()) {
        values << QStringLiteral("-");
        continue;
      }
      values << action->text();
      // An action carries the value it sets as its data, counted from 0 in menu order with
      // separators left out. In the first menu None is 0, the spectrum 1 and the VU meter 2.
      // Moving an entry without changing its value breaks this rule.
      EXPECT_EQ(action->data().toInt(), tag++);
    }
    EXPECT_EQ(values, row.values);
  }
  // The main window's submenu shows the same commands.
  QMenu other;
  form->AddDisplayCommands(&other);
  EXPECT_EQ(other.actions().size(), form->pmuAnalyzer.actions().size());
  // The same QAction object and not a copy, so a check mark or a disabled state appears in both
  // menus. Adding an action to a QMenu does not hand over ownership, so the temporary menu can go
  // without taking the commands with it.
  EXPECT_EQ(other.actions().first(), form->DisplayCommand("actGraphicDisplay"));
}

TEST_F(PlayerPanelTest, ARightClickOnTheDisplayAreaOrADisplayOpensTheDisplayMenu) {
  for (QWidget* area : {static_cast<QWidget*>(form->pnlSpectrum), static_cast<QWidget*>(form->kvAnalyzer),
                        static_cast<QWidget*>(form->kvVUMeter)}) {
    SCOPED_TRACE(area->objectName().toStdString());
    const QPoint at(10, 10);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, area->mapToGlobal(at));
    QCoreApplication::sendEvent(area, &request);
    // sendEvent has returned while the menu is open, so opening it must not block until the user
    // chooses.
    ASSERT_TRUE(kvtest::WaitFor([&] { return form->pmuAnalyzer.isVisible(); }, 2000));
    EXPECT_EQ(form->pmuAnalyzer.pos(), area->mapToGlobal(at));
    form->pmuAnalyzer.close();
    // The three areas share one menu. It has to be closed before the next round, or the wait above
    // would be met by the menu of the round before.
    ASSERT_TRUE(kvtest::WaitFor([&] { return !form->pmuAnalyzer.isVisible(); }, 2000));
  }
}

TEST_F(PlayerPanelTest, DisplayValueCommandsSetAndSaveTheirSettings) {
  struct Row {
    const char* command;
    const char* setting;
    int value;
  };
  const Row rows[] = {
      {"act_smCeiling", "SpectrumMode", TkvPlayer::smCeiling},
      {"act_phLong", "PeakHoldTime", TkvPlayer::phLong},
      {"act_pfoFast", "PeakFallOff", TkvPlayer::pfoFast},
      {"act_bcReddish", "BarColor", TkvPlayer::bcReddish},
      {"act_lfoSlow", "LevelFallOff", TkvPlayer::lfoSlow},
      {"act_bwThree", "BarWidth", TkvPlayer::bwThree},
      {"act_bspNone", "BarSpace", TkvPlayer::bspNone},
      {"actPeakHold", "PeakHold", 0},
      {"actShowBars", "ShowBars", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Made before the command runs, so that the notice of the save cannot be missed.
    NoticeCounter saved(PM_SETTINGSSAVED);
    QAction* command = form->DisplayCommand(QLatin1String(row.command));
    ASSERT_TRUE(command);
    command->trigger();
    EXPECT_EQ(Setting(row.setting), row.value);
    EXPECT_TRUE(kvtest::WaitFor([&] { return saved.Count > 0; }));
    form->UpdateDisplayCommands();
    // A command that sets one value carries it as data and must be checked once it has run. The
    // two on/off commands carry none; their mark follows the setting, which the trigger has just
    // turned from on to 0.
    EXPECT_EQ(command->isChecked(), command->data().isValid() || row.value != 0);
  }
  // The settings must also reach the displays, which use enumerations of their own beside those of
  // TkvPlayer.
  EXPECT_EQ(form->kvAnalyzer->SpectrumMode(), TkvAnalyzer::smCeiling);
  EXPECT_EQ(form->kvAnalyzer->BarWidth(), TkvAnalyzer::bwThree);
  EXPECT_EQ(form->kvAnalyzer->BarSpace(), TkvAnalyzer::bspNone);
  EXPECT_FALSE(form->kvAnalyzer->ShowBars());
  EXPECT_FALSE(form->kvAnalyzer->PeakHold());
  EXPECT_EQ(form->kvVUMeter->LevelFallOff(), TkvBasePeakLevelVisualisation::lfoSlow);
  EXPECT_TRUE(form->DisplayCommand("act_bwThree")->isChecked());
  EXPECT_FALSE(form->DisplayCommand("act_bwTwo")->isChecked());
  EXPECT_FALSE(form->DisplayCommand("actShowBars")->isChecked());

  // The display mode follows its fade.
  form->DisplayCommand("act_gdVUMeter")->trigger();
  EXPECT_EQ(form->TargetDisplay(), TkvPlayer::gdVUMeter);
  EXPECT_TRUE(kvtest::WaitFor([&] { return Setting("GraphicDisplay") == TkvPlayer::gdVUMeter; }, 3000));
  form->UpdateDisplayCommands();
  EXPECT_TRUE(form->DisplayCommand("act_gdVUMeter")->isChecked());
}

TEST_F(PlayerPanelTest, AnotherSpectrumModeResetsASolidBarColour) {
  // The solid colours are there in the default mode only.
  form->DisplayCommand("act_smDefault")->trigger();
  form->DisplayCommand("act_bcRed")->trigger();
  ASSERT_EQ(Setting("BarColor"), TkvPlayer::bcRed);
  form->DisplayCommand("act_smFire")->trigger();
  EXPECT_EQ(Setting("SpectrumMode"), TkvPlayer::smFire);
  EXPECT_EQ(Setting("BarColor"), TkvPlayer::bcDefault);
  // The display has to follow the reset as well, not just the stored setting.
  EXPECT_EQ(form->kvAnalyzer->BarColor(), TkvAnalyzer::bcDefault);
}

TEST_F(PlayerPanelTest, CommandAvailabilityFollowsTheDisplay) {
  struct Row {
    int display;
    int mode;
    bool bars;
    bool peaks;
    // spectrum mode, show bars, bar colour, width, fall-off, show peaks, peak time, solid colours
    std::vector<bool> enabled;
  };
  // With bars and peaks switched off, their colour, width, speed and time are disabled, but the
  // two commands that switch them back on remain. The level meter keeps the fall-off and peak
  // commands. The solid colour depends on the spectrum mode alone, so it stays enabled even with
  // no display and is disabled in the Kitt row.
  const Row rows[] = {
      {TkvPlayer::gdSpectrum, TkvPlayer::smDefault, true, true, {1, 1, 1, 1, 1, 1, 1, 1}},
      {TkvPlayer::gdSpectrum, TkvPlayer::smKitt, true, true, {1, 1, 1, 1, 1, 0, 0, 0}},
      {TkvPlayer::gdSpectrum, TkvPlayer::smDefault, false, false, {1, 1, 0, 0, 0, 1, 0, 1}},
      {TkvPlayer::gdVUMeter, TkvPlayer::smDefault, true, true, {0, 0, 0, 0, 1, 1, 1, 1}},
      {TkvPlayer::gdNone, TkvPlayer::smDefault, true, true, {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  const char* names[] = {"actSpectrumMode",      "actShowBars", "actBarColor",     "actBarWidth",
                         "actLevelFallOffSpeed", "actPeakHold", "actPeakHoldTime", "act_bcRed"};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.display << " " << row.mode << " " << row.bars << row.peaks);
    // The properties are set directly instead of through the commands, so no fade has to end
    // before the commands are checked.
    Player().setProperty("GraphicDisplay", row.display);
    Player().setProperty("SpectrumMode", row.mode);
    Player().setProperty("ShowBars", row.bars);
    Player().setProperty("PeakHold", row.peaks);
    form->UpdateDisplayCommands();
    for (size_t i = 0; i < row.enabled.size(); ++i)
      EXPECT_EQ(form->DisplayCommand(QLatin1String(names[i]))->isEnabled(), row.enabled[i]) << names[i];
  }
}

// Drops files and folders as the file manager does (text/uri-list).
bool Drop(QWidget* form, const QStringList& items) {
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& item : items) urls.append(QUrl::fromLocalFile(item));
  data.setUrls(urls);
  EXPECT_TRUE(data.hasFormat("text/uri-list"));
  const QPoint at(20, 20);
  // A drag enters before it drops, as in real use. Both events are delivered at once through
  // sendEvent and point to the local data, which therefore outlives them.
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form, &drop);
  // True only if the form accepted both the entry and the drop.
  return enter.isAccepted() && drop.isAccepted();
}

TEST_F(PlayerPanelTest, DroppedFilesAndFoldersPlayTheFirstSupportedFile) {
  const QString folder = kvtest::FreshFolder();
  // The tone lies two levels down, in a folder with a space in its name, so the search has to go
  // below the first level and the name has to survive its way through a URL.
  QDir().mkpath(folder + "/album/disc 2");
  kvtest::WriteTextFile(folder + "/notes.txt", "not music");
  kvtest::WriteTextFile(folder + "/album/cover.txt", "not music");
  const QString deep = kvtest::MakeTone(folder + "/album/disc 2/song.mp3", 440, 20);
  const QString second = kvtest::MakeTone(folder + "/second.mp3", 550, 20);
  struct Row {
    const char* name;
    QStringList items;
    QString plays;
  };
  const Row rows[] = {
      {"a folder: its first file below", {folder + "/album"}, deep},
      {"files: the first supported one", {folder + "/notes.txt", second, deep}, second},
  };
  const int libraryCount = PublicData().Database().Count();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Playback is stopped first, so that the playing state seen below comes from this drop.
    Player().Stop();
    ASSERT_TRUE(Drop(form, row.items));
    ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == row.plays && Engine().Has(esPlaying); },
                                8000))
        << PlayingTrack().FileName().toStdString();
    // Dropped files are played without being added to the library.
    EXPECT_EQ(PublicData().Database().Count(), libraryCount);
  }
}

TEST_F(PlayerPanelTest, ADropWithoutMusicPlaysNothing) {
  const QString folder = kvtest::FreshFolder();
  kvtest::WriteTextFile(folder + "/notes.txt", "not music");
  // The drop is accepted although it holds no music: its contents are listed afterwards, in the
  // background.
  ASSERT_TRUE(Drop(form, {folder}));
  // The listing of the drop has ended.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->findChildren<QFutureWatcherBase*>().isEmpty(); }));
  // Handles what the listing may still have queued at its end, so that a late start of playback
  // would show up in the checks below.
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(Engine().Has(esPlaying));
  EXPECT_EQ(Engine().LoaderCount(), 0);
}

TEST_F(PlayerPanelTest, ClickingTheVolumePictureTogglesMute) {
  Click(form->imgVolume);
  ASSERT_TRUE(WaitState(esMuted, true));
  Click(form->imgVolume);
  ASSERT_TRUE(WaitState(esMuted, false));
  form->imgVolume->setFocus();
  QTest::keyClick(form->imgVolume, Qt::Key_Space);
  ASSERT_TRUE(WaitState(esMuted, true));
}

TEST_F(PlayerPanelTest, TheSmartVolumeBoxRunsItsCommandAndShowsTheGain) {
  ASSERT_TRUE(SmartVolumeStage());
  // The test works from whatever the setting is at the start, so a different default does not
  // break it.
  const bool before = Player().SmartVolume();
  EXPECT_EQ(form->cbSmartVolume->isChecked(), before);
  Click(form->cbSmartVolume);
  EXPECT_EQ(Player().SmartVolume(), !before);
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->cbSmartVolume->isChecked() == !before; }));
  // The command from elsewhere moves the mark too.
  Commands().actSmartVolume.trigger();
  EXPECT_EQ(Player().SmartVolume(), before);
  EXPECT_TRUE(kvtest::WaitFor([&] { return form->cbSmartVolume->isChecked() == before; }));

  // ShowPosition also refreshes the gain slider. With the stage off it must show 0; with it on,
  // the gain, cut to the slider's maximum of 35.
  SmartVolumeStage()->SetActive(false);
  form->ShowPosition(0);
  EXPECT_EQ(form->slSmartVol->Position(), 0);
  SmartVolumeStage()->SetActive(true);
  form->ShowPosition(0);
  EXPECT_EQ(form->slSmartVol->Position(), std::min(SmartVolumeStage()->GainDisplay(), 35));
}

TEST_F(PlayerPanelTest, EveryControlAPersonUsesHasANameAndTheKeyboard) {
  struct Row {
    QWidget* widget;
    const char* name;
  };
  const Row rows[] = {
      {form->sbBack, "Back"},       {form->sbPlay, "Play"},
      {form->sbPause, "Pause"},     {form->sbStop, "Stop"},
      {form->sbNext, "Next"},       {form->slVolume, "Volume"},
      {form->slPosition, "Position"}, {form->cbSmartVolume, "Smart volume"},
      {form->imgVolume, "Mute"},
      {form->pnlSpectrum, "Graphic Display"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AccessibleName(row.widget), row.name);
    EXPECT_EQ(row.widget->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  }
  // The displays say what they are; the hint tells what a click does.
  EXPECT_EQ(AccessibleName(form->kvAnalyzer), "Spectrum analyzer");
  EXPECT_EQ(AccessibleName(form->kvVUMeter), "Level meter");
  EXPECT_EQ(form->kvVUMeter->accessibleDescription(), form->kvVUMeter->toolTip());
  // The time is read as it shows, with its hint as the description.
  EXPECT_EQ(AccessibleName(form->lblTime), form->lblTime->text());
  EXPECT_FALSE(form->lblTime->text().isEmpty());
  EXPECT_EQ(form->lblTime->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  QAccessibleInterface* time = QAccessible::queryAccessibleInterface(form->lblTime);
  // Stops here if there is no interface, since the next line uses the pointer.
  ASSERT_TRUE(time);
  EXPECT_EQ(time->text(QAccessible::Description), "Time Played (right-click for more options)");
}

TEST_F(PlayerPanelTest, PaintsItsFrameGradientsAndTheToggledButtonInLime) {
  Library(1);
  Click(form->sbPlay);
  ASSERT_TRUE(WaitState(esPlaying, true));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->sbPlay->IsToggled(); }));
  // The click left the mouse over the Play button. Moving it away removes the highlight, which
  // could change the colours looked at below.
  QTest::mouseMove(form->pnlMain, QPoint(2, 2));
  const QImage main = form->pnlMain->grab().toImage();
  const QColor frame(0x7F, 0x9D, 0xB9);
  EXPECT_EQ(main.pixelColor(0, 40), frame);
  EXPECT_EQ(main.pixelColor(main.width() - 1, 40), frame);
  // The gradient above the strip starts at #D0DCE6.
  EXPECT_EQ(main.pixelColor(2, 1), QColor(0xD0, 0xDC, 0xE6));
  // The strip's grey goes on between the buttons.
  const QPoint gap = form->pnlButtons->mapTo(form->pnlMain, QPoint(form->sbPlay->x() - 1, 9));
  const QColor strip = main.pixelColor(gap);
  // Equal red and green with a high value stand for a light grey; the exact shade is left open
  // because the strip is painted as a gradient.
  EXPECT_EQ(strip.red(), strip.green());
  EXPECT_GT(strip.red(), 0xB0);
  // The toggled play button's symbol is lime.
  const QImage play = form->sbPlay->grab().toImage();
  // Smoothed glyph edges blend with the background, so one pixel of pure lime is enough.
  bool lime = false;
  for (int y = 0; y < play.height(); ++y)
    for (int x = 0; x < play.width(); ++x) lime = lime || play.pixelColor(x, y) == QColor(0, 255, 0);
  EXPECT_TRUE(lime);
}
