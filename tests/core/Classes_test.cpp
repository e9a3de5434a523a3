/*
 * Tests the base class of the services with small probe classes that count the calls they receive.
 * Create constructs an object, loads its settings if it is persistent and then lets a change
 * notification reach ApplyChanges through the event loop. Broadcasts go through the dispatcher:
 * SendToAll delivers before it returns, while PostToAll needs the event loop to run. Tests
 * therefore call Settle or WaitFor before they look at the counters of anything posted.
 */
#include "core/Classes_kv.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "core/Dispatcher_kv.h"
#include "core/Settings_kv.h"
#include "registry/Registry.h"
#include "support/TestEnv.h"

namespace {

// A service whose setter calls Changed, as services do.
class TkvProbe : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(int Level READ Level WRITE SetLevel)

 public:
  // Calls the setter twice, so that Changed runs while the object is still under construction.
  // Level is 2 afterwards, the value that tests expect as the default.
  explicit TkvProbe(bool unlisted = false) : TKivoObject(unlisted) {
    SetLevel(1);
    SetLevel(2);
  }
  int Level() const { return m_level; }
  // Calls Changed even when the value stays the same, so each call counts as a change.
  void SetLevel(int level) {
    m_level = level;
    ++setterCalls;
    Changed();
  }
  void ApplyChanges() override { ++applied; }
  // Counts first and then calls the base, so the settings are really written.
  void SaveSettings() override {
    ++saved;
    ++totalSaves;
    TKivoObject::SaveSettings();
  }
  void Finalize() override {
    ++finalized;
    TKivoObject::Finalize();
  }
  using TKivoObject::SetHandler;
  using TKivoObject::SetPersistent;
  using TKivoObject::SetTimer;
  using TKivoObject::KillTimer;
  using TKivoObject::TimerActive;

  // Static, so that a test can still read it after the probe has been destroyed. It carries over
  // between tests and must be zeroed before use.
  static inline int totalSaves = 0;
  int applied = 0;
  int saved = 0;
  int finalized = 0;
  int setterCalls = 0;

 private:
  int m_level = 0;
};

// A probe with stored settings. Name and persistence are set in the constructor because Create
// loads the settings right after it, from the key \Probe.
class TkvPersistentProbe : public TkvProbe {
  Q_OBJECT

 public:
  TkvPersistentProbe() {
    SetSettingsName(QStringLiteral("Probe"));
    SetPersistent(true);
  }
};

// Sets no settings name, so the one it has is derived from the class name.
class TkvChannels : public TKivoObject {
  Q_OBJECT
};

// Counts the PM_SETTINGSSAVED broadcasts.
class SavedCounter : public TKivoObject {
  Q_OBJECT

 public:
  SavedCounter() {
    SetHandler(PM_SETTINGSSAVED, [this](TkvMessage&) { ++count; });
  }
  int count = 0;
};

// Runs the event loop long enough for posted messages to arrive.
void Settle() { kvtest::ProcessEventsFor(30); }

TEST(KivoObject, ChangesDuringConstructionGiveOneApplyAfterConstruction) {
  auto probe = TKivoObject::Create<TkvProbe>();
  EXPECT_EQ(probe->setterCalls, 2);
  EXPECT_FALSE(probe->Constructing());
  EXPECT_EQ(probe->applied, 0) << "applied from the event loop, not inside Create";
  Settle();
  EXPECT_EQ(probe->applied, 1);
}

TEST(KivoObject, UpdateBracketsFoldChangesAndEveryPlainChangePostsOnce) {
  auto probe = TKivoObject::Create<TkvProbe>();
  Settle();
  probe->applied = 0;

  // The brackets nest: the count goes 1, 2, back to 1 and finally 0. Only the step to 0 posts, so
  // the levels 3, 4 and 5 together give one ApplyChanges.
  probe->BeginUpdate();
  probe->SetLevel(3);
  probe->BeginUpdate();
  probe->SetLevel(4);
  probe->EndUpdate();  // inner: still inside the outer pair
  EXPECT_EQ(probe->UpdateCount(), 1);
  Settle();
  EXPECT_EQ(probe->applied, 0);
  probe->SetLevel(5);
  probe->EndUpdate();
  Settle();
  EXPECT_EQ(probe->applied, 1);

  probe->applied = 0;
  probe->SetLevel(6);
  probe->SetLevel(7);
  Settle();
  EXPECT_EQ(probe->applied, 2) << "nothing merges plain Changed calls";

  probe->applied = 0;
  // The count stays at 0 instead of going negative, which would block later updates, but a change
  // is still posted.
  probe->EndUpdate();  // one too many
  EXPECT_EQ(probe->UpdateCount(), 0);
  Settle();
  EXPECT_EQ(probe->applied, 1);
}

// The first PM_SHUTDOWN finalizes and saves. The second one and the destructor find the object
// finalized and must not save again.
TEST(KivoObject, ShutdownThenDestructionSavesOnce) {
  TkvProbe::totalSaves = 0;
  auto probe = TKivoObject::Create<TkvPersistentProbe>();
  SendToAll(PM_SHUTDOWN);
  EXPECT_TRUE(probe->Finalized());
  SendToAll(PM_SHUTDOWN);
  probe.reset();
  EXPECT_EQ(TkvProbe::totalSaves, 1);
}

TEST(KivoObject, DestructionWithoutShutdownStillSaves) {
  auto probe = TKivoObject::Create<TkvPersistentProbe>();
  probe->SetLevel(42);
  probe.reset();
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Probe"), false));
  EXPECT_EQ(reg->ReadInteger(QStringLiteral("Level")), 42);
}

