/*
 * Exercises a hierarchical settings store with GoogleTest, both through Registry sessions and on
 * the raw bytes of the file behind them. The usual path is a fresh folder, a scoped session that
 * changes keys and values, and then a second session or a byte comparison that checks what reached
 * the disk. The scopes matter: where a block ends without a Flush or CloseKey, the session's
 * destructor does the saving, so code after the block may read the file. The concurrency tests at
 * the end run child processes and threads on one folder, and rely on redundant values within each
 * step to expose torn or lost saves.
 */
#include "registry/Registry.h"

#include "support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the global
// namespace next to QString and not in the unnamed namespace below.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kvreg::Registry;
using kvreg::RegistryError;
using kvreg::ValueType;

using kvtest::FreshFolder;
using kvtest::ReadBytes;

// The fatal assertion needs a function returning void, which is why the bool result of the kvtest
// helper is wrapped here. A failure leaves only this wrapper; the calling test is marked failed
// but runs on.
void WriteBytes(const QString& path, const QByteArray& data) {
  ASSERT_TRUE(kvtest::WriteBytes(path, data));
}

// Turns a throw into text, so that a table row can hold the expected outcome as a plain string.
// Exceptions of other types pass through and fail the test in GoogleTest itself.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const RegistryError& e) {
    return e.what();
  }
  return "<no error>";
}

using Data = std::variant<QString, qint32, QByteArray, double>;

// The variant's alternative picks the writer, so one table can mix kinds. ExpectData below
// branches in the same order; a new alternative needs a branch in both, or std::get<double> throws
// for it.
void WriteData(Registry& r, const QString& name, const Data& data) {
  if (auto s = std::get_if<QString>(&data)) r.WriteString(name, *s);
  else if (auto i = std::get_if<qint32>(&data)) r.WriteInteger(name, *i);
  else if (auto b = std::get_if<QByteArray>(&data)) r.WriteBinary(name, *b);
  else r.WriteFloat(name, std::get<double>(data));
}

// Checks the reported type as well as the content. A double has no type of its own in the store:
// it is expected to report Binary, like a byte array.
void ExpectData(const Registry& r, const QString& name, const Data& data) {
  SCOPED_TRACE(name.toStdString());
  if (auto s = std::get_if<QString>(&data)) {
    EXPECT_EQ(r.GetDataType(name), ValueType::String);
    EXPECT_EQ(r.ReadString(name), *s);
  } else if (auto i = std::get_if<qint32>(&data)) {
    EXPECT_EQ(r.GetDataType(name), ValueType::Integer);
    EXPECT_EQ(r.ReadInteger(name), *i);
  } else if (auto b = std::get_if<QByteArray>(&data)) {
    EXPECT_EQ(r.GetDataType(name), ValueType::Binary);
    EXPECT_EQ(r.ReadBinary(name), *b);
  } else {
    EXPECT_EQ(r.GetDataType(name), ValueType::Binary);
    // Bit for bit, so that -0.0 and denormals count.
    EXPECT_EQ(std::bit_cast<quint64>(r.ReadFloat(name)), std::bit_cast<quint64>(std::get<double>(data)));
  }
}

// ---- Values and keys across sessions ----

TEST(RegistryRoundTrip, EveryValueKindSurvivesANewSession) {
  const QString folder = FreshFolder();
  QByteArray allBytes;
  // 256 bytes take well over 80 characters as comma-separated hex, so this value also forces the
  // writer to wrap lines.
  for (int i = 0; i < 256; ++i) allBytes.append(char(i));
  // The names differ even when case is ignored. The store treats names that differ only in case as
  // one value, so a near duplicate here would shorten the list that is compared with GetValueNames
  // further down.
  const std::vector<std::pair<QString, Data>> cases = {
      {"LastSearchPath", QString("/root/Music")},
      {"Empty", QString()},
      {"Quotes", QString(R"(say "hi" \ C:\Music\ \\server\n)")},
      {"Lines", QString("one\ntwo\r\nthree\tfour")},
      {"Unicode", QString::fromUtf8("Grüße ♫ 日本語 😀")},
      {"Brackets", QString("; not a comment\n[nor a header]")},
      {"", QString("the default value")},
      {"Name \"with\" \\odd\\ chars\n", QString("x")},
      {"GridTextColor", qint32(0x00a65300)},
      {"Zero", qint32(0)},
      {"MinusOne", qint32(-1)},
      {"Min", qint32(INT_MIN)},
      {"Max", qint32(INT_MAX)},
      {"LastUpdateCheck", QByteArray(8, '\0')},
      {"NoBytes", QByteArray()},
      {"AllBytes", allBytes},
      {"Pi", 3.141592653589793},
      {"NegativeZero", -0.0},
      {"Huge", -1e308},
      {"Denormal", 5e-324},
  };
  QStringList names;
  for (const auto& [name, data] : cases) names.append(name);
  {
    // Neither Flush nor CloseKey is called in this block; the destructor has to save the pending
    // values before the file is read below.
    Registry r(folder, "Root");
    ASSERT_TRUE(r.OpenKey("Application", true));
    for (const auto& [name, data] : cases) WriteData(r, name, data);
    // Pending changes are visible before they are written.
    for (const auto& [name, data] : cases) ExpectData(r, name, data);
  }

  const QByteArray file = ReadBytes(Registry::StoreFileName(folder));
  EXPECT_TRUE(file.startsWith("; KivoV2 settings\n[Application]\n")) << file.left(80).toStdString();
  // The raw lines pin the format independently of the reader. Integers are eight lower-case hex
  // digits of the two's complement, so -1 becomes ffffffff, and the value with the empty name is
  // written as @.
  for (const char* line : {"\n\"LastSearchPath\"=\"/root/Music\"\n",
                           "\n\"GridTextColor\"=dword:00a65300\n",
                           "\n\"MinusOne\"=dword:ffffffff\n",
                           "\n\"LastUpdateCheck\"=hex:00,00,00,00,00,00,00,00\n",
                           "\n\"NoBytes\"=hex:\n",
                           "\n@=\"the default value\"\n",
                           "\n\"Lines\"=\"one\\ntwo\\r\\nthree\\tfour\"\n"})
    EXPECT_TRUE(file.contains(line)) << line;
  // Long binary data is wrapped like a .reg export.
  for (const QByteArray& line : file.split('\n')) EXPECT_LE(line.size(), 80) << line.toStdString();

  {
    Registry r(folder, "Root", Registry::Access::ReadOnly);
    ASSERT_TRUE(r.OpenKey("Application", false));
    EXPECT_EQ(r.GetValueNames(), names);
    for (const auto& [name, data] : cases) ExpectData(r, name, data);
  }
  // Reading and writing back changes nothing: the format is stable.
  {
    Registry r(folder, "Root");
    ASSERT_TRUE(r.OpenKey("Application", false));
    // Zero already holds 0, so even if this write leads to a save, the file must come out byte for
    // byte the same.
    r.WriteInteger("Zero", 0);
    r.CloseKey();
  }
  EXPECT_EQ(ReadBytes(Registry::StoreFileName(folder)), file);
}

