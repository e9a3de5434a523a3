/*
 * Saves objects through their Qt properties into the settings registry and loads them back,
 * checking both the round trip and the raw values in between. Simple properties become values of a
 * section, while sets, collections and nested objects become sub-keys of it. The tests share one
 * store, so they keep apart by using different section names. Several of them write or damage the
 * stored data directly to fix what loading does with missing, unknown or wrong values.
 */
#include "core/Settings_kv.h"

#include <QBuffer>
#include <QDate>
#include <QDateTime>

#include <gtest/gtest.h>

#include <cstring>

#include "core/Helpers_kv.h"
#include "core/Types_kv.h"
#include "registry/Registry.h"
#include "support/TestEnv.h"

namespace {

// The element type of the Columns collection; in the store an element is a sub-key named Item0,
// Item1 and so on. Since Q_OBJECT classes are declared in this source file, the moc include at its
// end is needed.
class Item : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Caption MEMBER caption)
  Q_PROPERTY(int Width MEMBER width)

 public:
  QString caption;
  int width = 0;
};

// A plain object reached through a pointer property, which is stored as a sub-key named after the
// property, here Inner.
class Nested : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Depth MEMBER depth)

 public:
  int depth = 0;
};

// One property of every kind the store knows, and some it must leave alone.
class Everything : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Count MEMBER count)
  Q_PROPERTY(int Colour MEMBER colour)
  Q_PROPERTY(QChar Letter MEMBER letter)
  Q_PROPERTY(bool Flag MEMBER flag)
  Q_PROPERTY(kv::TkvItemVisibility Visibility MEMBER visibility)
  Q_PROPERTY(double Ratio MEMBER ratio)
  Q_PROPERTY(QDate Day MEMBER day)
  Q_PROPERTY(QDateTime Moment MEMBER moment)
  Q_PROPERTY(QString Text MEMBER text)
  Q_PROPERTY(QVariant Anything MEMBER anything)
  Q_PROPERTY(TkvFileTypes Types MEMBER types)
  Q_PROPERTY(QBuffer* Layout READ Layout)
  Q_PROPERTY(TkvCollection* Columns READ Columns)
  Q_PROPERTY(Nested* Inner READ Inner)
  Q_PROPERTY(qint64 Big MEMBER big)
  Q_PROPERTY(QString Transient MEMBER transient STORED false)
  Q_PROPERTY(QString Computed READ Computed)

 public:
  // The collection creates its elements through this factory, both for Add() and when loading,
  // which is what makes the static_cast to Item* in the tests valid.
  Everything() : columns([] { return std::make_unique<Item>(); }) {}

  // Layout, Columns and Inner have no setter, yet they are stored: the pointer stays as it is and
  // the object behind it is read or filled in place. Computed has no setter either, but as a plain
  // value it is left out.
  QBuffer* Layout() { return &layout; }
  TkvCollection* Columns() { return &columns; }
  Nested* Inner() { return &inner; }
  QString Computed() const { return QStringLiteral("derived"); }

  int count = 0;
  int colour = 0;
  QChar letter;
  bool flag = false;
  TkvItemVisibility visibility = ivMinimized;
  double ratio = 0;
  QDate day;
  QDateTime moment;
  QString text;
  QVariant anything;
  TkvFileTypes types;
  QBuffer layout;
  TkvCollection columns;
  Nested inner;
  qint64 big = 0;
  QString transient;
};

// Its only property of its own is a set, so a save needs the sub-key Types at once, with no simple
// value written before it.
class OnlyASet : public QObject {
  Q_OBJECT
  Q_PROPERTY(TkvFileTypes Types MEMBER types)

 public:
  TkvFileTypes types;
};

// Appends at the end, so the order of calls decides the ItemN numbers.
Everything* AddColumn(Everything& e, const QString& caption, int width) {
  auto* item = static_cast<Item*>(e.columns.Add());
  item->caption = caption;
  item->width = width;
  return &e;
}

// The values differ from the members' defaults, so a property that is silently skipped shows up as
// a difference after loading.
void Fill(Everything& e) {
  e.count = -123456;
  // The top bit is set, so as a 32-bit int this is negative, -16777211; it must survive without
  // being clipped or widened.
  e.colour = int(0xFF000005);
  e.letter = QChar(0x00E9);
  e.flag = true;
  e.visibility = ivNever;
  // The sum is not exactly 0.3 but about 0.30000000000000004, so storing it as rounded text would
  // break the equality check.
  e.ratio = 0.1 + 0.2;
  e.day = QDate(2026, 12, 16);
  e.moment = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6));
  // Holds quotes, a closing backslash and a character outside ASCII, which a text file must escape
  // or encode to give back unchanged.
  e.text = QStringLiteral("Queen – \"A Night\" at the Opera\\");
  e.anything = 42;
  e.types = TkvFileTypes{ftMP3, ftFLAC, ftMods};
  // The length is given, 3 bytes plus 6 letters, because the data starts with a zero byte, at
  // which a plain C string would end.
  e.layout.setData(QByteArray("\x00\x01\xFFlayout", 9));
  AddColumn(e, "Artist", 120);
  AddColumn(e, "Title", 200);
  e.inner.depth = 3;
  // Two to the 40th does not fit into 32 bits, so a shortened copy could not pass for the real
  // value.
  e.big = 1LL << 40;
  e.transient = QStringLiteral("not stored");
}

