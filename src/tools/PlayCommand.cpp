/*
 * Plays files or list tracks inside a Qt event loop, steered by engine messages and key presses.
 * RunPlayCommand checks the options, points KIVO_HOME at a temporary folder, starts the services,
 * fills the library list in memory and sets up the player before the first track starts. From then
 * on TkvPlayMonitor announces tracks, goes past those that fail and ends the loop when the engine
 * stays idle. Teardown follows a fixed order: whatever calls the monitor goes before it, the
 * monitor before the player stops, and the singletons before the folder.
 */
#include "tools/PlayCommand.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>

#include <termios.h>
#include <unistd.h>

#include "audio/CrossFader_kv.h"
#include "audio/Engine_kv.h"
#include "audio/IntroScan_kv.h"
#include "audio/FX_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "core/Services_kv.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"
#include "tools/CommandLine.h"

const char kPlayCommandHelp[] =
    "Usage: kvtool play [--random] [--repeat] [OPTIONS] FILE... | LIST.kvd\n"
    "\n"
    "Plays audio files (or the tracks of a list file) through KivoV2's engine,\n"
    "in order or, with --random, at random; with --repeat it starts again when\n"
    "everything has played, else it ends when nothing is left to play.\n"
    "\n"
    "Cross-fading: the next track starts before the end of the one playing.\n"
    "  --crossfade[=SECONDS]   without a value as the cross-fader settings say;\n"
    "                          with SECONDS (1 to 10) the next track starts that\n"
    "                          long before the end, the old one fades out and the\n"
    "                          new one fades in over that time\n"
    "  --crossfade-time=SECONDS  the same as --crossfade=SECONDS\n"
    "\n"
    "Intro scan: only a piece of each track is played, then the next one.\n"
    "  --intro[=SECONDS]       scan, playing SECONDS (0 to 99) of each track;\n"
    "                          without a value the saved length (10 s unless set)\n"
    "  --intro-length=SECONDS  the same as --intro=SECONDS\n"
    "  --intro-start=SECONDS   where each piece starts (0 to 1439; the saved\n"
    "                          start, 60 s unless set); implies --intro\n"
    "  A track shorter than that plays to its end. Without --repeat the scan\n"
    "  ends once every track had its turn.\n"
    "\n"
    "Sound shaping is off unless asked for here, whatever the program's settings:\n"
    "  --smart-volume    keep the level even: loud passages down, quiet ones up\n"
    "  --eq=PRESET       the ten-band equalizer with a preset: default, rock,\n"
    "                    metal, dance, techno, jazz, acoustic, classical, blues,\n"
    "                    reggae, reset\n"
    "  --eq=GAINS        or with gains in dB (-12..12) from 80 Hz to 16 kHz,\n"
    "                    joined by \";\" (\"0;0;3\"); the last one goes to the bands left\n"
    "  --compressor      the compressor, with the program's compressor settings\n"
    "\n"
    "Keys, when standard input is a terminal:\n"
    "  space, p   pause / resume          n   next track\n"
    "  b          previous track          q   quit\n"
    "  right, f   10 s forward            left, r   10 s back\n"
    "\n"
    "Each track is announced on a line of its own (\"Playing: TITLE (FILE)\"); on a\n"
    "terminal a status line shows the state and the time. A track that cannot be\n"
    "played is reported and passed over. The user's settings are read, never\n"
    "written; lists given are not changed.\n"
    "\n"
    "Exit status: 0 done, 1 nothing could be played, 2 bad arguments.\n";

namespace {

void Print(const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stdout);
  // The status line has no line end, so without the flush it would sit in the stdio buffer of a
  // terminal.
  std::fflush(stdout);
}

// Message boxes become lines on standard error.
class TkvPlayPresenter : public IkvMessagePresenter {
 public:
  // Nobody is asked anything: the text is printed and false returned at once. The \r\n pairs are
  // replaced first so that each becomes one space and no stray carriage return is left to garble
  // the line.
  bool Present(TkvMessageKind, const QString&, const QString& text) override {
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fflush(stdout);
    std::fprintf(stderr, "\nkvtool: %s\n", line.toLocal8Bit().constData());
    return false;
  }
};

