// The visual plug-ins and the visualisation view: our own plug-ins are found
// and draw from a real tone played by the engine (on the silent device, which
// keeps real time); a file that is no library, one without the entry, one of
// another interface version and one that crashes are refused with a log line
// while the program goes on. The analyzer and the level meter follow the same
// tone.
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "audio/CrossFader_kv.h"
#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/Tracklist_kv.h"
#include "support/PlaybackFiles.h"
#include "support/TestEnv.h"
#include "ui/Visualization_kv.h"
#include "ui/VisualizationFrm.h"
#include "ui/controls/Visualisation_kv.h"
#include "ui/controls/kvControls.h"
#include "vis/VisPlugins_kv.h"

namespace {

// Plug-in discovery, the shared list behind VisHelper() and the visualisation form are tested here
// through one fixture. PluginFolder() lays out good and bad files, FindVisPlugins() is called on
// them directly, or ShowForm() hands the folder to the helper and lets the form fill its list.
// Building runs in the background and reports by message, so tests wait for a state instead of
// reading it straight after the call. The last two tests play a generated tone and follow it from
// the player to the pictures drawn. Singletons are shared state, so each test ends by dropping the
// form, the singletons and the log.
class TkvListReadyCounter : public TKivoObject {
  Q_OBJECT

 public:
  TkvListReadyCounter() {
    // A count rather than a flag, so that a second announcement of the same list shows up as 2.
    SetHandler(PM_VISLISTREADY, [this](TkvMessage&) { ++count; });
  }
  int count = 0;
};

// Reads the file anew at each call; a string taken earlier does not show lines logged since.
QString ApplicationLog() { return kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log"); }

class VisPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address names a socket that does not exist, so no sound server answers. It has to be set
    // before a test first touches the engine.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
  }
  void TearDown() override {
    // The form goes while the singletons it works with still exist, and the log closes last so
    // that it is still open while they are freed.
    form.reset();
    FreeSingletons();
    CloseLog();
  }

  // A vis folder with our two plug-ins and four that must be refused.
  static QString PluginFolder() {
    // The checks in this helper are EXPECT, not ASSERT, because a fatal check returns void and
    // this function returns the folder.
    const QString folder = kvtest::FreshFolder("vis");
    // The macro must be a string literal, since it is joined to "/" at compile time.
    for (const char* name : {"spectrum.so", "oscilloscope.so"})
      EXPECT_TRUE(QFile::copy(QStringLiteral(KIVO_OWN_VIS_PLUGINS "/") + name, folder + "/" + name)) << name;
    for (const char* name : {"crash.so", "wrong_version.so", "no_entry.so"})
      EXPECT_TRUE(QFile::copy(QStringLiteral(KIVO_TEST_VIS_PLUGINS "/") + name, folder + "/" + name)) << name;
    // The name looks like a library and the content is not one, so it gets as far as loading. The
    // text file below has to be passed over without a log line.
    kvtest::WriteTextFile(folder + "/broken.so", "not a library\n");
    kvtest::WriteTextFile(folder + "/readme.txt", "not a plug-in at all\n");
    return folder;
  }

  // The folders are set before the form exists, because showing it is what sets the build going in
  // these tests. The reference stays valid until the next ShowForm() or TearDown().
  TkvVisualizationForm& ShowForm(const QStringList& folders) {
    VisHelper().SetFolders(folders);
    form = std::make_unique<TkvVisualizationForm>();
    form->resize(480, 360);
    form->show();
    return *form;
  }

  std::unique_ptr<TkvVisualizationForm> form;
};

TEST_F(VisPluginsTest, OwnPluginsAreFoundAndRefusedOnesAreLogged) {
  const QString folder = PluginFolder();
  const auto found = FindVisPlugins({folder});
  // Fatal, because the next lines index into the result. The oscilloscope comes first although it
  // was copied second.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Name, QStringLiteral("Kivo Oscilloscope"));
  EXPECT_EQ(found[1].Name, QStringLiteral("Kivo Spectrum"));
  EXPECT_EQ(found[1].FileName, folder + "/spectrum.so");
  // Read after the search, so that the refusals are already in it.
  const QString log = ApplicationLog();
  struct Refused {
    const char* file;
    const char* reason;
  };
  for (const Refused& row : {Refused{"broken.so", "not a loadable library"}, Refused{"crash.so", "crashed"},
                             Refused{"no_entry.so", "no kivo_vis_plugin function"},
                             Refused{"wrong_version.so", "wrong interface version"}}) {
    const QString line = QStringLiteral("Visual plug-in %1/%2 skipped: ").arg(folder, QLatin1String(row.file));
    // The text is cut at the end of the line found here, so the reason must stand in this file's
    // own line and not in that of another plug-in.
    const qsizetype at = log.indexOf(line);
    ASSERT_GE(at, 0) << row.file << "\n" << log.toStdString();
    EXPECT_TRUE(log.mid(at, log.indexOf('\n', at) - at).contains(QLatin1String(row.reason))) << row.file;
  }
  EXPECT_FALSE(log.contains("readme.txt"));
  // A file in the user's folder hides one of the same name later on.
  const auto twice = FindVisPlugins({folder, QStringLiteral(KIVO_OWN_VIS_PLUGINS)});
  EXPECT_EQ(twice.size(), 2u);
}

