#include "core/Core_kv.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <utility>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Version_kv.h"
#include "core/Dispatcher_kv.h"
#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Services_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/FileLookout_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"
#include "registry/Registry.h"

// ---------------------------------------------------------------------------
// Single instance

TkvInstanceLock::~TkvInstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

QString TkvInstanceLock::LockFileName() {
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QDir(folder).exists())
    return QDir::tempPath() + QStringLiteral("/KivoV2-%1.lock").arg(::getuid());
  return folder + QLatin1String("/KivoV2.lock");
}

bool TkvInstanceLock::TryAcquire() {
  if (m_fd >= 0) return true;
  const QByteArray name = QFile::encodeName(LockFileName());
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock to be had: let this copy run
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
  }
  // The lock dies with the process, so a crash never leaves a stale one.
  m_fd = fd;
  return true;
}

bool TkvInstanceLock::HeldElsewhere() {
  const QByteArray name = QFile::encodeName(LockFileName());
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // never made: nobody holds it
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

// ---------------------------------------------------------------------------
// Settings upgrade

namespace {

void DeleteValues(kvreg::Registry& reg, std::initializer_list<const char*> names) {
  for (const char* name : names) reg.DeleteValue(QLatin1String(name));
}

// Copies a string value to a new name and deletes the old one.
void RenameStringValue(kvreg::Registry& reg, const char* from, const char* to) {
  const QString oldName = QLatin1String(from);
  if (!reg.ValueExists(oldName)) return;
  const QString value =
      reg.GetDataType(oldName) == kvreg::ValueType::String ? reg.ReadString(oldName) : QString();
  reg.WriteString(QLatin1String(to), value);
  reg.DeleteValue(oldName);
}

// Removes an entry of the old main-window layout, a value or a sub-key.
void DeleteEntry(kvreg::Registry& reg, const char* name) {
  const QString n = QLatin1String(name);
  if (reg.ValueExists(n)) reg.DeleteValue(n);
  else if (reg.KeyExists(n)) reg.DeleteKey(n);
}

bool OpenSection(kvreg::Registry& reg, const char* section) {
  return reg.OpenKey(QLatin1Char('\\') + QLatin1String(section), false);
}

struct UpgradeStep {
  const char* threshold;
  void (*run)(kvreg::Registry&);
  // The lists need their upgrade once they are loaded.
  bool lists = false;
};

const UpgradeStep kUpgradeSteps[] = {
    {"2.0.0.208",
     [](kvreg::Registry& reg) {
       if (OpenSection(reg, "Application"))
         DeleteValues(reg, {"FileChecker", "FileCheckerInterval", "FileCheckerAutoRemove"});
     }},
    {"2.0.0.260",
     [](kvreg::Registry& reg) {
       if (OpenSection(reg, "Application")) DeleteValues(reg, {"SubFormType", "SettingsFormType"});
     }},
    {"2.0.0.270",
     [](kvreg::Registry& reg) {
       if (!OpenSection(reg, "Application")) return;
       const QString showTray = QStringLiteral("ShowTrayIcon");
       if (reg.ValueExists(showTray)) {
         const bool always = reg.GetDataType(showTray) == kvreg::ValueType::String &&
                             reg.ReadString(showTray) == QLatin1String("True");
         reg.WriteString(QStringLiteral("TrayVisible"),
                         always ? QStringLiteral("ivAlways") : QStringLiteral("ivNever"));
         reg.DeleteValue(showTray);
       }
       RenameStringValue(reg, "ShowBalloonHints", "TrayBalloonHints");
       RenameStringValue(reg, "StartupLoadKeyDLL", "KeyboardHook");
     }},
    {"2.0.0.280",
     [](kvreg::Registry& reg) {
       if (OpenSection(reg, "MainForm"))
         DeleteValues(reg, {"ActivePage", "Bottom", "Left", "MainPanelForm", "Maximized",
                            "PlayerSubForm", "Right", "RightPanelForm", "SettingForm", "Top"});
     }},
    {"2.0.0.330",
     [](kvreg::Registry& reg) {
       if (!OpenSection(reg, "Player")) return;
       DeleteValues(reg, {"RefreshRate", "OscilloscopeMode"});
       const QString display = QStringLiteral("GraphicDisplay");
       if (reg.GetDataType(display) == kvreg::ValueType::String &&
           reg.ReadString(display) == QLatin1String("gdOscilloscope"))
         reg.WriteString(display, QStringLiteral("gdSpectrum"));
     }},
    {"2.0.0.340",
     [](kvreg::Registry& reg) {
       reg.CloseKey();
       reg.DeleteKey(QStringLiteral("\\AmazonForm"));
     }},
    {"2.0.0.370",
     [](kvreg::Registry& reg) {
       if (!OpenSection(reg, "DatabaseForm")) return;
       reg.DeleteValue(QStringLiteral("ColumnData"));
       reg.Flush();
       ShowInfo(QStringLiteral("The Kivo-Database needs to be upgraded, please be patient."));
     },
     true},
    {"2.0.0.385",
     [](kvreg::Registry& reg) {
       if (OpenSection(reg, "MainForm"))
         reg.MoveKey(QStringLiteral("MusicLibraryBar"), QStringLiteral("FilterBar"), true);
     }},
    {"2.0.0.400",
     [](kvreg::Registry& reg) {
       if (OpenSection(reg, "DatabaseForm")) {
         reg.DeleteValue(QStringLiteral("ColumnData"));
         reg.Flush();
         ShowInfo(QStringLiteral("Because the picture-column is deleted from this version, your "
                                 "saved column preferences are deleted"));
       }
       if (OpenSection(reg, "MainForm")) {
         DeleteEntry(reg, "Filter");
         DeleteEntry(reg, "AlbumInfo");
       }
     }},
    {"2.0.0.440",
     [](kvreg::Registry& reg) {
       if (OpenSection(reg, "MainForm")) DeleteEntry(reg, "RemoteTab");
     }},
};

}  // namespace

bool TkvCore::UpgradeSettings(kvreg::Registry& reg, const QString& programVersion) {
  reg.CloseKey();
  reg.OpenKey(QStringLiteral("\\"), true);
  const QString stored = reg.GetDataType(QStringLiteral("Version")) == kvreg::ValueType::String
                             ? reg.ReadString(QStringLiteral("Version"))
                             : QString();
  bool lists = false;
  for (const UpgradeStep& step : kUpgradeSteps) {
    if (!IsOlderVersion(stored, QLatin1String(step.threshold))) continue;
    step.run(reg);
    reg.CloseKey();
    lists = lists || step.lists;
  }
  reg.OpenKey(QStringLiteral("\\"), true);
  reg.WriteString(QStringLiteral("Version"), programVersion);
  reg.CloseKey();
  return lists;
}

namespace {

// Runs the event loop until done() is true, looking every few milliseconds.
template <class Done>
void RunLoopUntil(Done done) {
  if (done()) return;
  QEventLoop loop;
  QTimer look;
  look.setInterval(10);
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  look.start();
  loop.exec();
}

}  // namespace

void TkvCore::UpgradeList(TkvTrackList& list, bool readTags, IkvProgressDisplay* display) {
  int count = 0;
  {
    TkvListLocker lock;
    count = list.Count();
  }
  if (display) display->Start(QLatin1String(ListUpgradeTitle), count);
  std::atomic<int> position{0};
  quint8 changes = 0;
  // The disk is read on the worker: the windows never wait for it. The lock
  // is held for one track at a time, so whoever else needs the list waits for
  // at most one file.
  std::unique_ptr<QThread> worker(QThread::create([&list, readTags, &position, &changes] {
    TkvTags tags;
    for (int i = 0;; ++i) {
      TkvListLocker lock;
      if (i >= list.Count()) break;
      position.store(i, std::memory_order_relaxed);
      TkvTrack& track = *list.Get(i);
      if (readTags)
        ReadTrackTags(&list, track, &tags);
      else
        track.SetFlags(0);
      // Their notice goes out once, from the main thread.
      changes |= list.PendingChanges();
      list.SetPendingChanges(0);
    }
  }));
  worker->start(QThread::LowPriority);
  RunLoopUntil([&] {
    if (display) display->SetPosition(position.load(std::memory_order_relaxed));
    return worker->isFinished();
  });
  worker->wait();
  if (display) {
    display->SetPosition(count);
    display->Stop();
  }
  if (changes) {
    TkvListUpdate update(list);
    list.SetPendingChanges(changes);
  }
  list.SetModified(true);
  try {
    list.SaveToFile();
  } catch (const std::exception& e) {
    Log(QStringLiteral("Error! %1 not saved after its upgrade: %2").arg(list.Name, QString::fromUtf8(e.what())),
        QStringLiteral("Core"));
  }
}

void TkvCore::UpgradeLists() {
  TkvDBMaintainer& maintainer = DBMaintainer();
  // The maintainer's Busy flag keeps its jobs off the lists meanwhile; it is
  // had once the lists are loaded and no job runs.
  bool held = false;
  RunLoopUntil([&] { return maintainer.Finalized() || (held = maintainer.BeginOutsideJob()); });
  if (!held) return;
  std::unique_ptr<IkvProgressDisplay> display;
  for (auto [list, readTags] : {std::pair{&PublicData().Radio(), false}, std::pair{&PublicData().Database(), true}}) {
    if (MakeProgressDisplay) display = MakeProgressDisplay();
    UpgradeList(*list, readTags, display.get());
    display.reset();
  }
  maintainer.EndOutsideJob();
}

// ---------------------------------------------------------------------------
// The core

TkvCore::TkvCore() {
  if (!m_instanceLock.TryAcquire()) {
    // Another copy runs: leave without a window, a message or a trace.
    std::_Exit(0);
  }
}

TkvCore::~TkvCore() = default;

QString TkvCore::UpdateFileName() { return ProgramFolder() + QLatin1String("_update.run"); }

void TkvCore::SetAppTitle(const QString& title) {
  if (title == m_appTitle) return;
  m_appTitle = title;
  emit AppTitleChanged(title);
}

void TkvCore::Startup() {
  const QString home = ProgramFolder();
  QDir().mkpath(home);
  QFile::remove(UpdateFileName());
  QDir().mkpath(home + QLatin1String("tmp"));
  bool upgradeLists = false;
  try {
    auto registry = OpenSettingsRegistry();
    upgradeLists = UpgradeSettings(*registry, QString::fromLatin1(KIVO_VERSION_TEXT));
  } catch (const std::exception& e) {
    // The program runs on its defaults; say why they were not upgraded.
    ShowError(QString::fromUtf8(e.what()));
  }
  // Long-lived services, in their order; each posts its first PM_CHANGED.
  StartServices({TkvServiceLevel::slProgram, false});
  // The lists load with the services, so their upgrade comes after them.
  if (upgradeLists) UpgradeLists();
}

template <class Step>
void TkvCore::Attempt(const QString& what, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    NoteSaveFailure(what, QString::fromUtf8(e.what()));
  } catch (...) {
    NoteSaveFailure(what, QStringLiteral("Unknown error"));
  }
}

