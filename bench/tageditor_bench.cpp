// Applying a change to 1,000 selected tracks through the tag editor and
// through the filename-to-tag wizard, beside `kvtool settag` writing the same
// tags into copies of the same files in the same run:
//   the longest main-thread stall (a timer ticking every 2 ms on the main
//   thread measures the longest gap between its ticks, from the click to the
//   last file written), and
//   the total time from the click until every file is written, as a ratio to
//   kvtool's time.
// Goals: no stall over 50 ms; within 1.5 times kvtool's time.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "BenchEvents.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"
#include "ui/FilenameTagWizardFrm.h"
#include "ui/TagEditFrm.h"

namespace {

constexpr int kTracks = 1000;
constexpr const char* kMask = "%5 - %1 - %2";

// The longest gap between the ticks of a timer on the main thread.
class StallMeter {
 public:
  StallMeter() {
    m_timer.setInterval(2);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const qint64 now = m_clock.nsecsElapsed();
      m_longest = std::max(m_longest, now - m_last);
      m_last = now;
    });
  }
  void Start() {
    m_clock.start();
    m_last = 0;
    m_longest = 0;
    m_timer.start();
  }
  // Milliseconds of the longest gap, the timer's own interval not counted.
  double Stop() {
    m_timer.stop();
    m_longest = std::max(m_longest, m_clock.nsecsElapsed() - m_last);
    return std::max(0.0, double(m_longest) / 1e6 - 2.0);
  }

 private:
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_last = 0;
  qint64 m_longest = 0;
};

bool Run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(600000) || process.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
    return false;
  }
  return true;
}

// kTracks copies of the master, named as a tagger would have left them.
QStringList Copies(const QString& master, const QString& folder) {
  QDir().mkpath(folder);
  QStringList files;
  for (int i = 0; i < kTracks; ++i) {
    const QString file = folder + QStringLiteral("/%1 - Artist %2 - Title %1.mp3").arg(i + 1, 4, 10, QLatin1Char('0')).arg(i % 37);
    QFile::copy(master, file);
    files << file;
  }
  return files;
}

std::vector<TkvTrack*> Load(TkvTrackList& list, const QStringList& files) {
  TkvListUpdate update(list);
  list.Clear();
  std::vector<TkvTrack*> tracks;
  for (const QString& file : files) {
    TkvTrack* track = list.AddNew();
    track->SetFileName(file);
    ReadTrackTags(&list, *track);
    tracks.push_back(track);
  }
  return tracks;
}

double KvtoolSeconds(const QStringList& args) {
  QElapsedTimer clock;
  clock.start();
  if (!Run(QStringLiteral(KVTOOL_PATH), args)) return -1;
  return double(clock.nsecsElapsed()) / 1e9;
}

struct Outcome {
  double StallMs = 0;
  double Seconds = 0;
  double ClickMs = 0;  // the part of the work done in the click itself
};

