// The real KivoV2 as a person meets it: on a virtual X display with a private
// session bus, the accessibility bus and a sound server whose null sink is
// recorded. The library holds a few tracks of distinct tones, so what is heard
// names the track that plays. The window is read over the accessibility bus
// as a screen reader reads it and driven with real X input (xdotool).
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "support/DesktopProgramTest.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/PlaybackFiles.h"
#include "support/PulseServer.h"

namespace {

using kvtest::AccessibleNode;
using kvtest::FindNode;
using kvtest::WaitFor;

const QString kProgram = QStringLiteral(KIVO_BINARY_DIR "/src/KivoV2");
const QString kTool = QStringLiteral(KIVO_BINARY_DIR "/src/kvtool");
const QString kApplication = QStringLiteral("KivoV2");

struct Tone {
  const char* File;
  const char* Title;
  double Hz;
};
// Far enough apart that a tenth of a second tells them apart. One word each,
// which the tag reader's case rules leave as they are.
constexpr Tone kTones[] = {
    {"low.mp3", "Low", 330}, {"middle.mp3", "Middle", 550}, {"high.mp3", "High", 770}, {"top.mp3", "Top", 990}};
constexpr int kTrackCount = int(std::size(kTones));
constexpr double kToneSeconds = 40;

// A program on a loaded machine: generous, and only ever waited for by polling.
constexpr int kWaitMs = 60000;

// Levels in a recording: a tone is heard above kHeard, silence is below kSilent
// for every tone (the tones are made at half of full scale).
constexpr double kHeard = 0.1;
constexpr double kSilent = 0.01;

using Nodes = std::vector<AccessibleNode>;

// The nodes within the part of the window of that name (a page, a panel, the
// status bar; not a tab or a menu of that name), in a tree listed depth first.
std::pair<Nodes::const_iterator, Nodes::const_iterator> Part(const Nodes& tree, const QString& part) {
  static const QStringList notParts = {"page tab", "menu item", "menu", "popup menu"};
  auto at = std::find_if(tree.begin(), tree.end(), [&](const AccessibleNode& node) {
    return node.Name == part && !notParts.contains(node.Role);
  });
  if (at == tree.end()) return {at, at};
  auto end = at + 1;
  while (end != tree.end() && end->Depth > at->Depth) ++end;
  return {at + 1, end};
}

// Within that part, the node of one of those roles and of that name.
const AccessibleNode* InPart(const Nodes& tree, const QString& part, const QStringList& roles, const QString& name) {
  const auto [begin, end] = Part(tree, part);
  const auto it =
      std::find_if(begin, end, [&](const AccessibleNode& node) { return roles.contains(node.Role) && node.Name == name; });
  return it == end ? nullptr : &*it;
}

const AccessibleNode* InLibrary(const std::vector<AccessibleNode>& tree, const QStringList& roles, const QString& name) {
  return InPart(tree, QStringLiteral("Music library"), roles, name);
}

// The player panel's control of that role and name (the tool bars have some alike).
const AccessibleNode* InPlayer(const std::vector<AccessibleNode>& tree, const QString& role, const QString& name) {
  return InPart(tree, QStringLiteral("Player"), {role}, name);
}

// The library grid's cell that shows that text; a tree view's cells may be tree items.
const AccessibleNode* FindCell(const std::vector<AccessibleNode>& tree, const QString& text) {
  return InLibrary(tree, {QStringLiteral("table cell"), QStringLiteral("tree item")}, text);
}

const AccessibleNode* FindHeader(const std::vector<AccessibleNode>& tree, const QString& caption) {
  return InLibrary(tree, {QStringLiteral("table column header")}, caption);
}

// Qt marks the current tab of a tab bar as focused rather than selected.
bool IsCurrentTab(const AccessibleNode& tab) { return tab.Has("selected") || tab.Has("focused"); }

// The program's main window: its largest frame on the screen (the splash
// is a frame too). Its title follows the application title, so it is not
// found by name.
const AccessibleNode* MainFrame(const std::vector<AccessibleNode>& tree) {
  const AccessibleNode* main = nullptr;
  for (const auto& node : tree)
    if (node.Role == QLatin1String("frame") && node.Has("showing") && !node.Extents.isEmpty() &&
        (!main || node.Extents.width() * node.Extents.height() > main->Extents.width() * main->Extents.height()))
      main = &node;
  return main;
}

QString Describe(const std::vector<AccessibleNode>& tree) {
  QString text;
  for (const auto& node : tree)
    text += QString(node.Depth, QLatin1Char(' ')) + node.Role + " '" + node.Name + "' '" + node.Description +
            "' " + node.Value + " " + QStringLiteral("%1,%2 %3x%4 ")
                                          .arg(node.Extents.x())
                                          .arg(node.Extents.y())
                                          .arg(node.Extents.width())
                                          .arg(node.Extents.height()) +
            node.States.join(',') + " \"" + node.Text + "\"\n";
  return text;
}

class MainWindowDesktopTest : public kvtest::DesktopProgramTest {
 protected:
  MainWindowDesktopTest() : DesktopProgramTest(kProgram, kApplication) {}