TEST(KivoObject, SettingsLoadAfterConstructionThroughTheSetters) {
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Probe"), true));
    reg->WriteInteger(QStringLiteral("Level"), 9);
  }
  auto probe = TKivoObject::Create<TkvPersistentProbe>();
  EXPECT_EQ(probe->Level(), 9);
  // Two calls from the constructor and one from loading the stored 9.
  EXPECT_EQ(probe->setterCalls, 3);
  Settle();
  EXPECT_EQ(probe->applied, 1);
}

TEST(KivoObject, DamagedSettingsKeepDefaultsAndTheObjectStillWorks) {
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Probe"), true));
    reg->WriteString(QStringLiteral("Level"), QStringLiteral("not a number"));
  }
  auto probe = TKivoObject::Create<TkvPersistentProbe>();
  // The text cannot be converted to an integer, so the 2 from the constructor stays.
  EXPECT_EQ(probe->Level(), 2);
  EXPECT_FALSE(probe->Constructing());
  Settle();
  EXPECT_EQ(probe->applied, 1);
}

TEST(KivoObject, NamesComeFromTheClass) {
  auto channels = TKivoObject::Create<TkvChannels>();
  EXPECT_EQ(channels->SettingsName(), "kvChannels");
  EXPECT_EQ(Dispatcher().Names().last(), "TkvChannels");
  auto persistent = TKivoObject::Create<TkvPersistentProbe>();
  EXPECT_EQ(persistent->SettingsName(), "Probe");
  // Destruction also takes the name out of the dispatcher's list.
  persistent.reset();
  EXPECT_EQ(Dispatcher().Names(), QStringList({"TkvChannels"}));
}

TEST(KivoObject, UnlistedObjectsHearNoBroadcasts) {
  auto listed = TKivoObject::Create<TkvProbe>();
  auto unlisted = TKivoObject::Create<TkvProbe>(true);
  int listedHeard = 0;
  int unlistedHeard = 0;
  listed->SetHandler(PM_TRACKCHANGED, [&](TkvMessage&) { ++listedHeard; });
  unlisted->SetHandler(PM_TRACKCHANGED, [&](TkvMessage&) { ++unlistedHeard; });
  EXPECT_EQ(Dispatcher().IndexOf(unlisted.get()), -1);
  PostToAll(PM_TRACKCHANGED);
  // The sent message arrives at once and the posted one during Settle, which makes two for the
  // listed probe.
  SendToAll(PM_TRACKCHANGED);
  Settle();
  EXPECT_EQ(listedHeard, 2);
  EXPECT_EQ(unlistedHeard, 0);
  Settle();
  EXPECT_EQ(unlisted->applied, 1) << "its own PM_CHANGED still reaches it";
}

TEST(KivoObject, HandlersReplaceThoseOfTheBaseAndUnhandledMessagesAnswerZero) {
  auto probe = TKivoObject::Create<TkvPersistentProbe>();
  bool replaced = false;
  // Replaces the base's handler, which would have saved the settings; hence saved stays 0 below.
  probe->SetHandler(PM_SETTINGSCHANGED, [&](TkvMessage&) { replaced = true; });
  SendToAll(PM_SETTINGSCHANGED);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(probe->saved, 0);

  TkvMessage session{WM_QUERYENDSESSION, 0, 0, {}, 0};
  probe->WndProc(session);
  EXPECT_EQ(session.Result, 1);
  // Result starts at 99 to show that WndProc itself sets it to 0 when no handler exists.
  TkvMessage unknown{PM_VOLUME, 0, 0, {}, 99};
  probe->WndProc(unknown);
  EXPECT_EQ(unknown.Result, 0);
}

TEST(KivoObject, SettingsChangedSavesAndAnnouncesTheSave) {
  // Created first, so that it is already listening when the probe's save is announced.
  auto counter = TKivoObject::Create<SavedCounter>();
  auto probe = TKivoObject::Create<TkvPersistentProbe>();
  PostToAll(PM_SETTINGSCHANGED);
  ASSERT_TRUE(kvtest::WaitFor([&] { return counter->count == 1; }));
  EXPECT_EQ(probe->saved, 1);
  EXPECT_FALSE(probe->Finalized());
}

TEST(KivoObject, TimersTickByTheirOwnIdentifiers) {
  auto probe = TKivoObject::Create<TkvProbe>();
  std::vector<qintptr> ticks;
  probe->SetHandler(WM_TIMER, [&](TkvMessage& m) {
    ticks.push_back(m.WParam);
    // Stops the timer from inside its own tick. With 10 ms against 15 ms it would otherwise have
    // ticked several times before timer 3 reached its third.
    if (m.WParam == 7) probe->KillTimer(7);
  });
  probe->SetTimer(7, 10);
  probe->SetTimer(3, 15);
  ASSERT_TRUE(kvtest::WaitFor([&] { return std::count(ticks.begin(), ticks.end(), 3) >= 3; }));
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), 7), 1);
  EXPECT_FALSE(probe->TimerActive(7));
  EXPECT_TRUE(probe->TimerActive(3));
}

TEST(KivoObject, AnExceptionInAHandlerIsShownNotFatal) {
  auto probe = TKivoObject::Create<TkvProbe>();
  // The exception must not leave SendToAll. It ends up as an error message, which the test
  // environment writes to messages.log as kind, tab and text.
  probe->SetHandler(PM_TRACKCHANGED, [](TkvMessage&) { throw EKivoError("Track went away"); });
  SendToAll(PM_TRACKCHANGED);
  EXPECT_TRUE(kvtest::ReadTextFile(kvtest::TempRoot() + "/messages.log")
                  .contains("Error\tTrack went away"));
}

}  // namespace

#include "Classes_test.moc"