// Clicks the button and waits for finished; the stall meter runs throughout.
template <class Form>
Outcome Apply(Form& form, QPushButton* button) {
  QEventLoop loop;
  QObject::connect(&form, &Form::SaveFinished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  StallMeter meter;
  meter.Start();
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(button, Qt::LeftButton);
  const double clickMs = double(clock.nsecsElapsed()) / 1e6;
  loop.exec();
  Outcome out;
  out.Seconds = double(clock.nsecsElapsed()) / 1e9;
  out.StallMs = meter.Stop();
  out.ClickMs = clickMs;
  return out;
}

// Files whose tags differ between the two sets (both must hold the same).
int Differences(const QStringList& a, const QStringList& b) {
  int differ = 0;
  for (qsizetype i = 0; i < a.size(); ++i) {
    TkvTags left, right;
    left.Read(a.at(i), false);
    right.Read(b.at(i), false);
    if (left.Title != right.Title || left.Artist != right.Artist || left.Album != right.Album ||
        left.TrackNumber != right.TrackNumber || left.Year != right.Year || left.Genre != right.Genre)
      ++differ;
  }
  return differ;
}

// The longest gap of the same timer on an idle main thread over the same
// time: what the machine's load alone costs.
double IdleStallMs(double seconds) {
  StallMeter meter;
  meter.Start();
  kvbench::Pump(int(seconds * 1000));
  return meter.Stop();
}

void Print(const char* what, const Outcome& app, double kvtool) {
  std::printf("%-44s stall %6.1f ms (goal <= 50)  total %6.2f s  kvtool %6.2f s  ratio %.2f (goal <= 1.5)\n", what,
              app.StallMs, app.Seconds, kvtool, kvtool > 0 ? app.Seconds / kvtool : 0.0);
  std::printf("  of which the click itself: %.1f ms; an idle main thread over the same time: stall %.1f ms\n",
              app.ClickMs, IdleStallMs(app.Seconds));
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("KIVO_HOME", QFile::encodeName(home.path() + "/home"));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  qputenv("KIVO_MESSAGE_LOG", QFile::encodeName(home.path() + "/messages.log"));
  QApplication app(argc, argv);

  const QString media = home.path() + "/media";
  QDir().mkpath(media);
  const QString wav = media + "/tone.wav";
  const QString master = media + "/master.mp3";
  if (!Run("sox", {"-n", "-r", "44100", "-c", "2", wav, "synth", "1", "sine", "440"}) ||
      !Run("lame", {"--quiet", "-b", "128", wav, master}) ||
      !Run("eyeD3", {"--quiet", "--to-v2.3", "-a", "Old Artist", "-t", "Old Title", "-A", "Old Album", master}))
    return 1;

  InstallTagHooks();
  // kvtool leaves the word rules off unless asked; so does the program here.
  TagSettings().SetUseWordRules(false);
  TkvDBMaintainer& maintainer = DBMaintainer();
  maintainer.SetAutoSave(false);
  maintainer.SetFileCheck(false);
  maintainer.SetTagRefresh(false);
  TkvTrackList& queue = PublicData().Queue();

  std::printf("Applying a change to %d selected tracks (MP3 files of 1 s by lame)\n", kTracks);

  // The editor: a new album for every track, typed once.
  {
    const QStringList files = Copies(master, media + "/editor");
    const std::vector<TkvTrack*> tracks = Load(queue, files);
    const QStringList kvtoolFiles = Copies(master, media + "/kvtool-album");
    TkvTagEditForm editor;
    editor.resize(400, 800);
    editor.show();
    (void)QTest::qWaitForWindowExposed(&editor);
    StallMeter loadMeter;
    loadMeter.Start();
    editor.LoadSelection(&queue, tracks);
    kvbench::Pump(20);
    const double loadStall = loadMeter.Stop();
    if (!editor.Check(TkvTagEditForm::efAlbum)->isChecked())
      QTest::mouseClick(editor.Check(TkvTagEditForm::efAlbum), Qt::LeftButton);
    QLineEdit* album = editor.Edit(TkvTagEditForm::efAlbum);
    album->setFocus();
    QTest::keyClick(album, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(album, "Bench Album");
    const Outcome outcome = Apply(editor, editor.btnSave());
    // "%0" takes nothing from the names: kvtool writes only the album.
    const double kvtool = KvtoolSeconds(QStringList{"settag", "--from-filename=%0", "--album=Bench Album"} + kvtoolFiles);
    std::printf("%-44s stall %6.1f ms (goal <= 50)\n", "editor: showing the selection", loadStall);
    Print("editor: new album, Save", outcome, kvtool);
    std::printf("  files whose tags differ from kvtool's: %d\n", Differences(files, kvtoolFiles));
  }

  // The wizard: track number, artist and title from the file names.
  {
    const QStringList files = Copies(master, media + "/wizard");
    const std::vector<TkvTrack*> tracks = Load(queue, files);
    const QStringList kvtoolFiles = Copies(master, media + "/kvtool-mask");
    TkvFilenameTagWizardForm wizard(&queue, tracks);
    wizard.show();
    (void)QTest::qWaitForWindowExposed(&wizard);
    StallMeter previewMeter;
    previewMeter.Start();
    wizard.cbMask()->setEditText(QString::fromLatin1(kMask));
    kvbench::Pump(20);
    const double previewStall = previewMeter.Stop();
    const Outcome outcome = Apply(wizard, wizard.btnSave());
    const double kvtool = KvtoolSeconds(QStringList{"settag", QStringLiteral("--from-filename=") + kMask} + kvtoolFiles);
    std::printf("%-44s stall %6.1f ms (goal <= 50)\n", "wizard: preview of a typed mask", previewStall);
    Print("wizard: mask applied, Save", outcome, kvtool);
    std::printf("  files whose tags differ from kvtool's: %d\n", Differences(files, kvtoolFiles));
  }
  FreeSingletons();
  return 0;
}