void TkvCore::NoteSaveFailure(const QString& what, const QString& error) {
  Log(QStringLiteral("Error! %1 not saved: %2").arg(what, error), QStringLiteral("Core"));
  if (!m_saveFailures.contains(error)) m_saveFailures.append(error);
}

void TkvCore::Shutdown() {
  if (m_shuttingDown) return;
  m_shuttingDown = true;
  // Whatever fails, every later step still runs: the lists and word lists are
  // saved at the end even when the settings store cannot be written.
  Attempt(QStringLiteral("Player"), [] {
    if (SingletonExists<TkvPlayer>()) Player().Stop();
  });
  // A search holds the maintainer's Busy flag: it stops first, keeping what
  // it found, so the maintainer does not wait for it to end by itself.
  Attempt(QStringLiteral("Music search"), [] {
    if (SingletonExists<TkvFileLookout>()) FileLookout().Finalize();
  });
  // Its jobs end before the lists they work on go.
  Attempt(QStringLiteral("Settings of DBMaintainer"), [] {
    if (SingletonExists<TkvDBMaintainer>()) DBMaintainer().Finalize();
  });
  Attempt(QStringLiteral("Settings of Engine"), [] {
    if (SingletonExists<TkvEngine>()) Engine().Finalize();
  });
  TkvSaveFailures failures;  // each one logged by its service
  Attempt(QStringLiteral("Settings"), [&failures] { SendToAll(PM_SHUTDOWN, 0, ToParam(&failures)); });
  for (const QString& text : std::as_const(failures.Texts))
    if (!m_saveFailures.contains(text)) m_saveFailures.append(text);
}