TEST(RegistryKeys, TreeOrderCaseAndEmptyKeysSurvive) {
  const QString folder = FreshFolder();
  {
    Registry r(folder, "Software\\Zentar-Software\\Kivo V2");
    EXPECT_FALSE(r.HasCurrentKey());
    EXPECT_EQ(r.RootName(), "Software\\Zentar-Software\\Kivo V2");
    ASSERT_TRUE(r.CreateKey("Zeta"));
    ASSERT_TRUE(r.CreateKey("alpha\\Empty\\Deeper"));
    // A leading backslash makes the path absolute; without one it is resolved from the current
    // key, or from the root while no key is open.
    ASSERT_TRUE(r.OpenKey("\\Mid", true));
    r.WriteString("z", "1");
    r.WriteString("a", "2");
    r.WriteString("M", "3");
    r.WriteString("Z", "4");  // the same value as "z"
    r.WriteString("gone", "5");
    EXPECT_TRUE(r.DeleteValue("GONE"));
    EXPECT_FALSE(r.DeleteValue("gone"));
    ASSERT_TRUE(r.OpenKey("Child", true));  // relative to Mid
    EXPECT_EQ(r.CurrentPath(), "Mid\\Child");
    // Lookup ignores case, but CurrentPath reports the spelling the key was created with.
    ASSERT_TRUE(r.OpenKey("\\ALPHA\\empty", false));
    EXPECT_EQ(r.CurrentPath(), "alpha\\Empty");
    // The root counts as an open key with an empty path, so an empty CurrentPath does not mean
    // that no key is open. HasCurrentKey tells the two apart.
    ASSERT_TRUE(r.OpenKey("\\", false));
    EXPECT_TRUE(r.HasCurrentKey());
    EXPECT_EQ(r.CurrentPath(), "");
    ASSERT_TRUE(r.CreateKey(QString::fromUtf8("Ärger")));
    EXPECT_TRUE(r.KeyExists(QString::fromUtf8("äRGER")));
    r.CloseKey();
    EXPECT_FALSE(r.HasCurrentKey());
  }
  // Keys appear in creation order, each directly followed by its subtree, and empty keys keep
  // their header. The "z" line carries "4" because the write to "Z" replaced the value in its old
  // place.
  EXPECT_EQ(kvtest::ReadTextFile(Registry::StoreFileName(folder)),
            QString::fromUtf8("; KivoV2 settings\n"
                              "[Zeta]\n"
                              "\n[alpha]\n"
                              "\n[alpha\\Empty]\n"
                              "\n[alpha\\Empty\\Deeper]\n"
                              "\n[Mid]\n\"z\"=\"4\"\n\"a\"=\"2\"\n\"M\"=\"3\"\n"
                              "\n[Mid\\Child]\n"
                              "\n[Ärger]\n"));

  Registry r(folder, "Root");
  // No key is open in this new session, so the list shows the children of the root.
  EXPECT_EQ(r.GetKeyNames(), QStringList({"Zeta", "alpha", "Mid", QString::fromUtf8("Ärger")}));
  EXPECT_TRUE(r.KeyExists("ALPHA\\EMPTY\\deeper"));
  EXPECT_TRUE(r.KeyExists(QString::fromUtf8("\\äRGER")));
  ASSERT_TRUE(r.OpenKey("mid", false));
  EXPECT_EQ(r.CurrentPath(), "Mid");
  EXPECT_EQ(r.GetValueNames(), QStringList({"z", "a", "M"}));
  EXPECT_EQ(r.ReadString("Z"), "4");
  EXPECT_TRUE(r.ValueExists("m"));
  EXPECT_EQ(r.GetKeyNames(), QStringList({"Child"}));
  // A value written again keeps its place and its first spelling.
  r.WriteInteger("A", 9);
  EXPECT_EQ(r.GetValueNames(), QStringList({"z", "a", "M"}));
  EXPECT_EQ(r.ReadInteger("a"), 9);
}