  void SetUp() override {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
    // A home and settings of each test's own, also when the tests share a process.
    qputenv("KIVO_HOME", kvtest::FreshFolder(QStringLiteral("_home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", kvtest::FreshFolder(QStringLiteral("_config")).toUtf8());
    // The sound server first: the desktop's programs inherit its address.
    ASSERT_TRUE(m_pulse.Start());
    MakeLibrary();
    if (HasFatalFailure()) return;
    StartDesktop();
    if (HasFatalFailure()) return;
    StartKivo();
  }

  void TearDown() override {
    StopProgram();
    m_pulse.Stop();
    // What the program logged tells why a step never came.
    if (HasFailure())
      std::cerr << "Application.log:\n"
                << kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log").right(4000).toStdString();
  }

  // Tagged tones in a folder of their own, added to the library by kvtool's
  // music search before the program starts.
  void MakeLibrary() {
    m_music = kvtest::FreshFolder(QStringLiteral("_music"));
    for (const Tone& tone : kTones) {
      const QString path = m_music + "/" + tone.File;
      kvtest::MakeTone(path, tone.Hz, kToneSeconds);
      ASSERT_EQ(kvtest::RunProgram("mid3v2", {"-a", "Tester", "-A", "Tones", "-t", tone.Title, path}), 0);
    }
    QByteArray out, err;
    ASSERT_EQ(kvtest::RunProgram(kTool, {"scan", m_music}, &out, &err), 0) << err.toStdString();
    ASSERT_TRUE(QFile::exists(kvtest::HomeFolder() + "/data/Default.kvd"));
  }

  QString MusicFile(const Tone& tone) const { return m_music + "/" + tone.File; }

  // Starts the program and waits until its window is shown with the library
  // rows in it.
  void StartKivo() {
    StartKivoShowing(QString());
  }

  // ... or with another page than the library chosen.
  void StartKivoShowing(const QString& page) {
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    window.setStandardOutputFile(kvtest::TempRoot() + "/kivo-stdout.log", QIODevice::Append);
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(WaitForTree([&](const std::vector<AccessibleNode>& tree) {
      const auto* frame = MainFrame(tree);
      if (!frame || frame->Extents.width() < 700) return false;
      if (page.isEmpty()) return FindCell(tree, QLatin1String(kTones[0].Title)) != nullptr;
      const auto* tab = FindNode(tree, QStringLiteral("page tab"), page);
      return tab && IsCurrentTab(*tab);
    })) << "the window never showed:\n"
        << Describe(m_tree).toStdString();
    const QSize size = MainFrame(m_tree)->Extents.size();
    ASSERT_TRUE(WaitFor([&] { return (m_window = desktop.Window(window.processId(), size)) != 0; }, kWaitMs))
        << "no window of " << size.width() << "x" << size.height() << " on the display";
  }

  // Closes the window as its close button does and waits for the program to end.
  void CloseKivo() {
    ASSERT_TRUE(desktop.Close(m_window));
    ASSERT_TRUE(window.waitForFinished(kWaitMs)) << "the program did not end after its window closed";
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.exitCode(), 0);
  }

  // Reads the tree until it satisfies `pred`; the last tree read stays in m_tree.
  template <class Pred>
  bool WaitForTree(Pred pred, int timeoutMs = kWaitMs) {
    return WaitFor(
        [&] {
          m_tree = desktop.Tree(kApplication);
          return pred(m_tree);
        },
        timeoutMs);
  }

  // The node that `find` picks from the tree, once the tree holds it; a
  // failure naming `what` when it never does.
  template <class Find>
  AccessibleNode WaitForNode(Find find, const QString& what) {
    WaitForTree([&](const auto& tree) { return find(tree) != nullptr; });
    const AccessibleNode* node = find(m_tree);
    if (node) return *node;
    ADD_FAILURE() << "no " << what.toStdString() << " in\n" << Describe(m_tree).toStdString();
    return {};
  }

  AccessibleNode Node(const QString& role, const QString& name) {
    return WaitForNode([&](const auto& tree) { return FindNode(tree, role, name); }, role + " '" + name + "'");
  }

  // The player panel's control.
  AccessibleNode PlayerNode(const QString& role, const QString& name) {
    return WaitForNode([&](const auto& tree) { return InPlayer(tree, role, name); },
                       role + " '" + name + "' of the player panel");
  }

  // The middle of the library grid's cell that shows that text.
  QPoint CellCenter(const QString& text) {
    return WaitForNode([&](const auto& tree) { return FindCell(tree, text); }, "cell '" + text + "'")
        .Extents.center();
  }

  bool Click(const AccessibleNode& node) { return !node.Extents.isEmpty() && desktop.Click(node.Extents.center()); }

  // The level of each tone over a take of about `ms` recorded now: the
  // median of its tenth-of-a-second windows, so a dropout of a loaded
  // machine does not count.
  std::map<double, double> Listen(int ms = 1000) {
    const QString wav = kvtest::TempRoot() + QStringLiteral("/take%1.wav").arg(++m_takes);
    std::map<double, double> levels;
    if (!m_pulse.BeginRecording(wav)) return levels;
    QThread::msleep(ulong(ms));
    m_pulse.EndRecording();
    const std::vector<float> samples = kvtest::ReadWavFloat(wav);
    QFile::remove(wav);
    for (const Tone& tone : kTones) {
      std::vector<double> level = kvtest::ToneLevel(samples, tone.Hz, 0.1);
      if (level.empty()) continue;
      std::nth_element(level.begin(), level.begin() + level.size() / 2, level.end());
      levels[tone.Hz] = level[level.size() / 2];
    }
    return levels;
  }

  // The one tone heard in a take, 0 for silence, -1 for anything else.
  static double HeardTone(const std::map<double, double>& levels) {
    double heard = 0;
    for (const auto& [hz, level] : levels) {
      if (level < kSilent) continue;
      if (level < kHeard || heard != 0) return -1;
      heard = hz;
    }
    return levels.size() == std::size(kTones) ? heard : -1;
  }

  // Listens in short takes until `pred` holds for the tone heard; the last
  // tone heard stays in m_heard.
  template <class Pred>
  bool WaitToHear(Pred pred) {
    return WaitFor(
        [&] {
          m_heard = HeardTone(Listen());
          return pred(m_heard);
        },
        kWaitMs);
  }
  bool WaitToHear(double hz) {
    return WaitToHear([hz](double heard) { return heard == hz; });
  }

  kvtest::PulseServer m_pulse;
  QString m_music;
  unsigned long m_window = 0;
  std::vector<AccessibleNode> m_tree;
  double m_heard = 0;
  int m_takes = 0;
};

TEST_F(MainWindowDesktopTest, TheWindowShowsTheLibraryRows) {
  const auto* frame = MainFrame(m_tree);
  ASSERT_NE(frame, nullptr);
  EXPECT_GE(frame->Extents.width(), 700);
  EXPECT_GE(frame->Extents.height(), 540);
  for (const Tone& tone : kTones) {
    SCOPED_TRACE(tone.Title);
    const auto* cell = FindCell(m_tree, QLatin1String(tone.Title));
    ASSERT_NE(cell, nullptr) << Describe(m_tree).toStdString();
    EXPECT_TRUE(frame->Extents.contains(cell->Extents.center()));
  }
  // Nothing plays before anyone asks.
  EXPECT_EQ(HeardTone(Listen()), 0);
}

TEST_F(MainWindowDesktopTest, ADoubleClickOnARowPlaysItsTrack) {
  const Tone& tone = kTones[1];
  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(tone.Title)), 2));
  EXPECT_TRUE(WaitToHear(tone.Hz)) << "heard " << m_heard;
}