void TkvCore::ReportSaveFailures() {
  if (m_saveFailures.isEmpty()) return;
  QString text = QStringLiteral("Not all settings could be saved: \\EL") +
                 m_saveFailures.join(QStringLiteral(" \\LF"));
  // Once, after everything else was saved.
  ShowError(text);
  m_saveFailures.clear();
}

void TkvCore::Finish() {
  if (SingletonExists<TkvDBMaintainer>()) {
    // Finished without a shutdown: the jobs end before the lists go.
    Attempt(QStringLiteral("Settings of DBMaintainer"), [] { DBMaintainer().Finalize(); });
  }
  if (!SingletonExists<TkvDBMaintainer>() || DBMaintainer().WordListsLoaded())
    Attempt(QStringLiteral("Word lists"), [] { SaveWordLists(); });
  else
    Log(QStringLiteral("Warning! Word lists not saved: they were never loaded"), QStringLiteral("Core"));
  if (SingletonExists<TkvPublicDataModule>()) {
    Attempt(QStringLiteral("Lists"), [] { PublicData().SaveLists(); });
    ReportSaveFailures();
    Attempt(QStringLiteral("Lists"), [] { FreeSingleton<TkvPublicDataModule>(); });
  }
  ReportSaveFailures();
}

TkvCore& Core() { return SingletonOf<TkvCore>(); }