TEST(RegistryKeys, DeleteAndMoveCarryWholeSubtrees) {
  // Both modes share one body. They differ only in whether Src is still there afterwards, and the
  // copy run additionally checks that the source kept its own values.
  for (const bool deleteOld : {true, false}) {
    SCOPED_TRACE(deleteOld ? "move" : "copy");
    const QString folder = FreshFolder(deleteOld ? "_move" : "_copy");
    {
      Registry r(folder, "Root");
      ASSERT_TRUE(r.OpenKey("Src", true));
      r.WriteInteger("v", 1);
      ASSERT_TRUE(r.OpenKey("Sub", true));
      r.WriteString("w", "x");
      ASSERT_TRUE(r.CreateKey("Leaf"));
      ASSERT_TRUE(r.CreateKey("\\Other"));
      // With the current key closed, the relative paths below start at the root and not inside
      // Src\Sub.
      r.CloseKey();

      // Four refusals: a missing source, a target that exists under another case, a target inside
      // the source's own subtree, and the root as source. The KeyExists checks after them make
      // sure that a refused call leaves no partly created target behind.
      EXPECT_FALSE(r.MoveKey("Missing", "Anywhere", deleteOld));
      EXPECT_FALSE(r.MoveKey("Src", "OTHER", deleteOld));  // target exists
      EXPECT_FALSE(r.MoveKey("Src", "src\\Below", deleteOld));
      EXPECT_FALSE(r.MoveKey("\\", "Root2", deleteOld));
      EXPECT_FALSE(r.KeyExists("Anywhere"));
      EXPECT_FALSE(r.KeyExists("Src\\Below"));

      // Dst does not exist yet, so the move also has to create the missing parent of its target.
      ASSERT_TRUE(r.MoveKey("Src", "Dst\\Inner", deleteOld));
      // The copy is taken whole: changing it does not touch the source.
      ASSERT_TRUE(r.OpenKey("\\Dst\\Inner\\Sub", false));
      r.WriteString("w", "changed");
    }
    Registry r(folder, "Root");
    EXPECT_EQ(r.KeyExists("Src"), !deleteOld);
    ASSERT_TRUE(r.OpenKey("Dst\\Inner", false));
    EXPECT_EQ(r.ReadInteger("v"), 1);
    EXPECT_EQ(r.GetKeyNames(), QStringList({"Sub"}));
    EXPECT_TRUE(r.KeyExists("Sub\\Leaf"));
    ASSERT_TRUE(r.OpenKey("Sub", false));
    EXPECT_EQ(r.ReadString("w"), "changed");
    if (!deleteOld) {
      ASSERT_TRUE(r.OpenKey("\\Src\\Sub", false));
      EXPECT_EQ(r.ReadString("w"), "x");
    }
    // DeleteKey("dst") is relative, so the session must leave Dst\Inner\Sub first.
    r.CloseKey();

    EXPECT_TRUE(r.DeleteKey("dst"));
    EXPECT_FALSE(r.KeyExists("Dst\\Inner\\Sub\\Leaf"));
    EXPECT_FALSE(r.KeyExists("Dst"));
    EXPECT_FALSE(r.DeleteKey("Dst"));
    EXPECT_FALSE(r.DeleteKey("\\"));
    EXPECT_FALSE(r.DeleteKey(""));
    // r is still alive when the next session reads the file, so the deletion has to be saved
    // explicitly.
    r.Flush();
    Registry again(folder, "Root");
    EXPECT_FALSE(again.KeyExists("Dst"));
    EXPECT_TRUE(again.KeyExists("Other"));
  }
}

TEST(RegistryKeys, InvalidNamesAreRefused) {
  const QString folder = FreshFolder();
  Registry r(folder, "Root");
  ASSERT_TRUE(r.OpenKey("Start", true));
  // 255 characters is the longest accepted name; the list below holds one of 256, on its own and
  // in the middle of a path.
  const QString longest(255, QLatin1Char('k'));
  ASSERT_TRUE(r.CreateKey(longest));
  ASSERT_TRUE(r.KeyExists(longest));

  // The list covers empty path parts, names that are too long, and control characters, including
  // 0x7f and the C1 range. In the last entry only the middle part is bad, which would expose a
  // call that creates "ok" before it notices.
  const QStringList bad = {
      "a\\\\b", "\\\\a", QString(256, QLatin1Char('k')), "line\nbreak", "tab\there",
      QString("nul") + QChar(0), QString("del") + QChar(0x7f), QString("c1") + QChar(0x85),
      "ok\\" + QString(256, QLatin1Char('x')) + "\\ok",
  };
  for (const QString& path : bad) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_FALSE(r.OpenKey(path, true));
    EXPECT_FALSE(r.CreateKey(path));
    EXPECT_FALSE(r.KeyExists(path));
    EXPECT_FALSE(r.DeleteKey(path));
    EXPECT_FALSE(r.MoveKey(longest, path, true));
    EXPECT_EQ(r.CurrentPath(), "Start");
  }
  // After all the refused calls Start still has just its one child, so nothing was created on the
  // way to a bad part and the refused moves did not take their source away.
  EXPECT_EQ(r.GetKeyNames(), QStringList({longest}));
}