TEST_F(MainWindowDesktopTest, PlayPauseNextAndTheVolumeSliderDoWhatTheySay) {
  const Tone& first = kTones[2];
  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(first.Title)), 2));
  ASSERT_TRUE(WaitToHear(first.Hz)) << "heard " << m_heard;

  ASSERT_TRUE(Click(PlayerNode(QStringLiteral("check box"), QStringLiteral("Pause"))));
  EXPECT_TRUE(WaitToHear(0.0)) << "heard " << m_heard;
  EXPECT_TRUE(WaitForTree([](const auto& tree) {
    const auto* pause = InPlayer(tree, QStringLiteral("check box"), QStringLiteral("Pause"));
    return pause && pause->Has("checked");
  }));

  ASSERT_TRUE(Click(PlayerNode(QStringLiteral("check box"), QStringLiteral("Play"))));
  EXPECT_TRUE(WaitToHear(first.Hz)) << "heard " << m_heard;

  ASSERT_TRUE(Click(PlayerNode(QStringLiteral("push button"), QStringLiteral("Next"))));
  EXPECT_TRUE(WaitToHear([&](double hz) { return hz > 0 && hz != first.Hz; })) << "heard " << m_heard;
  const double next = m_heard;

  // Smart volume would raise the gain under the test's feet.
  const AccessibleNode smart = PlayerNode(QStringLiteral("check box"), QStringLiteral("Smart volume"));
  if (smart.Has("checked")) {
    ASSERT_TRUE(desktop.Click(smart.Extents.center()));
    ASSERT_TRUE(WaitForTree([](const auto& tree) {
      const auto* box = InPlayer(tree, QStringLiteral("check box"), QStringLiteral("Smart volume"));
      return box && !box->Has("checked");
    }));
  }
  const AccessibleNode volume = PlayerNode(QStringLiteral("slider"), QStringLiteral("Volume"));
  ASSERT_EQ(volume.Value, QStringLiteral("100"));
  double full = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto levels = Listen(2000);
        full = levels.count(next) ? levels.at(next) : 0;
        return HeardTone(levels) == next && full > 0.3;
      },
      kWaitMs))
      << "heard " << full;

  // A click at two fifths of the slider puts it there.
  ASSERT_TRUE(desktop.Click(volume.Extents.topLeft() +
                            QPoint(volume.Extents.width() * 2 / 5, volume.Extents.height() / 2)));
  int value = 100;
  ASSERT_TRUE(WaitForTree([&](const auto& tree) {
    const auto* slider = InPlayer(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
    value = slider ? slider->Value.toInt() : 100;
    return value < 60;
  }));
  EXPECT_GT(value, 20);
  double level = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto levels = Listen(2000);
        level = levels.count(next) ? levels.at(next) : 0;
        return std::abs(level - full * value / 100) < 0.1 * full;
      },
      kWaitMs))
      << "at volume " << value << " heard " << level << " of " << full;
}