// The terminal in raw mode for single key presses, restored on the way out.
class TkvRawTerminal {
 public:
  TkvRawTerminal() {
    // Fails when standard input is no terminal; m_active then stays false and the destructor
    // changes nothing.
    if (::tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios raw = m_saved;
    // Without ICANON keys arrive without Enter, and without ECHO they do not show up in the status
    // line. ISIG is left alone, so Ctrl+C still interrupts.
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    // With both at 0 a read returns at once with whatever is there, even nothing, so it cannot
    // hold up the event loop.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~TkvRawTerminal() {
    if (m_active) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
  }
  // A copy would restore the terminal when it goes, while the other object still counts on raw
  // mode.
  TkvRawTerminal(const TkvRawTerminal&) = delete;
  TkvRawTerminal& operator=(const TkvRawTerminal&) = delete;

 private:
  termios m_saved{};
  bool m_active = false;
};

// Follows the player: announces tracks, shows the status line, moves past
// tracks that fail and ends the run when nothing is left to play.
class TkvPlayMonitor : public TKivoObject {
  Q_OBJECT

 public:
  TkvPlayMonitor(int trackCount, bool terminal) : TKivoObject(false), m_trackCount(trackCount), m_terminal(terminal) {
    SetHandler(PM_TRACKCHANGED, [this](TkvMessage&) { OnTrackChanged(); });
    SetHandler(PM_ENGINESTATE, [this](TkvMessage&) { Check(); });
    // A new channel means that a track really started: the row of failures is over, while the
    // total for the intro scan stays.
    SetHandler(PM_CHANNELNEW, [this](TkvMessage&) {
      m_played = true;
      m_failures = 0;
      ++m_started;
    });
  }

  // The intro scan moves on as a user would, round the list for ever; once
  // every track had its turn the run ends instead, unless it repeats.
  void OnIntroEnded() {
    // Failed tracks have had their turn as well: with 5 tracks, 4 started and 1 failed make 5 and
    // end the run.
    if (!m_repeat && m_started + m_failedTotal >= m_trackCount) Quit();
  }
  void SetRepeat(bool repeat) { m_repeat = repeat; }

  bool Played() const { return m_played; }

  // Keys without a case do nothing; the key reader relies on this when it passes 0 for an escape
  // sequence it has no use for.
  void Key(char key) {
    TkvPlayer& player = Player();
    switch (key) {
      case ' ':
      case 'p': player.PlayPause(); break;
      case 'n': player.Next(); break;
      case 'b': player.Previous(); break;
      case 'f': player.Seek(player.Position() + 10); break;
      // Held at the start of the track: at second 4, ten seconds back gives 0 and not -6.
      case 'r': player.Seek(std::max(0, player.Position() - 10)); break;
      case 'q': Quit(); break;
      default: break;
    }
  }

  void ShowStatus() {
    if (!m_terminal) return;
    const quint16 state = Engine().State();
    // The first matching bit decides, so a paused track reads "Paused" even if the playing bit is
    // set too.
    const char* word = (state & esPaused)    ? "Paused"
                       : (state & esLoading) ? "Loading"
                       : (state & esPlaying) ? "Playing"
                                             : "Stopped";
    // The return and the erase sequence clear the old line, so a shorter text leaves no tail of a
    // longer one.
    const QString line = QStringLiteral("\r\x1b[K[%1] %2 %3 / %4")
                             .arg(QLatin1String(word), PlayingTrack().ComposedTitle().trimmed(),
                                  FormatMinutes(Player().Position()), FormatMinutes(PlayingTrack().Duration()));
    Print(line);
  }