TEST_F(VisPluginsTest, TheProgramFindsItsOwnPluginsAndProber) {
  EXPECT_TRUE(QFileInfo(VisProbeProgram()).isExecutable()) << VisProbeProgram().toStdString();
  // Canonical paths, because the two may reach the same folder through links or "..".
  EXPECT_EQ(QDir(BuiltInVisFolder()).canonicalPath(), QDir(QStringLiteral(KIVO_OWN_VIS_PLUGINS)).canonicalPath());
  // The first folder wins when names clash, so the user's own folder has to lead the list.
  EXPECT_EQ(DefaultVisFolders().first(), kvtest::HomeFolder() + "/vis");
}

TEST_F(VisPluginsTest, TheListIsBuiltOnceAndAnnounced) {
  // Made before the build starts, so that the announcement cannot be missed.
  auto counter = TKivoObject::Create<TkvListReadyCounter>();
  VisHelper().SetFolders({PluginFolder()});
  VisHelper().BuildListAsync();
  // Asked again while the first build is still under way; this must not start another one.
  VisHelper().BuildListAsync();
  EXPECT_FALSE(VisHelper().Built()) << "built on a worker thread";
  // The long limit leaves room for loading each library and for the one that crashes.
  ASSERT_TRUE(kvtest::WaitFor([&] { return counter->count >= 1; }, 30000));
  // Events go on for a while after the first message, so that a late second one would still be
  // counted.
  kvtest::ProcessEventsFor(200);
  EXPECT_EQ(counter->count, 1);
  EXPECT_TRUE(VisHelper().Built());
  EXPECT_EQ(VisHelper().PluginNames(), QStringLiteral("Kivo Oscilloscope\nKivo Spectrum"));
}

TEST_F(VisPluginsTest, PluginNamesBuildsTheListWhenAskedFirst) {
  auto counter = TKivoObject::Create<TkvListReadyCounter>();
  VisHelper().SetFolders({PluginFolder()});
  // No build was asked for before, so this call does not return until the list is there. The
  // announcement still has to come, once, when events are processed.
  EXPECT_EQ(VisHelper().PluginNames(), QStringLiteral("Kivo Oscilloscope\nKivo Spectrum"));
  kvtest::ProcessEventsFor(100);
  EXPECT_EQ(counter->count, 1);
}

TEST_F(VisPluginsTest, TheHelperFollowsTheCurrentChannel) {
  // This first call also creates the helper, which has to exist before the messages are sent in
  // order to receive them.
  EXPECT_EQ(VisHelper().Channel(), 0u);
  SendToAll(PM_CHANNELNEW, 7, 0);
  EXPECT_EQ(VisHelper().Channel(), 7u);
  // A free counts only if it names the current channel: 8 leaves 7 in place, 7 resets it to 0.
  SendToAll(PM_CHANNELFREE, 8, 0);
  EXPECT_EQ(VisHelper().Channel(), 7u) << "another channel freed";
  SendToAll(PM_CHANNELFREE, 7, 0);
  EXPECT_EQ(VisHelper().Channel(), 0u);
}

TEST_F(VisPluginsTest, AnEmptyFolderLeavesNoItemsFound) {
  TkvVisualizationForm& view = ShowForm({kvtest::FreshFolder("empty")});
  // The form is shown but no events have been handled yet, so the placeholder for a running build
  // is still there.
  EXPECT_EQ(view.PluginList()->currentText(), QStringLiteral("Building list..."));
  EXPECT_FALSE(view.PluginList()->isEnabled());
  ASSERT_TRUE(kvtest::WaitFor([&] { return VisHelper().Built(); }, 10000));
  // A second wait, because the form changes its text only after the helper has finished.
  ASSERT_TRUE(kvtest::WaitFor([&] { return view.PluginList()->currentText() == QLatin1String("No items found"); }));
  // The one entry is the message itself, not a plug-in, which is why the box stays disabled and
  // the index is -1.
  EXPECT_EQ(view.PluginList()->count(), 1);
  EXPECT_FALSE(view.PluginList()->isEnabled());
  EXPECT_FALSE(view.FrameSpeed()->isEnabled());
  EXPECT_EQ(view.Visualization().Index(), -1);
}