// ---- Reading values of the wrong kind ----

TEST(RegistryValues, ReadsOfTheWrongKindThrow) {
  const QString folder = FreshFolder();
  Registry r(folder, "Root");
  // Writing needs an open key and throws without one, whereas DeleteValue just returns false.
  EXPECT_THROW(r.WriteString("NoKey", "x"), RegistryError);
  EXPECT_FALSE(r.DeleteValue("NoKey"));
  ASSERT_TRUE(r.OpenKey("K", true));
  r.WriteString("Str", "text");
  r.WriteInteger("Int", 7);
  r.WriteBinary("Bin4", QByteArray(4, 'x'));
  r.WriteBinary("Bin9", QByteArray(9, 'x'));
  r.WriteFloat("Flt", 2.5);

  // A missing value is an error only for ReadInteger; the other readers return an empty string,
  // empty bytes or 0.0. The Float rows with 4 and 9 bytes show that binary data of the wrong
  // length is refused, not cut or padded.
  struct Row {
    const char* reader;
    const char* name;
    bool throws;
  };
  const Row rows[] = {
      {"String", "Int", true},   {"String", "Bin4", true},   {"String", "Missing", false},
      {"Integer", "Str", true},  {"Integer", "Bin4", true},  {"Integer", "Flt", true},
      {"Integer", "Missing", true},
      {"Binary", "Str", true},   {"Binary", "Int", true},    {"Binary", "Missing", false},
      {"Float", "Str", true},    {"Float", "Int", true},     {"Float", "Bin4", true},
      {"Float", "Bin9", true},   {"Float", "Missing", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.reader) + " of " + row.name);
    const QString name = QString::fromLatin1(row.name);
    const std::string reader = row.reader;
    // EXPECT_EQ does not catch exceptions, so a throwing read inside it still reaches ErrorOf. For
    // rows that do not throw, the same expression checks the default value.
    const std::string error = ErrorOf([&] {
      if (reader == "String") EXPECT_EQ(r.ReadString(name), "");
      else if (reader == "Integer") r.ReadInteger(name);
      else if (reader == "Binary") EXPECT_EQ(r.ReadBinary(name), QByteArray());
      else EXPECT_EQ(r.ReadFloat(name), 0.0);
    });
    EXPECT_EQ(error, row.throws ? "Invalid data type for '" + std::string(row.name) + "'" : "<no error>");
  }
  EXPECT_EQ(r.ReadFloat("flt"), 2.5);
  // Writing replaces a value of another kind.
  r.WriteInteger("Str", 5);
  EXPECT_EQ(r.GetDataType("Str"), ValueType::Integer);
  EXPECT_EQ(ErrorOf([&] { r.ReadString("Str"); }), "Invalid data type for 'Str'");
  EXPECT_EQ(r.GetDataType("Missing"), ValueType::None);
}

// ---- Damaged files ----