  // Runs after the engine settled: nothing loads and nothing plays.
  void Check() {
    const quint16 state = Engine().State();
    if (state & (esLoading | esPlaying)) return;
    // The engine may be idle for a moment between two tracks, so it is looked at again after 100
    // ms before anything is decided. With this as the timer's context the call is dropped if the
    // monitor is gone by then.
    QTimer::singleShot(100, this, [this] {
      const quint16 now = Engine().State();
      if (now & (esLoading | esPlaying)) return;
      // A track that failed: report it and go on from there.
      if (!m_failedFile.isEmpty() && m_failures < m_trackCount) {
        TkvTrack failed;
        failed.SetFileName(m_failedFile);
        // Set before SetTrack below, so that a track change coming from it is not announced as
        // "Playing".
        m_announced = m_failedFile;  // it stands in only to find the next one
        // Cleared so that one failure is handled once; a later idle engine with no new failure
        // ends the run.
        m_failedFile.clear();
        PlayingTrack().SetTrack(&failed);
        Player().PlayTrack(NewFileProvider().NextTrack(false));
        return;
      }
      Quit();
    });
  }

  // Connected to the engine's LoadFailed signal. It calls Check itself, so moving on does not
  // depend on another state message arriving after the failure.
  void NoteFailure(const QString& fileName, const QString& status) {
    ++m_failures;
    ++m_failedTotal;
    m_failedFile = fileName;
    std::fflush(stdout);
    std::fprintf(stderr, "%skvtool: cannot play %s: %s\n", m_terminal ? "\n" : "", fileName.toLocal8Bit().constData(),
                 status.toLocal8Bit().constData());
    Check();
  }

 private:
  void OnTrackChanged() {
    const QString file = PlayingTrack().FileName();
    // Several messages can come for one track, and only a change of file is announced. The same
    // file played twice in a row therefore gets one line.
    if (file.isEmpty() || file == m_announced) return;
    m_announced = file;
    Print(QStringLiteral("%1Playing: %2 (%3)\n")
              .arg(m_terminal ? QStringLiteral("\r\x1b[K") : QString(), PlayingTrack().ComposedTitle().trimmed(), file));
  }

  void Quit() {
    if (m_terminal) Print(QStringLiteral("\n"));
    // Ends the exec call in RunPlayCommand, which then picks the exit status by whether anything
    // played.
    QCoreApplication::exit(0);
  }