TEST_F(VisPluginsTest, TheViewChoosesThePluginAndItsSpeed) {
  TkvVisualizationForm& view = ShowForm({PluginFolder()});
  // An enabled box is the sign that the form has taken over the finished list.
  ASSERT_TRUE(kvtest::WaitFor([&] { return view.PluginList()->isEnabled(); }, 30000));
  EXPECT_EQ(view.PluginList()->count(), 2);
  EXPECT_EQ(view.PluginList()->currentText(), QStringLiteral("Kivo Oscilloscope"));
  EXPECT_EQ(view.Visualization().Index(), 0);
  EXPECT_TRUE(view.Visualization().Running());
  EXPECT_EQ(view.Visualization().Interval(), 40) << "25 frames per second";
  // A person picks the second plug-in and raises the speed by one.
  view.PluginList()->setFocus();
  // A key press instead of a setter takes the same way through the form as a user does.
  QTest::keyClick(view.PluginList(), Qt::Key_Down);
  EXPECT_EQ(view.Visualization().Index(), 1);
  EXPECT_TRUE(view.Visualization().Running()) << "still running after the change";
  view.FrameSpeed()->setFocus();
  QTest::keyClick(view.FrameSpeed(), Qt::Key_Up);
  EXPECT_EQ(view.FrameSpeed()->value(), 26);
  // Whole milliseconds: 1000 / 26 gives 38.
  EXPECT_EQ(view.Visualization().Interval(), 1000 / 26);
  // Leaving the view stops the plug-in; coming back starts it.
  view.DeactivateView();
  EXPECT_FALSE(view.Visualization().Running());
  view.ActivateView();
  EXPECT_TRUE(view.Visualization().Running());
}

TEST_F(VisPluginsTest, ADoubleClickShowsTheDrawingMaximisedAndEscReturns) {
  TkvVisualizationForm& view = ShowForm({PluginFolder()});
  ASSERT_TRUE(kvtest::WaitFor([&] { return view.PluginList()->isEnabled(); }, 30000));
  QTest::mouseDClick(view.DrawingPanel(), Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(view.Maximised());
  QWidget* window = view.MaximisedWindow();
  // The bar is checked only once the window is really on screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(view.BarShown(), 0) << "the bar hides in the maximised window";
  EXPECT_TRUE(view.Visualization().Running());
  // The mouse at the bottom slides the bar in, elsewhere out again.
  QTest::mouseMove(view.DrawingPanel(), QPoint(50, view.DrawingPanel()->height() - 5));
  ASSERT_TRUE(kvtest::WaitFor([&] { return view.BarShown() == TkvVisualizationForm::BarHeight; }, 3000));
  QTest::mouseMove(view.DrawingPanel(), QPoint(50, 50));
  // Still out after 300 ms and gone within the next five seconds: the bar waits before it slides
  // back.
  kvtest::ProcessEventsFor(300);
  EXPECT_EQ(view.BarShown(), TkvVisualizationForm::BarHeight) << "held for a while";
  ASSERT_TRUE(kvtest::WaitFor([&] { return view.BarShown() == 0; }, 5000));
  window->activateWindow();
  QTest::keyClick(window, Qt::Key_Escape);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !view.Maximised(); }));
  EXPECT_EQ(view.BarShown(), TkvVisualizationForm::BarHeight);
  // Back in the form, the drawing gets the height above the bar again.
  EXPECT_EQ(view.DrawingPanel()->height(), view.height() - TkvVisualizationForm::BarHeight);
  // The same from the keyboard.
  view.DrawingPanel()->setFocus();
  QTest::keyClick(view.DrawingPanel(), Qt::Key_Return);
  ASSERT_TRUE(view.Maximised());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.MaximisedWindow()));
  QTest::keyClick(view.MaximisedWindow(), Qt::Key_Escape);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !view.Maximised(); }));
}

// Pixels of the middle rows of a picture that pass a test.
template <class Pred>
int CountMiddle(const QImage& image, Pred pred) {
  // Looks at 40 rows, for a height of 300 the rows 130 to 169, so the picture must be at least 40
  // high. A null image has width 0 and gives 0.
  int n = 0;
  for (int y = image.height() / 2 - 20; y < image.height() / 2 + 20; ++y)
    for (int x = 0; x < image.width(); ++x)
      if (pred(image.pixel(x, y))) ++n;
  return n;
}