TEST_F(MainWindowDesktopTest, TheStatusBarCountsRowsAndSelection) {
  auto statusTexts = [](const std::vector<AccessibleNode>& tree) {
    QStringList texts;
    const auto [begin, end] = Part(tree, QStringLiteral("Status bar"));
    for (auto it = begin; it != end; ++it) texts << it->Name << it->Description << it->Text;
    return texts;
  };
  EXPECT_TRUE(WaitForTree([&](const auto& tree) { return statusTexts(tree).contains(QString::number(kTrackCount)); }))
      << Describe(m_tree).toStdString();

  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(kTones[0].Title))));
  EXPECT_TRUE(WaitForTree([&](const auto& tree) { return statusTexts(tree).contains("1 item selected"); }))
      << statusTexts(m_tree).join('|').toStdString();

  ASSERT_TRUE(desktop.Keys({"ctrl+a"}));
  const QString all = QStringLiteral("%1 items selected").arg(kTrackCount);
  EXPECT_TRUE(WaitForTree([&](const auto& tree) { return statusTexts(tree).contains(all); }))
      << statusTexts(m_tree).join('|').toStdString();
}

// The "Tags" indicator says by its colour, and to a screen reader by its
// description, whether the library has tag changes not yet written.
TEST_F(MainWindowDesktopTest, TheTagsIndicatorShowsATitleEditUnsavedUntilItsFileIsWritten) {
  const QString unsaved = QStringLiteral("Tags not saved"), saved = QStringLiteral("Tags saved");
  auto indicator = [](const std::vector<AccessibleNode>& tree) {
    const auto* node = InPart(tree, QStringLiteral("Status bar"), {QStringLiteral("label")}, QStringLiteral("Tags"));
    return node ? node->Description : QStringLiteral("<none>");
  };
  // The file of the playing track is not written while it plays, so the
  // change stays unsaved until another track plays.
  const Tone& tone = kTones[3];
  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(tone.Title)), 2));
  ASSERT_TRUE(WaitToHear(tone.Hz)) << "heard " << m_heard;
  EXPECT_NE(indicator(m_tree), unsaved);

  // A click on a row picks it (a click on a picked row would edit it after a
  // while, racing with the keys); F2 edits the clicked cell.
  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(kTones[0].Title))));
  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(tone.Title))));
  ASSERT_TRUE(desktop.Keys({"F2"}));
  // The cell's editor is not on the bus; the focus leaving the grid for it is.
  ASSERT_TRUE(WaitForTree([](const auto& tree) {
    const auto* grid = InLibrary(tree, {QStringLiteral("tree")}, QStringLiteral("Music files"));
    return grid && !grid->Has("focused");
  })) << "the grid kept the focus\n"
      << Describe(m_tree).toStdString();
  ASSERT_TRUE(desktop.Keys({"ctrl+a"}));
  ASSERT_TRUE(desktop.Type(QStringLiteral("Renamed")));
  ASSERT_TRUE(desktop.Keys({"Return"}));
  ASSERT_TRUE(WaitForTree([](const auto& tree) { return FindCell(tree, QStringLiteral("Renamed")) != nullptr; }))
      << Describe(m_tree).toStdString();
  EXPECT_TRUE(WaitForTree([&](const auto& tree) { return indicator(tree) == unsaved; }))
      << indicator(m_tree).toStdString();
  EXPECT_EQ(kvtest::Id3Title(MusicFile(tone)), QLatin1String(tone.Title));

  ASSERT_TRUE(desktop.Click(CellCenter(QLatin1String(kTones[0].Title)), 2));
  ASSERT_TRUE(WaitToHear(kTones[0].Hz)) << "heard " << m_heard;
  EXPECT_TRUE(WaitFor([&] { return kvtest::Id3Title(MusicFile(tone)) == QStringLiteral("Renamed"); }, kWaitMs))
      << kvtest::Id3Title(MusicFile(tone)).toStdString();
  EXPECT_TRUE(WaitForTree([&](const auto& tree) { return indicator(tree) == saved; }))
      << indicator(m_tree).toStdString();
}

