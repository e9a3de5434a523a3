/*
 * Checks the code that rewrites song titles word by word, from the single rules up to the stored
 * lists. Four lists go in (lower-case words, upper-case words, replacements, masks),
 * TkvWordRules::Make turns them into sorted, split tables, and ApplyWordRules runs a text through
 * those tables. The table-driven tests build their own rules, while the file, settings and
 * concurrency tests work on the current lists that SetWordLists and LoadWordLists replace. Those
 * lists, the tag settings and KIVO_HOME belong to the whole process, so tests that depend on them
 * set them up first. The last test swaps lists under running readers to check that a result never
 * mixes two sets.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "core/Helpers_kv.h"
#include "support/TestEnv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"

namespace {

// The four lists are positional: lower, upper, replacements, masks. This must match the field
// order of TkvWordLists, or a test would feed its words to the wrong rule. Omitted lists are
// empty.
TkvWordLists Lists(QStringList lower, QStringList upper = {}, QStringList replacements = {},
                   QStringList masks = {}) {
  return {std::move(lower), std::move(upper), std::move(replacements), std::move(masks)};
}

// Builds rules just for this call and passes them in explicitly, so the lists set by SetWordLists
// play no part. The temporary that Make returns lives until the end of the full expression, which
// covers the whole call.
QString Apply(const QString& text, const TkvWordLists& lists, bool useMasks = true) {
  return ApplyWordRules(text, *TkvWordRules::Make(lists), useMasks);
}

// ---------------------------------------------------------------- the engine

struct EngineCase {
  // Shown in the failure message only; the registered test name comes from the case index.
  const char* name;
  QString text;
  TkvWordLists lists;
  bool useMasks;
  QString expected;
};

class WordRuleEngine : public ::testing::TestWithParam<EngineCase> {};

TEST_P(WordRuleEngine, RewritesText) {
  const EngineCase& c = GetParam();
  EXPECT_EQ(Apply(c.text, c.lists, c.useMasks), c.expected) << c.name;
}

// Shared inputs. Replacement and mask entries are "find;replace" pairs: "feat;feat." turns "feat"
// into "feat.", and "^'*;A'Aa*" finds "o'brien" and rewrites it as "O'Brien".
const QStringList kOfThe = {QStringLiteral("of"), QStringLiteral("the")};
const QStringList kThe = {QStringLiteral("the")};
const QStringList kBbc = {QStringLiteral("bbc")};
const QStringList kFeat = {QStringLiteral("feat;feat.")};
const QStringList kObrien = {QStringLiteral("^'*;A'Aa*")};

// The cases pin the order in which a word is tried: replacements, lower-case list, upper-case
// list, masks, then plain capitalisation. One outer bracket and one trailing comma come off before
// the lookup and go back afterwards: "bbc)," is looked up as "bbc" and becomes "BBC),". In
// "((live))" one bracket still remains, so the word starts with "(" and stays small. The first
// word, and the word after "&", "-" or an opening bracket, gets a capital even if it is on the
// lower-case list. Case changes touch a-z only, hence "ÉCOLE" gives "École" and a listed "élan"
// gives "éLAN".
INSTANTIATE_TEST_SUITE_P(
    Cases, WordRuleEngine,
    ::testing::Values(
        EngineCase{"upper case text, empty lists", "THE BEATLES", {}, true, "The Beatles"},
        EngineCase{"lower-case words, first word capitalised", "the house of the rising sun",
                   Lists(kOfThe), true, "The House of the Rising Sun"},
        EngineCase{"brackets, upper-case word", "(live at the bbc)", Lists({}, kBbc), true,
                   "(Live At The BBC)"},
        EngineCase{"word after an opening bracket counts as first", "rock (the remix) [the end]",
                   Lists(kThe), true, "Rock (The Remix) [The End]"},
        EngineCase{"word after & counts as first", "simon & the band", Lists(kThe), true,
                   "Simon & The Band"},
        EngineCase{"word after - counts as first", "simon - the band", Lists(kThe), true,
                   "Simon - The Band"},
        EngineCase{"only the next word counts as first", "simon & the the band", Lists(kThe),
                   true, "Simon & The the Band"},
        EngineCase{"replacement keeps a trailing comma", "song feat, artist", Lists({}, {}, kFeat),
                   true, "Song feat., Artist"},
        EngineCase{"replacement at the start is capitalised", "feat artist", Lists({}, {}, kFeat),
                   true, "Feat. Artist"},
        EngineCase{"replacement after an opening bracket", "song (feat artist)",
                   Lists({}, {}, kFeat), true, "Song (Feat. Artist)"},
        EngineCase{"closing bracket and comma on one word", "(live at the bbc), vol 2",
                   Lists(kThe, kBbc), true, "(Live At the BBC), Vol 2"},
        EngineCase{"square bracket and comma", "[bbc], [demo],", Lists({}, kBbc), true,
                   "[BBC], [Demo],"},
        EngineCase{"replacement inside brackets with a comma", "song (feat),",
                   Lists({}, {}, kFeat), true, "Song (Feat.),"},
        EngineCase{"only the outer characters are taken off", "((live)) live,,", {}, true,
                   "((live)) Live,,"},
        EngineCase{"lone brackets and commas stay", "( live ) , -", Lists(kThe), true,
                   "( Live ) , -"},
        EngineCase{"artists placeholder", "[ All artists ]", Lists(kThe, kBbc), true,
                   "[ All artists ]"},
        EngineCase{"albums placeholder", "[ All albums ]", Lists(kThe, kBbc), true,
                   "[ All albums ]"},
        EngineCase{"placeholder only when exact", "[ ALL ARTISTS ]", {}, true,
                   "[ All Artists ]"},
        EngineCase{"mask applied", "song for o'brien", Lists({}, {}, {}, kObrien), true,
                   "Song For O'Brien"},
        EngineCase{"masks off: capitalised", "song for o'brien", Lists({}, {}, {}, kObrien),
                   false, "Song For O'brien"},
        EngineCase{"mask result capitalised only when first", "song o'brien o'brien",
                   Lists({}, {}, {}, {QStringLiteral("^'*;a'Aa*")}), true,
                   "Song o'Brien o'Brien"},
        EngineCase{"mask result at the start capitalised", "o'brien",
                   Lists({}, {}, {}, {QStringLiteral("^'*;a'Aa*")}), true, "O'Brien"},
        EngineCase{"first matching mask wins", "o'brien",
                   Lists({}, {}, {}, {QStringLiteral("^'*;A'A*"), QStringLiteral("^'*;A'Aa*")}),
                   true, "O'BRIEN"},
        EngineCase{"blanks collapse and are trimmed", "   the    beatles  ", {}, true,
                   "The Beatles"},
        EngineCase{"empty text", "", Lists(kThe), true, ""},
        EngineCase{"blanks only", "    ", {}, true, ""},
        EngineCase{"only blanks cut words", "rock\tand roll", {}, true, "Rock\tand Roll"},
        EngineCase{"non-ASCII letters keep their case", "ÉCOLE über ÄRA", {}, true,
                   "École über Ära"},
        EngineCase{"upper case word at the start", "bbc sessions", Lists({}, kBbc), true,
                   "BBC Sessions"},
        EngineCase{"replacement before the lower-case list", "a vs b",
                   Lists({QStringLiteral("vs")}, {}, {QStringLiteral("vs;vs.")}), true,
                   "A vs. B"},
        EngineCase{"lower-case list before the upper-case list", "live at the bbc",
                   Lists(kBbc, kBbc), true, "Live At The bbc"},
        EngineCase{"upper-case list before the masks", "o'brien",
                   Lists({}, {QStringLiteral("o'brien")}, {}, kObrien), true, "O'BRIEN"},
        EngineCase{"replace text keeps its case", "greatest hits vol 2",
                   Lists({}, {}, {QStringLiteral("vol;vOL.")}), true, "Greatest Hits vOL. 2"},
        EngineCase{"replacement needs the whole word", "feature feats", Lists({}, {}, kFeat),
                   true, "Feature Feats"},
        EngineCase{"list entries compare without case", "the bbc feat",
                   Lists({QStringLiteral("The")}, {QStringLiteral("BBC")},
                         {QStringLiteral("FEAT;feat.")}),
                   true, "The BBC feat."},
        EngineCase{"upper case makes only a-z upper", "r&b élan",
                   Lists({}, {QStringLiteral("r&b"), QStringLiteral("élan")}), true,
                   "R&B éLAN"}),
    [](const ::testing::TestParamInfo<EngineCase>& info) {
      // GoogleTest doesn't accept blanks or punctuation in test names, so the descriptive names
      // can't be used here. The index shifts when a case is inserted before others.
      return "Case" + std::to_string(info.index);
    });

// -------------------------------------------------------------- the masks

struct MatchCase {
  QString mask;
  QString word;
  bool matches;
};

// "^" takes exactly one character, and a final "*" takes the rest, even nothing. An inner "*" runs
// up to the first occurrence of the mask character after it. The word must be at least as long as
// the mask without its final "*": "a*b*" needs three characters, so "ab" fails although the run
// could be empty, while "abx" passes. For "a*c" and "acbc" the run ends at once at the first "c",
// the mask is used up and "bc" is left over, so there is no match.
TEST(WordMasks, MatchFindMask) {
  const MatchCase cases[] = {
      {"^'*", "o'brien", true},
      {"^'*", "obrien", false},
      {"^'*", "o'", true},         // final "*" may match nothing
      {"^'*", "o", false},         // shorter than the mask
      {"mc*", "mccartney", true},
      {"mc*", "mc", true},
      {"mc*", "m", false},
      {"mc*", "mac", false},
      {"abc", "abc", true},
      {"abc", "ab", false},        // word used up first
      {"abc", "abcd", false},      // mask used up first
      {"abc", "abd", false},
      {"abc", "ABC", false},       // exact comparison
      {"a*c", "abbbc", true},
      {"a*c", "ac", false},        // an inner "*" counts in the length
      {"a*c*", "acx", true},       // empty run
      {"a*c", "abbb", false},      // word ends inside the run
      {"a*c", "abcx", false},
      {"a*c", "acbc", false},      // the run ends at the first "c"
      {"a*b*", "abx", true},
      {"a*b*", "ab", false},
      {"^^^", "abc", true},
      {"^^^", "ab", false},
      {"*", "anything", true},
      {"a*", "a", true},
      {"", "a", false},
      {"o'^^^*", "o'day", true},
      {"o'^^^*", "o'er", false},
      {"o'^^^*", "i'm", false},
  };
  // Printing mask and word identifies the failing row, as the rows carry no names.
  for (const MatchCase& c : cases)
    EXPECT_EQ(MaskMatches(c.mask, c.word), c.matches) << c.mask.toStdString() << " / "
                                                       << c.word.toStdString();
}

struct ApplyCase {
  QString mask;
  QString word;
  QString expected;
};

// "A" makes a letter upper case, "a" lower case, and "*" repeats the previous decision until the
// next mask character turns up in the word. With "A*-a*" on "ab-cd", "A" gives "A", the run gives
// "B" and stops at "-", then "a" and its run give "cd". A word longer than the mask keeps its
// tail, and surplus mask characters are ignored.
TEST(WordMasks, ApplyReplaceMask) {
  const ApplyCase cases[] = {
      {"A'Aa*", "o'brien", "O'Brien"},
      {"McAa*", "mccartney", "McCartney"},
      {"McAa*", "mc", "Mc"},
      {"A*", "abc", "ABC"},            // final "*" repeats upper case
      {"a*", "abc", "abc"},
      {"Aa*-Aa*", "smith-jones", "Smith-Jones"},
      {"A*-a*", "ab-cd", "AB-cd"},      // the run stops at "-"
      {"A*bC", "axbc", "AXbC"},
      {"*A", "abc", "abc"},             // no previous decision: kept
      {"A", "abc", "Abc"},              // beyond the mask: kept
      {"AAAAA", "ab", "AB"},
      {"^^^", "abc", "abc"},
      {"", "abc", "abc"},
      {"AAA", "a1é", "A1é"},            // only a-z change
  };
  for (const ApplyCase& c : cases)
    EXPECT_EQ(ApplyMask(c.mask, c.word), c.expected) << c.mask.toStdString() << " / "
                                                      << c.word.toStdString();
}

// ------------------------------------------------------- lists and tables

TEST(WordRulesTables, MakeSortsListsAndSplitsEntries) {
  // The input is deliberately unsorted and in mixed case, and "solo" and "mc" have no semicolon,
  // so sorting, case folding and splitting each leave a visible trace.
  const auto rules = TkvWordRules::Make(
      Lists({"the", "A", "of"}, {"uk", "BBC", "abba"}, {"vs;vs.", "Feat;feat.", "solo"},
            {"z*;A*", "^'*;A'Aa*", "mc"}));
  EXPECT_EQ(rules->Lists.LowerCaseWords, QStringList({"A", "of", "the"}));
  // Sorting ignores case: an ordinal sort would put "BBC" before "abba".
  EXPECT_EQ(rules->Lists.UpperCaseWords, QStringList({"abba", "BBC", "uk"}));
  EXPECT_EQ(rules->Lists.Replacements, QStringList({"Feat;feat.", "solo", "vs;vs."}));
  // Masks keep the order they were given in, because the first matching mask wins and sorting
  // would change results.
  EXPECT_EQ(rules->Lists.Masks, QStringList({"z*;A*", "^'*;A'Aa*", "mc"}));
  using Pairs = std::vector<std::pair<QString, QString>>;
  // The find part is folded to lower case, so "Feat" becomes "feat", while the replace part keeps
  // its case. An entry without a semicolon gets an empty replace part.
  EXPECT_EQ(rules->ReplacementPairs, (Pairs{{"feat", "feat."}, {"solo", ""}, {"vs", "vs."}}));
  EXPECT_EQ(rules->MaskPairs, (Pairs{{"z*", "A*"}, {"^'*", "A'Aa*"}, {"mc", ""}}));
}

// Both entries find "ft". "ft;feat." sorts before "ft;ft.", so it wins although it was passed
// second.
TEST(WordRulesTables, FirstReplacementInSortedOrderWins) {
  EXPECT_EQ(Apply("x ft y", Lists({}, {}, {"ft;ft.", "ft;feat."})), "X feat. Y");
}

TEST(WordRulesTables, SnapshotOutlivesReplacement) {
  SetWordLists(Lists({"the"}));
  // The snapshot keeps its own lists and tables, so the SetWordLists call that follows must not
  // alter what it returns or how it rewrites text.
  const auto before = CurrentWordRules();
  SetWordLists(Lists({}, {"the"}));
  EXPECT_EQ(before->Lists.LowerCaseWords, QStringList({"the"}));
  EXPECT_EQ(ApplyWordRules("a the", *before, true), "A the");
  EXPECT_EQ(ApplyWordRules("a the", *CurrentWordRules(), true), "A THE");
  EXPECT_EQ(WordLists().UpperCaseWords, QStringList({"the"}));
  // Rebuilding derives the tables again from the current lists; the lists themselves must come
  // through unchanged.
  RebuildRuleTables();
  EXPECT_EQ(WordLists().UpperCaseWords, QStringList({"the"}));
  EXPECT_TRUE(WordLists().LowerCaseWords.isEmpty());
}

// ------------------------------------------------------- the initial lists

TEST(InitialWordLists, NoWordIsBothLowerAndUpper) {
  const TkvWordLists lists = InitialWordLists();
  EXPECT_FALSE(lists.LowerCaseWords.isEmpty());
  EXPECT_FALSE(lists.UpperCaseWords.isEmpty());
  // The lower-case list is consulted first, so a word on both lists would never reach the
  // upper-case rule.
  const QSet<QString> lower(lists.LowerCaseWords.begin(), lists.LowerCaseWords.end());
  for (const QString& word : lists.UpperCaseWords)
    EXPECT_FALSE(lower.contains(word)) << word.toStdString();
  // Without a semicolon an entry would be split into a find part and an empty replace part.
  for (const QString& entry : lists.Replacements + lists.Masks)
    EXPECT_TRUE(entry.contains(QLatin1Char(';'))) << entry.toStdString();
}

// Guards the interplay of the built-in lists. Apostrophes are the delicate part: "o'jays" and
// "o'connor" need a second capital, while "o'er", "i'm", "i'll" and "c'mon" must not get one, so a
// mask added for names can break the others. Likewise "me" and "us" must stay ordinary words.
// "(feat. artist)" gives "(Feat." because the word follows an opening bracket.
TEST(InitialWordLists, GiveUsualTitles) {
  const auto rules = TkvWordRules::Make(InitialWordLists());
  const std::pair<const char*, const char*> cases[] = {
      {"the house of the rising sun", "The House of the Rising Sun"},
      {"live at the bbc", "Live at the BBC"},
      {"highway to hell - ac/dc", "Highway to Hell - AC/DC"},
      {"paul mccartney & wings", "Paul McCartney & Wings"},
      {"sinéad o'connor", "Sinéad O'Connor"},
      {"sinéad o’connor", "Sinéad O’Connor"},
      {"the o'jays", "The O'Jays"},
      {"i'm a believer", "I'm a Believer"},
      {"i'll be there", "I'll Be There"},
      {"c'mon everybody", "C'mon Everybody"},
      {"o'er the hills", "O'er the Hills"},
      {"la bamba", "La Bamba"},
      {"song ft artist", "Song feat. Artist"},
      {"song featuring artist", "Song feat. Artist"},
      {"song (feat. artist)", "Song (Feat. Artist)"},
      {"artist versus artist", "Artist vs. Artist"},
      {"greatest hits volume 2", "Greatest Hits Vol. 2"},
      {"greatest hits vol 2", "Greatest Hits Vol. 2"},
      {"led zeppelin iv", "Led Zeppelin IV"},
      {"r&b classics", "R&B Classics"},
      {"kiss me", "Kiss Me"},
      {"between us", "Between Us"},
  };
  // The table holds UTF-8 bytes, including accented letters and a curly apostrophe, so both sides
  // are decoded explicitly.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ApplyWordRules(QString::fromUtf8(text), *rules, true), QString::fromUtf8(expected));
}

// ----------------------------------------------------------------- files

// Points the program folder at a fresh folder for one test and starts from
// empty lists.
class WordListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsSet("KIVO_HOME")) m_oldHome = qgetenv("KIVO_HOME");
    const QString home = kvtest::FreshFolder();
    // Clears whatever the folder may already hold, since a leftover data file would change what
    // LoadWordLists does.
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    qputenv("KIVO_HOME", QFile::encodeName(home));
    // The lists outlive a test, so those of an earlier one would otherwise show up here.
    SetWordLists({});
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so the lists and the
  // environment are reset for the tests that follow.
  void TearDown() override {
    SetWordLists({});
    if (m_oldHome)
      qputenv("KIVO_HOME", *m_oldHome);
    else
      qunsetenv("KIVO_HOME");
  }

  // ProgramFolder() has to end with a separator, as "data/" is appended directly. It is asked
  // again on each call, after SetUp has changed KIVO_HOME.
  static QString DataFile(const char* name) {
    return ProgramFolder() + QLatin1String("data/") + QLatin1String(name);
  }
  // ASSERT_TRUE requires a function returning void. On failure it leaves Write, not the test that
  // called it.
  static void Write(const char* name, const QByteArray& bytes) {
    QDir().mkpath(ProgramFolder() + QLatin1String("data"));
    ASSERT_TRUE(kvtest::WriteBytes(DataFile(name), bytes));
  }

 private:
  // Empty when KIVO_HOME was not set at all, which TearDown must tell apart from a variable set to
  // an empty value.
  std::optional<QByteArray> m_oldHome;
};

TEST_F(WordListFiles, NewInstallationStartsFromInitialLists) {
  LoadWordLists();
  // Loaded lists are sorted, so the initial lists go through Make before they are compared.
  const TkvWordLists expected = TkvWordRules::Make(InitialWordLists())->Lists;
  const TkvWordLists loaded = WordLists();
  EXPECT_EQ(loaded.LowerCaseWords, expected.LowerCaseWords);
  EXPECT_EQ(loaded.UpperCaseWords, expected.UpperCaseWords);
  EXPECT_EQ(loaded.Replacements, expected.Replacements);
  EXPECT_EQ(loaded.Masks, expected.Masks);
  EXPECT_EQ(ApplyWordRules("paul mccartney", *CurrentWordRules(), true), "Paul McCartney");
}

TEST_F(WordListFiles, LoadReadsLinesSortsAndRebuildsTables) {
  // Covers the accepted line forms in one file: a UTF-8 byte order mark, CR LF and bare LF, an
  // empty line, blanks around a word and a last line without an ending.
  Write("LowerCaseWords.txt", "\xEF\xBB\xBFthe\r\nOf\r\n\r\n  a \nand");
  Write("UpperCaseWords.txt", "uk\nbbc\r\n\xC3\xA9lan\r\n");
  Write("ReplaceWords.txt", "vs;vs.\r\nfeat;feat.\r\nsolo\r\n");
  Write("MaskedWords.txt", "z*;A*\r\n^'*;A'Aa*\r\n");
  LoadWordLists();
  const TkvWordLists lists = WordLists();
  EXPECT_EQ(lists.LowerCaseWords, QStringList({"a", "and", "Of", "the"}));
  // "élan" comes last because "é" sorts after the ASCII letters.
  EXPECT_EQ(lists.UpperCaseWords, QStringList({"bbc", "uk", "élan"}));
  EXPECT_EQ(lists.Replacements, QStringList({"feat;feat.", "solo", "vs;vs."}));
  EXPECT_EQ(lists.Masks, QStringList({"z*;A*", "^'*;A'Aa*"}));
  // One text exercises the four loaded files: "of" matches the entry "Of" without case, "élan" is
  // upper-cased in a-z only, "feat" is replaced, and "zed" matches "z*" and becomes "ZED" through
  // "A*".
  EXPECT_EQ(ApplyWordRules("the end of élan feat o'brien zed", *CurrentWordRules(), true),
            "The End of éLAN feat. O'Brien ZED");
}

// As soon as some list file exists, this is no new installation, so a missing file leaves its list
// in memory alone instead of bringing in the initial words.
TEST_F(WordListFiles, MissingFileKeepsItsList) {
  SetWordLists(Lists({"old"}, {"bbc"}, {"feat;feat."}, {"^'*;A'Aa*"}));
  Write("LowerCaseWords.txt", "the\r\n");
  Write("MaskedWords.txt", "");
  LoadWordLists();
  const TkvWordLists lists = WordLists();
  EXPECT_EQ(lists.LowerCaseWords, QStringList({"the"}));
  EXPECT_EQ(lists.UpperCaseWords, QStringList({"bbc"}));
  EXPECT_EQ(lists.Replacements, QStringList({"feat;feat."}));
  EXPECT_TRUE(lists.Masks.isEmpty());  // an empty file is an empty list
}

TEST_F(WordListFiles, SaveWritesCrLfFilesThatLoadBack) {
  const TkvWordLists lists =
      Lists({"the", "à"}, {"bbc"}, {"café;Café", "feat;feat."}, {"z*;A*", "^'*;A'Aa*"});
  SetWordLists(lists);
  // Makes sure the save itself has to create the data folder.
  ASSERT_FALSE(QFileInfo::exists(ProgramFolder() + QLatin1String("data")));
  SaveWordLists();
  // The files are UTF-8 without a byte order mark, and each entry ends with CR LF, the last one
  // included.
  EXPECT_EQ(kvtest::ReadBytes(DataFile("LowerCaseWords.txt")), "the\r\n\xC3\xA0\r\n");
  EXPECT_EQ(kvtest::ReadBytes(DataFile("UpperCaseWords.txt")), "bbc\r\n");
  EXPECT_EQ(kvtest::ReadBytes(DataFile("ReplaceWords.txt")),
            "caf\xC3\xA9;Caf\xC3\xA9\r\nfeat;feat.\r\n");
  EXPECT_EQ(kvtest::ReadBytes(DataFile("MaskedWords.txt")), "z*;A*\r\n^'*;A'Aa*\r\n");
  // No temporary files are left next to them.
  EXPECT_EQ(QDir(ProgramFolder() + QLatin1String("data")).entryList(QDir::Files).size(), 4);

  // A list whose file isn't read keeps its old value, so without this reset a failed load would
  // still compare equal.
  SetWordLists({});
  LoadWordLists();
  const TkvWordLists loaded = WordLists();
  const TkvWordLists expected = TkvWordRules::Make(lists)->Lists;
  EXPECT_EQ(loaded.LowerCaseWords, expected.LowerCaseWords);
  EXPECT_EQ(loaded.UpperCaseWords, expected.UpperCaseWords);
  EXPECT_EQ(loaded.Replacements, expected.Replacements);
  EXPECT_EQ(loaded.Masks, expected.Masks);
}

// SetUp left the lists empty, so this saves empty files. Their existence alone must stop
// LoadWordLists from restoring the initial words, or a user who cleared the lists would get them
// back.
TEST_F(WordListFiles, SavedEmptyListsStayEmpty) {
  SaveWordLists();
  EXPECT_TRUE(QFileInfo::exists(DataFile("MaskedWords.txt")));
  EXPECT_TRUE(kvtest::ReadBytes(DataFile("LowerCaseWords.txt")).isEmpty());
  LoadWordLists();  // files exist: not a new installation
  EXPECT_TRUE(WordLists().LowerCaseWords.isEmpty());
  EXPECT_TRUE(WordLists().Masks.isEmpty());
}

// The old content is longer than the new one (18 bytes against 5), so an overwrite that didn't cut
// the file would leave a tail behind.
TEST_F(WordListFiles, SaveReplacesOldContent) {
  Write("UpperCaseWords.txt", "old\r\nwords\r\nhere\r\n");
  SetWordLists(Lists({}, {"bbc"}));
  SaveWordLists();
  EXPECT_EQ(kvtest::ReadBytes(DataFile("UpperCaseWords.txt")), "bbc\r\n");
}

// ------------------------------------------------------------ settings

TEST(WordRulesSettings, UseMasksSettingIsHonoured) {
  // The one-argument ApplyWordRules takes the current lists and the UseMasks setting, so both are
  // prepared here. "of" isn't on this lower-case list and therefore becomes "Of".
  SetWordLists(Lists({"the"}, {}, {}, {"^'*;A'Aa*"}));
  // The setting is shared with other tests; the old value is put back at the end.
  const bool old = TagSettings().UseMasks();
  TagSettings().SetUseMasks(true);
  EXPECT_EQ(ApplyWordRules("the song of o'brien"), "The Song Of O'Brien");
  TagSettings().SetUseMasks(false);
  EXPECT_EQ(ApplyWordRules("the song of o'brien"), "The Song Of O'brien");
  EXPECT_EQ(ApplyWordRules("[ All albums ]"), "[ All albums ]");
  TagSettings().SetUseMasks(old);
  SetWordLists({});
}

// --------------------------------------------------------- concurrency

// One thread keeps replacing the lists while others apply them: every result
// must come whole from one set of lists, never from parts of both.
TEST(WordRulesConcurrency, ReadersSeeOneListOrTheOther) {
  // The two sets treat the same words in opposite ways, so a mixture shows. The first gives "Live
  // of the BBC feat. O'Brien vs. the UK", the second "Live OF THE bbc ft. o'BRIEN versus THE uk".
  const TkvWordLists first =
      Lists({"the", "of"}, {"bbc", "uk"}, {"feat;feat.", "vs;vs."}, {"^'*;A'Aa*"});
  const TkvWordLists second =
      Lists({"bbc", "uk"}, {"the", "of"}, {"feat;ft.", "vs;versus"}, {"^'*;a'A*"});
  const QString text = QStringLiteral("live of the bbc feat o'brien vs the uk");
  const QString expectFirst = Apply(text, first);
  const QString expectSecond = Apply(text, second);
  // If both results were equal, the readers could not notice a mixture and the test would prove
  // nothing.
  ASSERT_NE(expectFirst, expectSecond);
  // WordLists() returns sorted lists, so the expected ones are sorted by Make too.
  const QStringList firstLower = TkvWordRules::Make(first)->Lists.LowerCaseWords;
  const QStringList secondLower = TkvWordRules::Make(second)->Lists.LowerCaseWords;

  // Must come before the readers start, otherwise they could meet lists that belong to neither set
  // and count them as wrong.
  SetWordLists(first);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> applied{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // The lambda captures the locals by reference, so the threads must be joined before this
    // function returns.
    readers.emplace_back([&] {
      // Keep reading until the writer stops, and at least a few hundred times.
      for (int i = 0; !done.load() || i < 500; ++i) {
        // Holding one snapshot for the whole call is what keeps the result from mixing sets when
        // the writer swaps the lists meanwhile.
        const auto rules = CurrentWordRules();
        const QString result = ApplyWordRules(text, *rules, true);
        if (result != expectFirst && result != expectSecond) ++wrong;
        // This is a separate read and may already see the other set, so it is checked against both
        // lists and not against the snapshot above.
        const QStringList lower = WordLists().LowerCaseWords;
        if (lower != firstLower && lower != secondLower) ++wrong;
        ++applied;
      }
    });
  }
  // Alternates on each pass, starting with the second set because the first is current, so each
  // call is a real change.
  for (int i = 0; i < 5000; ++i) SetWordLists(i % 2 ? first : second);
  done = true;
  // The join has to precede the reset below: a reader still running would see empty lists and
  // raise the wrong count.
  for (std::thread& t : readers) t.join();
  SetWordLists({});

  EXPECT_EQ(wrong.load(), 0);
  // Each of the four readers makes at least 500 passes even if the writer finishes early, so fewer
  // than 2000 means a loop was cut short.
  EXPECT_GE(applied.load(), 4 * 500);
}

}  // namespace