  int m_trackCount;
  bool m_terminal;
  bool m_played = false;
  // Failures since the last track that started.
  int m_failures = 0;
  int m_started = 0;
  // Failures of the whole run, never reset; added to m_started to tell when the intro scan is
  // through.
  int m_failedTotal = 0;
  bool m_repeat = false;
  QString m_announced;
  QString m_failedFile;
};

struct TkvPlayOptions {
  bool Random = false;
  bool Repeat = false;
  bool CrossFade = false;
  int CrossFadeSeconds = 0;  // 0: as the stored settings say
  QStringList Inputs;
  bool Intro = false;
  // Optional because 0 is a valid value and must differ from an option that was not given.
  std::optional<int> IntroStart;
  std::optional<int> IntroLength;
};

// Whole seconds within 0..max, or nothing.
std::optional<int> Seconds(const QString& text, int max) {
  bool ok = false;
  const int value = text.toInt(&ok);
  // Out of range counts as no number: with a max of 99, "99" passes and "100" gives nothing.
  if (!ok || value < 0 || value > max) return std::nullopt;
  return value;
}

// The preset tag of an --eq value, or the gains text it holds checked;
// false when it is neither.
bool ParseEqualizer(const QString& value, int& tag, QString& gains) {
  // Case and spaces are dropped here and from the preset names below, so the two compare alike
  // however they are typed.
  QString name = value.trimmed().toLower();
  name.remove(QLatin1Char(' '));
  if (name == QLatin1String("default")) name = QStringLiteral("kivodefault");
  for (const TkvEQPreset& p : TkvEqualizer::Presets()) {
    if (QString::fromLatin1(p.Name).toLower().remove(QLatin1Char(' ')) == name) {
      tag = p.Tag;
      return true;
    }
  }
  // No preset matched, so the text has to be gains. Fewer than BandCount are accepted, but an
  // empty part is no number, which makes "0;;3" fail. tag and gains are set only once every part
  // has passed.
  const QStringList parts = value.split(QLatin1Char(';'));
  if (parts.size() > TkvEqualizer::BandCount) return false;
  for (const QString& part : parts) {
    bool ok = false;
    const int gain = part.trimmed().toInt(&ok);
    if (!ok || gain < -12 || gain > 12) return false;
  }
  tag = TkvEqualizer::CustomPreset;
  // Handed on as typed; the parts were only checked here, and SetGains gets the text itself.
  gains = value;
  return true;
}

// Fills the library list of this run (in memory only) from the inputs.
bool FillLibrary(const QStringList& inputs, TkvTrackList& list) {
  // An input that is not a regular file is reported and passed over; the result is false only when
  // the list ends up empty.
  list.Clear();
  for (const QString& input : inputs) {
    if (!QFileInfo(input).isFile()) {
      std::fprintf(stderr, "kvtool: cannot read %s\n", input.toLocal8Bit().constData());
      continue;
    }
    if (input.endsWith(QLatin1String(".kvd"), Qt::CaseInsensitive)) {
      QFile file(input);
      if (!file.open(QIODevice::ReadOnly)) continue;
      TkvTrackList loaded;
      loaded.ReadFromBytes(file.readAll());
      list.AddCopies(loaded);
      continue;
    }
    TkvTrack* track = list.AddNew();
    track->SetFileName(QFileInfo(input).absoluteFilePath());
    // The key has to follow the new name before IsSupported looks at it. A file of an unsupported
    // type still stays in the list, just without tags.
    track->UpdateTypeKey();
    if (IsSupported(track->TypeKey())) ReadTrackTags(&list, *track);
  }
  return list.Count() > 0;
}

}  // namespace