// Opens without creating, so a null result means that the section is not in the store.
std::unique_ptr<kvreg::Registry> Open(const QString& key) {
  auto reg = OpenSettingsRegistry(true);
  if (!reg->OpenKey(key, false)) return nullptr;
  return reg;
}

TEST(SettingsStore, EveryKindRoundTrips) {
  Everything saved;
  Fill(saved);
  SaveProperties(&saved, QStringLiteral("Everything"));

  Everything loaded;
  ASSERT_TRUE(LoadProperties(&loaded, QStringLiteral("Everything")));
  EXPECT_EQ(loaded.count, saved.count);
  EXPECT_EQ(loaded.colour, saved.colour);
  EXPECT_EQ(loaded.letter, saved.letter);
  EXPECT_EQ(loaded.flag, true);
  EXPECT_EQ(loaded.visibility, ivNever);
  EXPECT_EQ(loaded.ratio, saved.ratio) << "doubles are stored bit for bit";
  EXPECT_EQ(loaded.day, saved.day);
  EXPECT_EQ(loaded.moment, saved.moment);
  EXPECT_EQ(loaded.text, saved.text);
  EXPECT_EQ(loaded.anything, QVariant(QStringLiteral("42"))) << "variants come back as text";
  EXPECT_EQ(loaded.types, saved.types);
  EXPECT_EQ(loaded.layout.data(), saved.layout.data());
  // Asserted, not just expected, because the next lines reach for element 1.
  ASSERT_EQ(loaded.columns.Count(), 2);
  EXPECT_EQ(static_cast<Item*>(loaded.columns.Item(1))->caption, "Title");
  EXPECT_EQ(static_cast<Item*>(loaded.columns.Item(1))->width, 200);
  EXPECT_EQ(loaded.inner.depth, 3);
  EXPECT_EQ(loaded.big, 0) << "64-bit integers are not stored";
  EXPECT_TRUE(loaded.transient.isEmpty());
}

TEST(SettingsStore, ValuesHaveTheirDocumentedForms) {
  Everything saved;
  Fill(saved);
  SaveProperties(&saved, QStringLiteral("Everything"));

  // From here on the registry is read directly, past LoadProperties, so the stored form itself is
  // fixed: a change here means that settings saved earlier no longer read the same.
  auto reg = Open("\\Everything");
  ASSERT_TRUE(reg);
  using kvreg::ValueType;
  EXPECT_EQ(reg->GetDataType("Count"), ValueType::Integer);
  EXPECT_EQ(reg->ReadInteger("Colour"), int(0xFF000005));
  EXPECT_EQ(reg->ReadInteger("Letter"), 0xE9);
  EXPECT_EQ(reg->ReadString("Flag"), "True");
  EXPECT_EQ(reg->ReadString("Visibility"), "ivNever");
  const QByteArray ratio = reg->ReadBinary("Ratio");
  // The size is checked before the copy, which takes exactly eight bytes.
  ASSERT_EQ(ratio.size(), 8);
  double d;
  std::memcpy(&d, ratio.constData(), 8);
  EXPECT_EQ(d, 0.1 + 0.2);
  // A date without a time is stored as the same number as midnight of that day, so dates and
  // moments share one format.
  EXPECT_EQ(reg->ReadFloat("Day"), DateTimeToStored(QDateTime(QDate(2026, 12, 16), QTime())));
  EXPECT_EQ(reg->ReadString("Anything"), "42");
  EXPECT_EQ(reg->GetDataType("Layout"), ValueType::Binary);
  EXPECT_FALSE(reg->ValueExists("Big"));
  EXPECT_FALSE(reg->ValueExists("Transient"));
  EXPECT_FALSE(reg->ValueExists("Computed")) << "a property without a setter is not saved";
  EXPECT_FALSE(reg->ValueExists("objectName"));

  ASSERT_TRUE(reg->OpenKey("Types", false));
  // Members are written whether set or not, so this is the number of values in TkvFileType and has
  // to change when the enum does.
  EXPECT_EQ(reg->GetValueNames().size(), 17);
  EXPECT_EQ(reg->ReadInteger("ftMP3"), 1);
  EXPECT_EQ(reg->ReadInteger("ftWMA"), 0);
  EXPECT_EQ(reg->ReadInteger("ftMods"), 1);

  // A leading backslash starts from the root of the settings; without one, as with "Item0" below,
  // the name is taken relative to the key now open.
  ASSERT_TRUE(reg->OpenKey("\\Everything\\Columns", false));
  EXPECT_EQ(reg->ReadInteger("Count"), 2);
  EXPECT_EQ(reg->GetKeyNames(), QStringList({"Item0", "Item1"}));
  ASSERT_TRUE(reg->OpenKey("Item0", false));
  EXPECT_EQ(reg->ReadString("Caption"), "Artist");

  ASSERT_TRUE(reg->OpenKey("\\Everything\\Inner", false));
  EXPECT_EQ(reg->ReadInteger("Depth"), 3);
}