TEST_F(MainWindowDesktopTest, TheAccessibilityTreeNamesPagesPlayerControlsAndGrid) {
  for (const char* page : {"Music library", "CD player", "Internet radio", "Visualization"}) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(Node(QStringLiteral("page tab"), QLatin1String(page)).Extents.isEmpty());
  }
  struct Control {
    const char* Role;
    const char* Name;
  };
  const Control controls[] = {
      {"push button", "Back"},  {"check box", "Play"}, {"check box", "Pause"},
      {"push button", "Stop"},  {"push button", "Next"}, {"slider", "Volume"},
      {"slider", "Position"},   {"check box", "Smart volume"}};
  for (const Control& control : controls) {
    SCOPED_TRACE(control.Name);
    const AccessibleNode node = PlayerNode(QLatin1String(control.Role), QLatin1String(control.Name));
    EXPECT_FALSE(node.Extents.isEmpty());
    EXPECT_TRUE(node.Has("showing"));
  }
  // The grid is named after the list it shows, its columns after their captions.
  const AccessibleNode grid = Node(QStringLiteral("tree"), QStringLiteral("Music files"));
  EXPECT_TRUE(grid.Has("showing"));
  for (const char* column : {"Artist", "Title", "Album", "Duration", "FileName"}) {
    SCOPED_TRACE(column);
    const auto* header = FindHeader(m_tree, QLatin1String(column));
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->Has("showing"));
  }
}