TEST_F(VisPluginsTest, OurPluginsDrawFromARealTone) {
  // Settings and singletons come before playback: the bare calls create the objects, and the
  // helper must exist when the new channel is announced.
  NewFileProvider().SetRandomPlay(false);
  NewFileProvider().SetDBPlay(true);
  CrossFader();
  VisHelper();
  Engine().SetBufferLength(200);
  TkvVisualizationForm& view = ShowForm({PluginFolder()});
  ASSERT_TRUE(kvtest::WaitFor([&] { return view.PluginList()->isEnabled(); }, 30000));
  const auto tracks = kvtest::AddToLibrary({kvtest::MediaTone("vis1000.wav", 1000, 6.0)});
  Player().PlayTrack(*tracks[0]);
  // The channel turns non-zero when the helper has heard of the playing stream.
  ASSERT_TRUE(kvtest::WaitFor([] { return VisHelper().Channel() != 0; }, 8000));

  // The oscilloscope: both traces swing far from their middle lines.
  const QRgb trace = qRgb(0x40, 0xFF, 0x40);
  // Counts the rows of the upper half that hold at least one pixel of the trace colour. The break
  // lets a row count once, so a long flat line gives few rows and only a swing passes 30.
  auto traceRows = [&] {
    const QImage picture = view.Visualization().Picture();
    int rows = 0;
    for (int y = 0; y < picture.height() / 2; ++y)
      for (int x = 0; x < picture.width(); ++x)
        if (picture.pixel(x, y) == trace) {
          ++rows;
          break;
        }
    return rows;
  };
  EXPECT_TRUE(kvtest::WaitFor([&] { return traceRows() > 30; }, 8000)) << traceRows();

  // The spectrum: a bar reaches above the middle of the picture.
  view.PluginList()->setFocus();
  QTest::keyClick(view.PluginList(), Qt::Key_Down);
  ASSERT_EQ(view.Visualization().Index(), 1);
  // A blue of exactly 64 together with a strong green picks out bar pixels from the background.
  auto tall = [&] {
    return CountMiddle(view.Visualization().Picture(),
                       [](QRgb p) { return qGreen(p) > 100 && qBlue(p) == 64; });
  };
  EXPECT_TRUE(kvtest::WaitFor([&] { return tall() > 0; }, 8000));
  // The panel shows the picture.
  const QImage shown = view.DrawingPanel()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shown.size(), view.Visualization().Picture().size());
  Player().Stop();
}

TEST_F(VisPluginsTest, AnalyzerAndMeterFollowARealTone) {
  NewFileProvider().SetRandomPlay(false);
  NewFileProvider().SetDBPlay(true);
  CrossFader();
  Engine().SetBufferLength(200);
  TkvAnalyzer analyzer;
  TkvVUMeter meter;
  // The control asks and the callback pushes the data in. The cast holds because the callback is
  // set on an analyzer and the sender is that same control.
  analyzer.SetOnNeedData([](TkvBaseVisualisation* sender) {
    std::array<float, TkvEngine::SpectrumSize> spectrum{};
    Player().CopySpectrum(spectrum.data());
    static_cast<TkvAnalyzer*>(sender)->SetSpectrum(spectrum.data(), PlayingTrack().SampleRate());
  });
  meter.SetOnNeedData([](TkvBaseVisualisation* sender) { static_cast<TkvVUMeter*>(sender)->SetLevel(Player().Level()); });
  analyzer.show();
  meter.show();
  // 2627 Hz lies between bins 30 and 31 (of 512 at 44.1 kHz): band 9.
  const auto tracks = kvtest::AddToLibrary({kvtest::MediaTone("vis2627.wav", 2627, 3.0)});
  Player().PlayTrack(*tracks[0]);
  // Band 9 reads the entries 12 + 2 * 9 = 30 and 31, the two around the tone. A full bar is 13
  // high.
  ASSERT_TRUE(kvtest::WaitFor([&] { return analyzer.Bar(9) >= 12; }, 8000));
  EXPECT_LE(analyzer.Bar(40), 1) << "far from the tone";
  // Drawn: bar 3 (band 9) reaches the top row of a full bar, at x = 3 + 9.
  const QImage image = analyzer.Render();
  // Row 20 - 12 - 3 = 5 is where a bar of height 12 begins, so the raster must be covered there.
  EXPECT_NE(image.pixel(12, 20 - 12 - 3), VisualisationPicture(QStringLiteral("SPECTRUMRASTER")).pixel(12, 5));
  ASSERT_TRUE(kvtest::WaitFor([&] { return meter.Lit(0) > 10 && meter.Lit(1) > 10; }, 4000));
  // Stopped: bars fall to nothing, and the peaks after them.
  Player().Stop();
  // The controls keep asking for data after the stop, and the silence they get lets the bars sink
  // step by step. The peaks are awaited second because they hold first.
  ASSERT_TRUE(kvtest::WaitFor([&] { return analyzer.Bar(9) == 0; }, 5000));
  ASSERT_TRUE(kvtest::WaitFor([&] { return analyzer.PeakOf(9) == 0; }, 5000));
  ASSERT_TRUE(kvtest::WaitFor([&] { return meter.Lit(0) == 0 && meter.Peak(0) == 0; }, 5000));
}

}  // namespace

#include "VisPlugins_test.moc"