TEST(RegistryFile, DamagedFileLoadsTheGoodParts) {
  const QString folder = FreshFolder();
  // 600 nested levels are more than the reader accepts, so the values under that header must be
  // dropped.
  QStringList deep;
  for (int i = 0; i < 600; ++i) deep.append("d");
  // Starts with a byte order mark and mixes CRLF with LF. RootValue stands before any header and
  // so belongs to the root. Values after a refused header are skipped until the next good one. The
  // continuation of "cut" runs into "[Broken", which must still end Good; otherwise lost1 would
  // turn up in Good's value list.
  QByteArray text =
      "\xEF\xBB\xBF; KivoV2 settings\r\n"
      "\"RootValue\"=\"at the top\"\r\n"
      "garbage line without meaning\n"
      "[Good]\n"
      "\"s\"=\"fine\"\n"
      "\"unterminated\"=\"no end\n"
      "\"unterminatedName=\"x\"\n"
      "\"badhex\"=hex:00,zz,01\n"
      "\"badhex2\"=hex:000\n"
      "\"badhex3\"=hex:00,,01\n"
      "\"baddword\"=dword:123456789\n"
      "\"baddword2\"=dword:xyz\n"
      "\"trailing\"=\"ok\" junk\n"
      "\"noequals\" \"x\"\n"
      "\"expand\"=hex(2):41,00\n"
      "\"deleted\"=-\n"
      "=\"no name\"\n"
      "\"n\"=dword:2A\n"
      "\"wrapped\"=hex:01,02,\\\n  03,\\\n  04\n"
      "\"cut\"=hex:01,02,\\\n"
      "[Broken\n"
      "\"lost1\"=\"skipped\"\n"
      "[Bad\\\\Name]\n"
      "\"lost2\"=\"skipped\"\n"
      "[" + deep.join('\\').toUtf8() + "]\n"
      "\"lost3\"=\"skipped\"\n"
      "[Good\\Sub]   \n"
      "  \"t\" = \"spaced\"  \n";
  // The string has no closing quote, so 3 MiB have to be skipped without losing what follows; the
  // next lines add 1 MiB of brackets and some raw bytes.
  text += "\"huge\"=\"" + QByteArray(3 << 20, 'x') + "\n";
  text += QByteArray(1 << 20, '[') + "\n";
  text += QByteArray("\x00\x01\xff\xfe\"\x00=\n", 8);
  // Reopening Good adds to the existing key. "S" replaces the text of "s" but keeps its first
  // place and spelling, and "bin" ends at the end of the file without a newline, which reads as
  // empty binary data.
  text += "[Good]\n\"late\"=\"after the noise\"\n\"S\"=\"second wins\"\n\"bin\"=hex:";
  WriteBytes(Registry::StoreFileName(folder), text);

  // Run once on the damaged file and once on the rewritten one; added names the values that were
  // appended in between. It closes the key at the end, so the caller's next relative path starts
  // at the root.
  auto expectGoodParts = [](Registry& r, const QStringList& added) {
    // No key is open yet: reads then go to the root key, although a write in that state throws.
    EXPECT_EQ(r.ReadString("RootValue"), "at the top");
    EXPECT_EQ(r.GetKeyNames(), QStringList({"Good"}));
    ASSERT_TRUE(r.OpenKey("\\Good", false));
    EXPECT_EQ(r.GetValueNames(), QStringList({"s", "n", "wrapped", "late", "bin"}) + added);
    EXPECT_EQ(r.ReadString("s"), "second wins");
    // The short upper-case form dword:2A is accepted: 2 * 16 + 10 = 42.
    EXPECT_EQ(r.ReadInteger("n"), 42);
    EXPECT_EQ(r.ReadBinary("wrapped"), QByteArray("\x01\x02\x03\x04"));
    EXPECT_EQ(r.ReadBinary("bin"), QByteArray());
    EXPECT_EQ(r.GetKeyNames(), QStringList({"Sub"}));
    ASSERT_TRUE(r.OpenKey("Sub", false));
    EXPECT_EQ(r.GetValueNames(), QStringList({"t"}));
    EXPECT_EQ(r.ReadString("t"), "spaced");
    r.CloseKey();
  };
  {
    Registry r(folder, "Root");
    expectGoodParts(r, {});
    ASSERT_TRUE(r.OpenKey("Good", false));
    r.WriteInteger("added", 1);
  }
  // Writing keeps the good parts and drops the damage.
  const QByteArray rewritten = ReadBytes(Registry::StoreFileName(folder));
  // The input was over 4 MiB, so a file of less than 1000 bytes shows that the noise was not
  // carried along.
  EXPECT_LT(rewritten.size(), 1000);
  EXPECT_FALSE(rewritten.contains("lost"));
  Registry r(folder, "Root", Registry::Access::ReadOnly);
  expectGoodParts(r, {"added"});
  ASSERT_TRUE(r.OpenKey("Good", false));
  EXPECT_EQ(r.ReadInteger("added"), 1);
}