TEST(SettingsStore, AnEmptySetSavesEveryMemberAsZero) {
  Everything e;
  SaveProperties(&e, "Empty");
  auto reg = Open("\\Empty\\Types");
  ASSERT_TRUE(reg);
  const QStringList names = reg->GetValueNames();
  // The names are compared in order too: they come back as the enum declares them.
  EXPECT_EQ(names, EnumNames<TkvFileType>());
  for (const QString& n : names) EXPECT_EQ(reg->ReadInteger(n), 0) << n.toStdString();
}

TEST(SettingsStore, ASetLoadsJustTheMembersThatAreOne) {
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Partial\\Types", true));
    reg->WriteInteger("ftMP3", 1);
    reg->WriteInteger("ftWMA", 0);
    // A name that the enum does not have is passed over without an error, so a store with foreign
    // members still loads.
    reg->WriteInteger("ftUnknownMember", 1);
  }
  Everything e;
  // This member is gone after the load: a set found in the store replaces the old one and is not
  // merged with it.
  e.types = TkvFileTypes{ftFLAC};
  ASSERT_TRUE(LoadProperties(&e, "Partial"));
  EXPECT_EQ(e.types, TkvFileTypes{ftMP3});
}

// Without clearing the old sub-keys, Item2 to Item4 of the first save would remain beside the two
// new items.
TEST(SettingsStore, SavingACollectionOverALongerOneLeavesOnlyItsItems) {
  Everything five;
  for (int i = 0; i < 5; ++i) AddColumn(five, QString::number(i), i);
  SaveProperties(&five, "Grid");
  Everything two;
  AddColumn(two, "a", 1);
  AddColumn(two, "b", 2);
  SaveProperties(&two, "Grid");

  auto reg = Open("\\Grid\\Columns");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->ReadInteger("Count"), 2);
  EXPECT_EQ(reg->GetKeyNames(), QStringList({"Item0", "Item1"}));
}

TEST(SettingsStore, LoadingACollectionAddsToWhatIsThereAndSkipsMissingItems) {
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Holes\\Columns", true));
    // The loader cannot simply count up to this number; it has to go by the sub-keys that exist,
    // here 0 and 7, in the order of their numbers.
    reg->WriteInteger("Count", 2147483647);  // damaged: only two items exist
    ASSERT_TRUE(reg->OpenKey("Item0", true));
    reg->WriteString("Caption", "zero");
    ASSERT_TRUE(reg->OpenKey("\\Holes\\Columns\\Item7", true));
    reg->WriteString("Caption", "seven");
  }
  Everything e;
  // Loading does not clear a collection first, so loading twice into the same object would add the
  // stored items twice.
  AddColumn(e, "kept", 1);
  ASSERT_TRUE(LoadProperties(&e, "Holes"));
  ASSERT_EQ(e.columns.Count(), 3);
  EXPECT_EQ(static_cast<Item*>(e.columns.Item(0))->caption, "kept");
  EXPECT_EQ(static_cast<Item*>(e.columns.Item(1))->caption, "zero");
  EXPECT_EQ(static_cast<Item*>(e.columns.Item(2))->caption, "seven");
}

TEST(SettingsStore, NamesThatAreNoValueOfTheTypeLoadTheFirstValue) {
  struct Case {
    const char* stored;
    bool flag;
    TkvItemVisibility visibility;
  } cases[] = {
      {"True", true, ivAlways},   // "True" is no visibility
      {"true", true, ivAlways},   // names compare without case
      {"Yes", false, ivAlways},
      {"", false, ivAlways},
      {"ivNever", false, ivNever},
  };
  for (const Case& c : cases) {
    {
      auto reg = OpenSettingsRegistry();
      ASSERT_TRUE(reg->OpenKey("\\Names", true));
      reg->WriteString("Flag", c.stored);
      reg->WriteString("Visibility", c.stored);
    }
    Everything e;
    // Both properties start from something other than the expected result, so leaving them
    // untouched would fail too. For "Yes" the flag starts as true and has to become false.
    e.flag = !c.flag;
    e.visibility = ivMinimized;
    ASSERT_TRUE(LoadProperties(&e, "Names"));
    EXPECT_EQ(e.flag, c.flag) << c.stored;
    EXPECT_EQ(e.visibility, c.visibility) << c.stored;
  }
}