int RunPlayCommand(const QStringList& args) {
  TkvCommandLine line("play", kPlayCommandHelp);
  line.Add({QStringLiteral("random")});
  line.Add({QStringLiteral("repeat")});
  line.AddWithOptionalValue(QStringLiteral("crossfade"), QStringLiteral("crossfade-time"), QStringLiteral("SECONDS"));
  line.AddWithOptionalValue(QStringLiteral("intro"), QStringLiteral("intro-length"), QStringLiteral("SECONDS"));
  line.Add({QStringLiteral("intro-start")}, QStringLiteral("SECONDS"));
  line.Add({QStringLiteral("smart-volume")});
  line.Add({QStringLiteral("eq")}, QStringLiteral("equalizer setting"));
  line.Add({QStringLiteral("compressor")});
  // Arguments are checked in full before the services start, so each return up to the temporary
  // folder has nothing to undo.
  if (const auto done = line.Parse(args)) return *done;
  int eqTag = TkvEqualizer::CustomPreset;
  QString eqGains;
  const bool eq = line.IsSet(QStringLiteral("eq"));
  if (eq && !ParseEqualizer(line.Value(QStringLiteral("eq")), eqTag, eqGains))
    return line.Usage(QStringLiteral("bad equalizer setting: %1").arg(line.Value(QStringLiteral("eq"))));
  TkvPlayOptions options;
  options.Random = line.IsSet(QStringLiteral("random"));
  options.Repeat = line.IsSet(QStringLiteral("repeat"));
  options.CrossFade = line.IsSet(QStringLiteral("crossfade")) || line.IsSet(QStringLiteral("crossfade-time"));
  // The value is read under the second name, so --crossfade=5 and --crossfade-time=5 end up here
  // alike, while a bare --crossfade leaves the seconds at 0.
  if (line.IsSet(QStringLiteral("crossfade-time"))) {
    const QString text = line.Value(QStringLiteral("crossfade-time"));
    bool ok = false;
    options.CrossFadeSeconds = text.toInt(&ok);
    if (!ok || options.CrossFadeSeconds < 1 || options.CrossFadeSeconds > TkvCrossFader::MaxTime)
      return line.Usage(
          QStringLiteral("bad cross-fade time: %1 (whole seconds, 1 to %2)").arg(text).arg(TkvCrossFader::MaxTime));
  }
  options.Inputs = line.Positional();
  // Both options share one check; each row holds the name, the largest value and the field to
  // fill.
  for (const auto& [name, max, target] :
       {std::tuple{QStringLiteral("intro-length"), TkvIntroScan::MaxDuration, &options.IntroLength},
        std::tuple{QStringLiteral("intro-start"), TkvIntroScan::MaxStartPos, &options.IntroStart}}) {
    if (!line.IsSet(name)) continue;
    *target = Seconds(line.Value(name), max);
    if (!*target)
      return line.Usage(QStringLiteral("bad %1: %2 (whole seconds, 0 to %3)").arg(name, line.Value(name)).arg(max));
  }
  // The optionals count as true when they hold a value, even 0, so --intro=0 turns the scan on as
  // well.
  options.Intro = line.IsSet(QStringLiteral("intro")) || options.IntroLength || options.IntroStart;
  if (options.Inputs.isEmpty()) return line.Usage(QStringLiteral("no files to play"));

  qunsetenv("KIVO_MESSAGE_LOG");
  // The lists and the log of this run live in a folder of its own: the
  // program's library, which this run never loads, must not be saved over.
  QTemporaryDir home;
  if (!home.isValid()) {
    std::fprintf(stderr, "kvtool: cannot make a temporary folder: %s\n",
                 home.errorString().toLocal8Bit().constData());
    return 1;
  }
  // Set before the services start, so that a lookup of the home folder from then on finds the
  // temporary one.
  qputenv("KIVO_HOME", QFile::encodeName(home.path()));
  TkvPlayPresenter presenter;
  // Only a pointer is handed over, so every way out below has to take the presenter away again
  // before it leaves scope.
  SetMessagePresenter(&presenter);
  StartServices({TkvServiceLevel::slPlayback, true});

  TkvTrackList& library = PublicData().Database();
  // A list of this run only.
  library.SetListFile(QString());
  if (!FillLibrary(options.Inputs, library)) {
    std::fprintf(stderr, "kvtool: nothing to play\n");
    FreeSingletons();
    SetMessagePresenter(nullptr);
    return 1;
  }
  TkvNewFileProvider& provider = NewFileProvider();
  provider.SetRandomPlay(options.Random);
  provider.SetRepeatAll(options.Repeat);
  provider.SetRepeatSong(false);
  provider.SetDBPlay(true);
  // Done after FillLibrary, since the pools are to cover the tracks now in the list.
  library.RebuildRandomPools({});
  // Off unless asked for, as random play is; the stored settings stay as they are.
  TkvCrossFader& crossFader = CrossFader();
  crossFader.BeginUpdate();
  crossFader.SetActive(options.CrossFade);
  // One number sets all three times: with 5 the next track starts 5 s before the end, and both
  // fades last those 5 s. At 0 the stored times stay.
  if (options.CrossFadeSeconds > 0) {
    crossFader.SetSmartMode(false);
    crossFader.SetFadeInTime(options.CrossFadeSeconds);
    crossFader.SetFadeOutTime(options.CrossFadeSeconds);
    crossFader.SetOverlapTime(options.CrossFadeSeconds);
  }
  crossFader.EndUpdate();
  TkvEngine& engine = Engine();
  // In memory only: the settings are never saved from here. Whole tracks
  // unless asked, whatever the program's own switch says.
  TkvIntroScan& introScan = IntroScan();
  // Start and length are replaced only when given, so a bare --intro uses the saved ones.
  if (options.IntroStart) introScan.SetStartPos(*options.IntroStart);
  if (options.IntroLength) introScan.SetDuration(*options.IntroLength);
  introScan.SetActive(options.Intro);
  Player().SetSmartVolume(line.IsSet(QStringLiteral("smart-volume")));
  FXItems().EffectOf<TkvCompressor>()->SetActive(line.IsSet(QStringLiteral("compressor")));
  TkvEqualizer& equalizer = *FXItems().EffectOf<TkvEqualizer>();
  // Switched off first, so that an equalizer left on in the stored settings is not heard without
  // --eq.
  equalizer.SetActive(false);
  if (eq && eqTag != TkvEqualizer::CustomPreset) {
    equalizer.SetPreset(TkvEqualizer::CustomPreset);  // so that the preset always applies
    equalizer.ApplyPreset(eqTag);
  } else if (eq) {
    equalizer.BeginUpdate();
    equalizer.SetGains(eqGains);
    equalizer.SetPreset(TkvEqualizer::CustomPreset);
    equalizer.SetActive(true);
    equalizer.EndUpdate();
  }

  // The status line needs both ends on a terminal, but the keys need only the input: with the
  // output piped into a file, space still pauses.
  const bool terminal = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  std::unique_ptr<TkvRawTerminal> raw;
  // The count is taken once, after the list is filled; the monitor measures failures and intro
  // turns against it.
  auto monitor = TKivoObject::Create<TkvPlayMonitor>(library.Count(), terminal);
  monitor->SetRepeat(options.Repeat);
  QObject::connect(&introScan, &TkvIntroScan::IntroEnded, monitor.get(), &TkvPlayMonitor::OnIntroEnded);
  std::unique_ptr<QSocketNotifier> keys;
  if (::isatty(STDIN_FILENO)) {
    raw = std::make_unique<TkvRawTerminal>();
    keys = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    // The lambda refers to the local monitor pointer, so the notifier must be gone before the
    // monitor is reset.
    QObject::connect(keys.get(), &QSocketNotifier::activated, [&monitor] {
      char buffer[16];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      // Nothing read or an error gives 0 or -1, and the loop does not run.
      for (ssize_t i = 0; i < n; ++i) {
        // Arrow keys arrive as ESC [ C / ESC [ D.
        if (buffer[i] == '\x1b' && i + 2 < n && buffer[i + 1] == '[') {
          monitor->Key(buffer[i + 2] == 'C' ? 'f' : buffer[i + 2] == 'D' ? 'r' : 0);
          // Together with the loop's own step this passes the three bytes of the sequence. A lone
          // escape goes to Key and does nothing.
          i += 2;
          continue;
        }
        monitor->Key(buffer[i]);
      }
    });
  }
  QTimer status;
  QObject::connect(&status, &QTimer::timeout, [&monitor] { monitor->ShowStatus(); });
  status.start(500);
  // Connected before the first track starts, so that a failure of that one is seen too.
  QObject::connect(&engine, &TkvEngine::LoadFailed, monitor.get(), &TkvPlayMonitor::NoteFailure);
  // FillLibrary returned true, so there is a first track; with --random the player is left to
  // choose.
  TkvTrack* first = options.Random ? nullptr : library.Get(0);
  if (first) Player().PlayTrack(*first);
  else Player().Play();
  const int code = QCoreApplication::exec();
  // The timer and the key notifier both call into the monitor, so they end first.
  status.stop();
  keys.reset();
  // Gives the terminal back its saved mode.
  raw.reset();
  // Has to be read before the monitor is reset on the next line.
  const bool played = monitor->Played();
  // With the monitor gone, the state changes caused by Stop no longer reach its Check.
  monitor.reset();
  Player().Stop();
  // Before the run's folder goes.
  FreeSingletons();
  // Taken away after the singletons, so that messages they send while being freed are still
  // printed.
  SetMessagePresenter(nullptr);
  // A run that ended normally still gives 1 if no track ever started.
  return code == 0 && played ? 0 : 1;
}

#include "PlayCommand.moc"