// A store cut by the read limits is never written back: the file stays as it
// is and the save fails with a clear error.
TEST(RegistryFile, AStoreLargerThanItsReadLimitsIsNeverSaved) {
  // Both inputs put a Tail key behind the part that exceeds a limit. A session that saved its cut
  // view would lose that key for good, which is what the refusal to save prevents.
  QByteArray manyValues = "[Many]\n";
  for (int i = 0; i < 100005; ++i) manyValues += "\"v" + QByteArray::number(i) + "\"=dword:1\n";
  const struct {
    const char* what;
    QByteArray text;
  } rows[] = {
      {"more bytes than are read",
       "[Big]\n\"huge\"=\"" + QByteArray(9 << 20, 'x') + "\"\n[Tail]\n\"t\"=\"tail\"\n"},
      {"more keys and values than are read", manyValues + "[Tail]\n\"t\"=\"tail\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The pointer difference is the row's index, 0 or 1, and sets the folders of the two rows
    // apart.
    const QString folder = FreshFolder(QString::number(&row - rows));
    const QString file = Registry::StoreFileName(folder);
    WriteBytes(file, row.text);
    {
      // The change stays pending after the failed Flush, so the destructor fails as well. That
      // failure must not leave the destructor as an exception, which by default would end the
      // whole test program.
      Registry r(folder, "Root");
      ASSERT_TRUE(r.OpenKey("Added", true));
      r.WriteString("v", "new");
      const std::string error = ErrorOf([&] { r.Flush(); });
      EXPECT_NE(error.find(file.toStdString()), std::string::npos) << error;
      EXPECT_NE(error.find("not saved"), std::string::npos) << error;
      EXPECT_EQ(r.ReadString("v"), "new") << "the change stays pending";
    }  // the session's end tries again, and fails again
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of data on a mismatch.
    EXPECT_TRUE(ReadBytes(file) == row.text) << "the store was rewritten";
  }
}

// Bytes that are not UTF-8 in names and texts come back byte for byte, and a
// key with such a name can be opened by the name it is listed under.
TEST(RegistryFile, NamesAndTextsKeepTheirBytes) {
  const QString folder = FreshFolder();
  const QString file = Registry::StoreFileName(folder);
  // Latin-1, an overlong slash, an encoded surrogate, a cut sequence, and a
  // four-byte character whose second half is near the kept bytes.
  const QByteArray oddKey = "Caf\xe9 \xc0\xaf \xed\xa0\x80 \xe2\x82 \xf0\x90\x82\x80\xff";
  // Written just as the store itself would lay it out, so that a later save can be compared byte
  // for byte. The last literal is split because the "e" would otherwise be read as part of the hex
  // escape before it.
  const QByteArray text = "; KivoV2 settings\n"
                          "[" + oddKey + "]\n"
                          "\"Na\xefve\"=\"\xfe\xff v\xe4lue\"\n"
                          "\n[Plain]\n"
                          "\"ok\"=\"Gr\xc3\xbc\xc3\x9f" "e\"\n";
  WriteBytes(file, text);
  QString listed;
  {
    Registry r(folder, "Root");
    const QStringList keys = r.GetKeyNames();
    ASSERT_EQ(keys.size(), 2);
    listed = keys[0];
    EXPECT_TRUE(listed.startsWith("Caf")) << listed.toStdString();
    ASSERT_TRUE(r.OpenKey("\\" + listed, false));
    ASSERT_EQ(r.GetValueNames().size(), 1);
    EXPECT_FALSE(r.ReadString(r.GetValueNames()[0]).isEmpty());
    ASSERT_TRUE(r.OpenKey("\\Plain", false));
    EXPECT_EQ(r.ReadString("ok"), QString::fromUtf8("Grüße"));
    // Plain is the last key in the file, so the new line lands at the very end and the rest of the
    // file must stay an unchanged prefix.
    r.WriteString("added", "1");
  }
  const QByteArray rewritten = ReadBytes(file);
  EXPECT_TRUE(rewritten.startsWith(text)) << rewritten.toStdString();
  EXPECT_TRUE(rewritten == text + "\"added\"=\"1\"\n") << rewritten.toStdString();

  // Written under the listed name, the key is the same key.
  {
    Registry r(folder, "Root");
    ASSERT_TRUE(r.OpenKey("\\" + listed, false));
    r.WriteInteger("n", 7);
  }
  Registry r(folder, "Root", Registry::Access::ReadOnly);
  // A third key here would mean that the listed name had not led back to the original bytes.
  EXPECT_EQ(r.GetKeyNames().size(), 2);
  EXPECT_TRUE(ReadBytes(file).contains("[" + oddKey + "]\n\"Na\xefve\"=\"\xfe\xff v\xe4lue\"\n\"n\"=dword:00000007\n"));
}

// ---- Sessions ----

TEST(RegistrySession, ReadOnlySessionNeverWrites) {
  const QString folder = FreshFolder();
  {
    Registry w(folder, "Root");
    ASSERT_TRUE(w.OpenKey("A", true));
    w.WriteString("v", "1");
  }
  const QByteArray before = ReadBytes(Registry::StoreFileName(folder));
  const QString missingFolder = folder + "/not-there";
  // The same calls run against an existing store and a folder that does not exist. In the second
  // case no key can be opened, so the later expectations depend on where.
  for (const QString& where : {folder, missingFolder}) {
    SCOPED_TRACE(where.toStdString());
    {
      Registry r(where, "Root", Registry::Access::ReadOnly);
      EXPECT_FALSE(r.OpenKey("B", true));
      EXPECT_FALSE(r.CreateKey("B\\C"));
      EXPECT_FALSE(r.KeyExists("B"));
      EXPECT_FALSE(r.DeleteKey("A"));
      EXPECT_FALSE(r.MoveKey("A", "B", true));
      EXPECT_EQ(r.OpenKey("A", true), where == folder);  // opening an existing key is fine
      EXPECT_FALSE(r.DeleteValue("v"));
      // In the missing folder no key is open either, yet the error still has to be the one about
      // read-only access.
      EXPECT_NE(ErrorOf([&] { r.WriteString("v", "2"); }).find("read-only"), std::string::npos);
      EXPECT_NE(ErrorOf([&] { r.WriteFloat("f", 1.0); }).find("read-only"), std::string::npos);
      EXPECT_EQ(r.ReadString("v"), where == folder ? "1" : "");
      r.Flush();
      r.CloseKey();
    }
    EXPECT_EQ(ReadBytes(Registry::StoreFileName(folder)), before);
  }
  EXPECT_FALSE(QFileInfo::exists(missingFolder));
}

TEST(RegistrySession, FlushMergesWithOtherSessionsAndRefreshKeepsPending) {
  const QString folder = FreshFolder();
  Registry a(folder, "Root");
  Registry b(folder, "Root");
  ASSERT_TRUE(a.OpenKey("K", true));
  ASSERT_TRUE(b.OpenKey("K", true));
  a.WriteString("FromA", "a1");
  a.WriteString("Shared", "a");
  b.WriteString("FromB", "b1");
  b.WriteString("Shared", "b");
  b.Flush();
  // a has not looked at the disk since: it sees its own view.
  EXPECT_FALSE(a.ValueExists("FromB"));
  EXPECT_EQ(a.ReadString("Shared"), "a");
  a.Flush();  // replays onto what b wrote; the later writer wins per value
  EXPECT_EQ(a.ReadString("FromB"), "b1");
  EXPECT_EQ(a.ReadString("Shared"), "a");

  b.WriteString("Pending", "p");
  b.Refresh();  // sees a's flush, keeps its own pending change on top
  EXPECT_EQ(b.ReadString("Shared"), "a");
  EXPECT_EQ(b.ReadString("FromA"), "a1");
  EXPECT_EQ(b.ReadString("Pending"), "p");
  // This deletion is not saved yet, and the flush by a below leaves FromA on disk. The Refresh
  // after it must therefore apply the deletion again for FromA to stay hidden from b.
  ASSERT_TRUE(b.DeleteValue("froma"));

  // A change of the same size is noticed as well.
  a.WriteString("Shared", "z");
  // "a" becomes "z", so the file keeps its length, and file size alone could not tell b that
  // something changed.
  a.Flush();
  b.Refresh();
  EXPECT_EQ(b.ReadString("Shared"), "z");
  EXPECT_EQ(b.ReadString("Pending"), "p");
  EXPECT_FALSE(b.ValueExists("FromA"));
  // b stays alive to the end of the test, so closing the key is what saves Pending and the
  // deletion for c to see.
  b.CloseKey();

  Registry c(folder, "Root", Registry::Access::ReadOnly);
  ASSERT_TRUE(c.OpenKey("K", false));
  // The order follows the saves: b wrote FromB and Shared, a's replay added FromA behind them, and
  // b finally removed FromA and appended Pending.
  EXPECT_EQ(c.GetValueNames(), QStringList({"FromB", "Shared", "Pending"}));
  EXPECT_EQ(c.ReadString("Shared"), "z");
  // Only the store and its lock file may remain; a temporary file left by a save would show up
  // here.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            QStringList({"registry.reg", "registry.reg.lock"}));
}

TEST(RegistrySession, FailedFlushKeepsTheChanges) {
  struct Row {
    const char* what;
    QString folder;
    std::function<void()> block;
    std::function<void()> unblock;
  };
  const QString base = FreshFolder();
  const QString blocker = base + "/blocker";
  const QString storeAsFolder = Registry::StoreFileName(base + "/second");
  // Two ways to make a save fail: a plain file where a parent folder is needed, and a folder where
  // the store file belongs. Each row can undo its own obstacle, so the same session can try again.
  const Row rows[] = {
      {"folder below a file", blocker + "/store", [&] { WriteBytes(blocker, "file"); },
       [&] { QFile::remove(blocker); }},
      {"store file is a folder", base + "/second", [&] { QDir().mkpath(storeAsFolder); },
       [&] { QDir().rmdir(storeAsFolder); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.block();
    {
      Registry r(row.folder, "Root");
      ASSERT_TRUE(r.OpenKey("K", true));
      r.WriteString("v", "kept");
      const std::string error = ErrorOf([&] { r.Flush(); });
      EXPECT_NE(error.find(row.folder.toStdString()), std::string::npos) << error;
      EXPECT_EQ(r.ReadString("v"), "kept");
      row.unblock();
      // The value is not written again before this call, so the save succeeds only if the failed
      // Flush kept the change pending.
      r.Flush();
    }
    Registry check(row.folder, "Root");
    ASSERT_TRUE(check.OpenKey("K", false));
    EXPECT_EQ(check.ReadString("v"), "kept");
  }
}

// ---- Several writers at once ----

// The pattern reg_hammer writes: one session per step.
void WriteSteps(const QString& folder, const QString& key, int count) {
  for (int i = 1; i <= count; ++i) {
    // A new session per step has to load the current file, so each step builds on what other
    // writers saved before it. A and B enclose the other writes and hold the same text, and V1 to
    // Vn pile up, so after step 3 the key holds Step 3 and V1 to V3.
    Registry reg(folder, "Root");
    if (!reg.OpenKey("\\Hammer\\" + key, true)) throw RegistryError("cannot open key");
    const QString text = key + ':' + QString::number(i);
    reg.WriteString("A", text);
    reg.WriteInteger("Step", i);
    reg.WriteInteger("V" + QString::number(i), i);
    reg.WriteString("B", text);
    reg.CloseKey();
  }
}

// Runs the writer as a separate process, so that locking is tested across processes and not only
// between threads. The destructor kills a child that is still running, so a failed assertion does
// not leave one writing to the folder.
class HammerProcess {
 public:
  HammerProcess(const QString& folder, const QString& key, int count) {
    proc_.setProgram(QStringLiteral(KIVO_BINARY_DIR "/tests/reg_hammer"));
    proc_.setArguments({folder, "write", key, QString::number(count)});
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start();
  }
  ~HammerProcess() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();  // SIGKILL to this child's pid
      proc_.waitForFinished(10000);
    }
  }
  bool Started() { return proc_.waitForStarted(10000); }
  bool Running() {
    // No event loop runs in these tests, so QProcess notices the child's exit only inside a wait
    // call; a zero timeout makes this a poll.
    proc_.waitForFinished(0);
    return proc_.state() != QProcess::NotRunning;
  }
  // Only a guard against hanging, never a measure of speed.
  bool Succeeded() {
    // The return value is ignored because it is also false when the process had already finished;
    // the state and the exit code decide.
    proc_.waitForFinished(110000);
    return proc_.state() == QProcess::NotRunning && proc_.exitStatus() == QProcess::NormalExit &&
           proc_.exitCode() == 0;
  }

 private:
  QProcess proc_;
};

// The last step found in a store file, checked on the raw text without the
// parser: A and B agree with Step and there are exactly Step values V*.
int CheckRawSnapshot(const QByteArray& raw, const QString& key) {
  // A reader may look before the first save, so empty data counts as step 0 and is no error.
  if (raw.isEmpty()) return 0;
  EXPECT_TRUE(raw.startsWith("; KivoV2 settings\n"));
  EXPECT_TRUE(raw.endsWith('\n'));
  const QString text = QString::fromUtf8(raw);
  const auto step = QRegularExpression("\n\"Step\"=dword:([0-9a-f]{8})\n").match(text);
  EXPECT_TRUE(step.hasMatch());
  // The stored number is hexadecimal: 0000012c gives 300.
  const int n = step.captured(1).toInt(nullptr, 16);
  const QString pair = key + ':' + QString::number(n);
  EXPECT_TRUE(text.contains("\n\"A\"=\"" + pair + "\"\n")) << n;
  EXPECT_TRUE(text.contains("\n\"B\"=\"" + pair + "\"\n")) << n;
  // Counts over the whole file, so this check is valid only while a single writer key uses the
  // store.
  EXPECT_EQ(text.count(QRegularExpression("\n\"V\\d+\"=")), n);
  return n;
}

TEST(RegistryConcurrency, ReaderAlwaysSeesAWholeConsistentStore) {
  const QString folder = FreshFolder();
  const int kSteps = 300;
  HammerProcess hammer(folder, "K", kSteps);
  ASSERT_TRUE(hammer.Started());
  Registry reader(folder, "Root", Registry::Access::ReadOnly);
  int lastStep = 0;
  auto check = [&] {
    // The raw file is read before the Refresh, so the session may see a later step than the raw
    // text but not an earlier one. Swapping the two would break the comparison of step with
    // rawStep.
    const int rawStep = CheckRawSnapshot(ReadBytes(Registry::StoreFileName(folder)), "K");
    EXPECT_GE(rawStep, lastStep);
    reader.Refresh();
    // Before the writer's first save the key does not exist, and there is nothing to compare yet.
    if (!reader.OpenKey("\\Hammer\\K", false)) return;
    const int step = reader.ReadInteger("Step");
    EXPECT_GE(step, rawStep);
    const QString pair = "K:" + QString::number(step);
    EXPECT_EQ(reader.ReadString("A"), pair);
    EXPECT_EQ(reader.ReadString("B"), pair);
    EXPECT_EQ(reader.GetValueNames().filter(QRegularExpression("^V\\d+$")).size(), step);
    lastStep = step;
  };
  while (hammer.Running() && !::testing::Test::HasFailure()) check();
  ASSERT_TRUE(hammer.Succeeded());
  // The child has exited, so this last look must find the final step. It also makes the test fail
  // if the earlier checks had all returned before comparing anything.
  check();
  EXPECT_EQ(lastStep, kSteps);
}

TEST(RegistryConcurrency, WritersInProcessesAndThreadsLoseNothing) {
  const QString folder = FreshFolder();
  const int kSteps = 120;
  HammerProcess one(folder, "One", kSteps);
  HammerProcess two(folder, "Two", kSteps);
  ASSERT_TRUE(one.Started());
  ASSERT_TRUE(two.Started());
  // One slot per thread, so the threads can store their errors without a lock. An exception that
  // left a thread's function would end the program.
  std::vector<std::string> threadErrors(2);
  {
    // Leaving this block joins the threads, so threadErrors is complete before it is compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        try {
          WriteSteps(folder, "Thread" + QString::number(t), kSteps);
        } catch (const std::exception& e) {
          threadErrors[std::size_t(t)] = e.what();
        }
      });
  }
  EXPECT_EQ(threadErrors, std::vector<std::string>(2));
  ASSERT_TRUE(one.Succeeded());
  ASSERT_TRUE(two.Succeeded());

  Registry r(folder, "Root", Registry::Access::ReadOnly);
  ASSERT_TRUE(r.OpenKey("\\Hammer", false));
  QStringList keys = r.GetKeyNames();
  // Key order depends on which writer saved first, so the names are sorted before comparing.
  keys.sort();
  EXPECT_EQ(keys, QStringList({"One", "Thread0", "Thread1", "Two"}));
  for (const QString& key : keys) {
    SCOPED_TRACE(key.toStdString());
    ASSERT_TRUE(r.OpenKey("\\Hammer\\" + key, false));
    EXPECT_EQ(r.ReadInteger("Step"), kSteps);
    EXPECT_EQ(r.ReadString("A"), key + ':' + QString::number(kSteps));
    EXPECT_EQ(r.ReadString("B"), r.ReadString("A"));
    // Step, A and B show only the last save and would look right even if an earlier one had been
    // overwritten; the V values reveal such a gap. Existence is tested first because ReadInteger
    // throws for a missing value, and the count gives one failure per key instead of up to 120.
    int lost = 0;
    for (int i = 1; i <= kSteps; ++i)
      if (!r.ValueExists("V" + QString::number(i)) || r.ReadInteger("V" + QString::number(i)) != i) ++lost;
    EXPECT_EQ(lost, 0);
  }
}

}  // namespace