// A false result leaves the object exactly as it was, so its defaults stay in force when nothing
// has been saved yet.
TEST(SettingsStore, AMissingSectionLoadsNothing) {
  Everything e;
  Fill(e);
  EXPECT_FALSE(LoadProperties(&e, "Nowhere"));
  EXPECT_EQ(e.count, -123456);
  EXPECT_EQ(e.columns.Count(), 2);
}

// Properties load in the order of their declaration: Count is taken over, Colour throws, and Text,
// which comes later, is never reached. The object is then left half loaded.
TEST(SettingsStore, AValueOfTheWrongKindFailsTheLoadAfterWhatCameBefore) {
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Wrong", true));
    reg->WriteInteger("Count", 5);
    reg->WriteString("Colour", "red");  // an integer property
    reg->WriteString("Text", "after the damage");
  }
  Everything e;
  try {
    LoadProperties(&e, "Wrong");
    FAIL() << "a wrong kind must fail the load";
  } catch (const ERegistryException& error) {
    EXPECT_EQ(error.Message(), "Invalid data type for 'Colour'");
  }
  EXPECT_EQ(e.count, 5);
  EXPECT_TRUE(e.text.isEmpty());

  // Saving writes over the damaged value, which then loads again.
  e.colour = 255;
  SaveProperties(&e, "Wrong");
  Everything again;
  EXPECT_TRUE(LoadProperties(&again, "Wrong"));
  EXPECT_EQ(again.colour, 255);
}

TEST(SettingsStore, AFileDamagedByHandLoadsWhatItCan) {
  Everything saved;
  Fill(saved);
  SaveProperties(&saved, "Hand");
  const QString file = kvreg::Registry::StoreFileName(SettingsFolder());
  QString text = kvtest::ReadTextFile(file);
  // Makes sure that the store writes this form at all; otherwise the replacements below would
  // change nothing and the test would prove nothing.
  ASSERT_TRUE(text.contains("\"Count\"=dword:"));
  text.replace("\"Count\"=dword:", "\"Count\"=dwurd:");
  text.replace("\"Flag\"=\"True\"", "\"Flag\"=\"True");
  // Adds a section header without its bracket, a line that is no value, and a value following
  // both.
  text += "\n[Hand\ngarbage line\n\"Orphan\"=dword:1\n";
  kvtest::WriteTextFile(file, text);

  Everything loaded;
  // Neither the default 0 nor the saved number, so the check can tell "not loaded" from both.
  loaded.count = 77;
  ASSERT_TRUE(LoadProperties(&loaded, "Hand"));
  EXPECT_EQ(loaded.count, 77) << "the damaged value keeps the default";
  EXPECT_EQ(loaded.visibility, ivNever);
  EXPECT_EQ(loaded.text, saved.text);
  EXPECT_EQ(loaded.types, saved.types);
}

TEST(SettingsStore, ASubKeyThatCannotBeCreatedStopsTheSaveNamingItsPath) {
  {
    // The section has to exist beforehand, since the read-only session further down can open it
    // but not create it.
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Locked", true));
  }
  // A session that may not create keys: the section opens, its sub-key cannot
  // be made.
  kvreg::Registry readOnly(SettingsFolder(), SettingsRootKey, kvreg::Registry::Access::ReadOnly);
  OnlyASet object;
  // The error names the full path of the sub-key, not just "Types", so the message shows where the
  // save stopped.
  try {
    SaveProperties(readOnly, &object, "Locked");
    FAIL() << "expected the save to stop";
  } catch (const ERegistryException& error) {
    EXPECT_EQ(error.Message(),
              "Cannot create key 'HKEY_CURRENT_USER\\Software\\Zentar-Software\\Kivo "
              "V2\\Locked\\Types'.");
  }
}

// Unlike a missing sub-key, a section that cannot be opened ends the save without an exception, so
// a caller gets no sign of it.
TEST(SettingsStore, ASectionThatCannotBeCreatedWritesNothing) {
  kvreg::Registry readOnly(SettingsFolder(), SettingsRootKey, kvreg::Registry::Access::ReadOnly);
  Everything e;
  Fill(e);
  EXPECT_NO_THROW(SaveProperties(readOnly, &e, "NeverMade"));
  EXPECT_FALSE(Open("\\NeverMade"));
}

}  // namespace

#include "Settings_test.moc"