TEST_F(MainWindowDesktopTest, ClosingSavesTheLayoutAndTheNextStartRestoresIt) {
  const QString title = QStringLiteral("Title"), radio = QStringLiteral("Internet radio");
  const QString rightPanel = QStringLiteral("Right panel");

  // A person sizes the window, widens a column, drags the splitter and picks a page.
  const QSize size(1000, 700);
  ASSERT_NE(MainFrame(m_tree)->Extents.size(), size);
  ASSERT_TRUE(desktop.Resize(m_window, size));
  ASSERT_TRUE(WaitForTree([&](const auto& tree) { return MainFrame(tree)->Extents.size() == size; }));

  ASSERT_NE(FindHeader(m_tree, title), nullptr);
  const QRect header = FindHeader(m_tree, title)->Extents;
  ASSERT_FALSE(header.isEmpty());
  const QPoint edge(header.right(), header.center().y());
  ASSERT_TRUE(desktop.Drag(edge, edge + QPoint(60, 0)));
  int columnWidth = 0;
  ASSERT_TRUE(WaitForTree([&](const auto& tree) {
    const auto* node = FindHeader(tree, title);
    columnWidth = node ? node->Extents.width() : 0;
    return columnWidth > header.width() + 30;
  })) << "the column stayed " << header.width() << " wide";

  // The splitter's handle is not on the bus: it lies between the views and the right panel.
  const QRect views = Node(QStringLiteral("filler"), QStringLiteral("Views")).Extents;
  const QRect panel = Node(QString(), rightPanel).Extents;
  const int panelWidth = panel.width();
  ASSERT_GT(panelWidth, 0);
  ASSERT_GT(panel.left(), views.right());
  const QPoint handle((views.right() + panel.left() + 1) / 2, panel.center().y());
  ASSERT_TRUE(desktop.Drag(handle, handle - QPoint(80, 0)));
  int widened = 0;
  ASSERT_TRUE(WaitForTree([&](const auto& tree) {
    const auto* node = FindNode(tree, QString(), rightPanel);
    widened = node ? node->Extents.width() : 0;
    return widened > panelWidth + 40;
  })) << "the right panel stayed " << panelWidth << " wide";

  ASSERT_TRUE(Click(Node(QStringLiteral("page tab"), radio)));
  ASSERT_TRUE(WaitForTree([&](const auto& tree) {
    const auto* tab = FindNode(tree, QStringLiteral("page tab"), radio);
    return tab && IsCurrentTab(*tab);
  }));

  CloseKivo();
  if (HasFatalFailure()) return;
  StartKivoShowing(radio);
  if (HasFatalFailure()) return;

  EXPECT_EQ(MainFrame(m_tree)->Extents.size(), size);
  EXPECT_TRUE(IsCurrentTab(Node(QStringLiteral("page tab"), radio)));
  EXPECT_NEAR(Node(QString(), rightPanel).Extents.width(), widened, 2);
  ASSERT_TRUE(Click(Node(QStringLiteral("page tab"), QStringLiteral("Music library"))));
  EXPECT_TRUE(WaitForTree([&](const auto& tree) {
    const auto* node = FindHeader(tree, title);
    return node && node->Has("showing") && std::abs(node->Extents.width() - columnWidth) <= 1;
  })) << "the column is " << (FindHeader(m_tree, title) ? FindHeader(m_tree, title)->Extents.width() : 0) << " wide, was "
      << columnWidth;
}

}  // namespace
