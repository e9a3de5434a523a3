#include "tags/TagUtil_kv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "fileio/AtomicFile.h"
#include "tags/Tags_kv.h"

namespace {

const QString kAllArtists = QStringLiteral("[ All artists ]");
const QString kAllAlbums = QStringLiteral("[ All albums ]");
const QString kSource = QStringLiteral("TagUtil");

// The rules in force. Readers copy the pointer under the lock and then work
// on their snapshot without it, so a replacement never shows them a list
// half built.
struct TRulesHolder {
  std::mutex Lock;
  std::shared_ptr<const TkvWordRules> Rules = TkvWordRules::Make({});
};

TRulesHolder& Holder() {
  static TRulesHolder holder;
  return holder;
}

bool IsAsciiUpper(QChar c) { return c.unicode() >= u'A' && c.unicode() <= u'Z'; }
bool IsAsciiLower(QChar c) { return c.unicode() >= u'a' && c.unicode() <= u'z'; }
QChar ToAsciiUpper(QChar c) { return IsAsciiLower(c) ? QChar(c.unicode() - (u'a' - u'A')) : c; }
QChar ToAsciiLower(QChar c) { return IsAsciiUpper(c) ? QChar(c.unicode() + (u'a' - u'A')) : c; }

QString LowerAscii(QString text) {
  for (QChar& c : text) c = ToAsciiLower(c);
  return text;
}

QString Capitalised(QString word) {
  if (!word.isEmpty()) word[0] = ToAsciiUpper(word[0]);
  return word;
}

// "find;replace" split at the first ";"; no ";" gives an empty second half.
std::pair<QString, QString> SplitEntry(const QString& entry) {
  const qsizetype at = entry.indexOf(QLatin1Char(';'));
  if (at < 0) return {entry, QString()};
  return {entry.left(at), entry.mid(at + 1)};
}

std::vector<std::pair<QString, QString>> PairsOf(const QStringList& entries) {
  std::vector<std::pair<QString, QString>> pairs;
  pairs.reserve(entries.size());
  for (const QString& entry : entries) {
    auto pair = SplitEntry(entry);
    pair.first = LowerAscii(pair.first);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

QSet<QString> KeysOf(const QStringList& words) {
  QSet<QString> keys;
  keys.reserve(words.size());
  for (const QString& word : words) keys.insert(word.toCaseFolded());
  return keys;
}

void SortCaseInsensitive(QStringList& list) {
  std::stable_sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });
}

QString RewriteWord(const QString& word, bool capitalizeNext, const TkvWordRules& rules,
                    bool useMasks) {
  // Rules for an empty word would only let entries with an empty find half
  // invent text next to a lone bracket or comma.
  if (word.isEmpty()) return word;
  for (const auto& [find, replace] : rules.ReplacementPairs)
    if (find == word) return capitalizeNext ? Capitalised(replace) : replace;
  const QString key = word.toCaseFolded();
  if (rules.LowerKeys.contains(key)) return capitalizeNext ? Capitalised(word) : word;
  if (rules.UpperKeys.contains(key)) return UpperAscii(word);
  if (useMasks) {
    for (const auto& [find, replace] : rules.MaskPairs) {
      if (!MaskMatches(find, word)) continue;
      const QString masked = ApplyMask(replace, word);
      return capitalizeNext ? Capitalised(masked) : masked;
    }
  }
  return Capitalised(word);
}

// data/<name> under the program folder.
const std::array<const char*, 4> kFileNames = {"LowerCaseWords.txt", "UpperCaseWords.txt",
                                               "ReplaceWords.txt", "MaskedWords.txt"};

QString DataFolder() { return ProgramFolder() + QLatin1String("data/"); }

std::array<QStringList*, 4> ListsInFileOrder(TkvWordLists& lists) {
  return {&lists.LowerCaseWords, &lists.UpperCaseWords, &lists.Replacements, &lists.Masks};
}

QStringList ReadLines(QFile& file) {
  QString text = QString::fromUtf8(file.readAll());
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  QStringList lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // Words never hold blanks, so blanks around an entry are editing slips.
    const QString entry = line.trimmed();
    if (!entry.isEmpty()) lines << entry;
  }
  return lines;
}

}  // namespace

std::shared_ptr<const TkvWordRules> TkvWordRules::Make(TkvWordLists lists) {
  auto rules = std::make_shared<TkvWordRules>();
  SortCaseInsensitive(lists.LowerCaseWords);
  SortCaseInsensitive(lists.UpperCaseWords);
  std::stable_sort(lists.Replacements.begin(), lists.Replacements.end());
  rules->ReplacementPairs = PairsOf(lists.Replacements);
  rules->MaskPairs = PairsOf(lists.Masks);
  rules->LowerKeys = KeysOf(lists.LowerCaseWords);
  rules->UpperKeys = KeysOf(lists.UpperCaseWords);
  rules->Lists = std::move(lists);
  return rules;
}

std::shared_ptr<const TkvWordRules> CurrentWordRules() {
  TRulesHolder& holder = Holder();
  const std::lock_guard guard(holder.Lock);
  return holder.Rules;
}

void SetWordLists(const TkvWordLists& lists) {
  // Built outside the lock: readers only wait for the pointer swap.
  std::shared_ptr<const TkvWordRules> fresh = TkvWordRules::Make(lists);
  TRulesHolder& holder = Holder();
  {
    const std::lock_guard guard(holder.Lock);
    holder.Rules.swap(fresh);
  }
  // The old snapshot is released here, outside the lock.
}

TkvWordLists WordLists() { return CurrentWordRules()->Lists; }

void RebuildRuleTables() { SetWordLists(WordLists()); }

QString ApplyWordRules(const QString& text) {
  const std::shared_ptr<const TkvWordRules> rules = CurrentWordRules();
  return ApplyWordRules(text, *rules, TagSettings().UseMasks());
}

QString ApplyWordRules(const QString& text, const TkvWordRules& rules, bool useMasks) {
  if (text == kAllArtists || text == kAllAlbums) return text;
  const QString lower = LowerAscii(text);
  QStringList result;
  bool capitalizeNext = true;
  for (const QString& word : lower.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    // A word may carry an opening bracket, a closing bracket and a comma, as
    // in "(live),"; the comma is taken off first so the bracket inside it is
    // found and both go back in their order.
    qsizetype begin = 0;
    qsizetype end = word.size();
    QChar opening;
    QChar closing;
    bool comma = false;
    if (word[0] == QLatin1Char('(') || word[0] == QLatin1Char('[')) opening = word[begin++];
    if (end > begin && word[end - 1] == QLatin1Char(',')) {
      comma = true;
      --end;
    }
    if (end > begin && (word[end - 1] == QLatin1Char(')') || word[end - 1] == QLatin1Char(']')))
      closing = word[--end];
    capitalizeNext = capitalizeNext || !opening.isNull();

    const QString rewritten =
        RewriteWord(word.mid(begin, end - begin), capitalizeNext, rules, useMasks);

    QString out;
    out.reserve(rewritten.size() + 3);
    if (!opening.isNull()) out += opening;
    out += rewritten;
    if (!closing.isNull()) out += closing;
    if (comma) out += QLatin1Char(',');
    result << out;

    capitalizeNext = rewritten == QLatin1String("-") || rewritten == QLatin1String("&");
  }
  return result.join(QLatin1Char(' '));
}

bool MaskMatches(const QString& findMask, const QString& word) {
  const qsizetype maskLen = findMask.size();
  const qsizetype wordLen = word.size();
  qsizetype m = 0;
  qsizetype w = 0;
  while (w < wordLen) {
    if (m >= maskLen) return false;
    const QChar c = findMask[m];
    if (c == QLatin1Char('*')) {
      if (m + 1 == maskLen) {
        w = wordLen;
        break;
      }
      const QChar stop = findMask[m + 1];
      while (w < wordLen && word[w] != stop) ++w;
      if (w == wordLen) return false;  // the word ended inside the run
      m += 2;
      ++w;
    } else if (c == QLatin1Char('^') || c == word[w]) {
      ++m;
      ++w;
    } else {
      return false;
    }
  }
  const bool finalStar = maskLen > 0 && findMask[maskLen - 1] == QLatin1Char('*');
  return wordLen >= maskLen - (finalStar ? 1 : 0);
}

QString ApplyMask(const QString& replaceMask, const QString& word) {
  QString result = word;
  const qsizetype maskLen = replaceMask.size();
  const qsizetype wordLen = word.size();
  qsizetype m = 0;
  qsizetype w = 0;
  bool upper = false;  // the case decision of the previous mask character
  while (w < wordLen && m < maskLen) {
    const QChar c = replaceMask[m];
    if (c == QLatin1Char('*')) {
      const bool last = m + 1 == maskLen;
      const QChar stop = last ? QChar() : replaceMask[m + 1];
      while (w < wordLen && (last || word[w] != stop)) {
        if (upper) result[w] = ToAsciiUpper(word[w]);
        ++w;
      }
      ++m;  // the walk goes on with the character after "*"
    } else {
      upper = IsAsciiUpper(c);
      if (upper) result[w] = ToAsciiUpper(word[w]);
      ++m;
      ++w;
    }
  }
  return result;
}

void LoadWordLists() {
  const QString folder = DataFolder();
  const bool anyFile = std::any_of(kFileNames.begin(), kFileNames.end(), [&](const char* name) {
    return QFileInfo::exists(folder + QLatin1String(name));
  });
  // No file at all is a new installation; a single missing file is a list
  // the user keeps as it is.
  TkvWordLists lists = anyFile ? WordLists() : InitialWordLists();
  const auto targets = ListsInFileOrder(lists);
  for (std::size_t i = 0; i < kFileNames.size(); ++i) {
    QFile file(folder + QLatin1String(kFileNames[i]));
    if (!file.exists()) continue;
    if (!file.open(QIODevice::ReadOnly)) {
      Log(QStringLiteral("Error! Word list not read: %1: %2")
              .arg(file.fileName(), file.errorString()),
          kSource);
      continue;
    }
    *targets[i] = ReadLines(file);
  }
  SetWordLists(lists);
}

void SaveWordLists() {
  const QString folder = DataFolder();
  if (!QDir().mkpath(folder)) {
    Log(QStringLiteral("Error! Word lists not written: cannot create %1").arg(folder), kSource);
    return;
  }
  TkvWordLists lists = WordLists();
  const auto sources = ListsInFileOrder(lists);
  for (std::size_t i = 0; i < kFileNames.size(); ++i) {
    QByteArray data;
    for (const QString& entry : *sources[i]) {
      data += entry.toUtf8();
      data += "\r\n";
    }
    const QString path = folder + QLatin1String(kFileNames[i]);
    QString error;
    // Saved at program end: one failed file must not cost the others.
    if (!kvio::WriteFileAtomically(path, data, &error))
      Log(QStringLiteral("Error! Word list not written: %1: %2").arg(path, error), kSource);
  }
}

TkvWordLists InitialWordLists() {
  TkvWordLists lists;
  // Articles, conjunctions and short prepositions, as titles are usually cased.
  lists.LowerCaseWords = {
      QStringLiteral("a"),    QStringLiteral("an"),   QStringLiteral("and"),
      QStringLiteral("as"),   QStringLiteral("at"),   QStringLiteral("but"),
      QStringLiteral("by"),   QStringLiteral("feat."), QStringLiteral("for"),
      QStringLiteral("from"), QStringLiteral("in"),   QStringLiteral("into"),
      QStringLiteral("nor"),  QStringLiteral("of"),   QStringLiteral("on"),
      QStringLiteral("onto"), QStringLiteral("or"),   QStringLiteral("the"),
      QStringLiteral("to"),   QStringLiteral("vs."),  QStringLiteral("with"),
  };
  // Only words that are never ordinary words: "la", "us" or "kiss" would
  // turn up in upper case in far more titles than they help.
  lists.UpperCaseWords = {
      QStringLiteral("abba"), QStringLiteral("ac/dc"), QStringLiteral("bbc"),
      QStringLiteral("dj"),   QStringLiteral("elo"),   QStringLiteral("ep"),
      QStringLiteral("ii"),   QStringLiteral("iii"),   QStringLiteral("inxs"),
      QStringLiteral("iv"),   QStringLiteral("ix"),    QStringLiteral("lp"),
      QStringLiteral("mc"),   QStringLiteral("mtv"),   QStringLiteral("nyc"),
      QStringLiteral("ok"),   QStringLiteral("r&b"),   QStringLiteral("tlc"),
      QStringLiteral("tv"),   QStringLiteral("ub40"),  QStringLiteral("uk"),
      QStringLiteral("usa"),  QStringLiteral("ussr"),  QStringLiteral("vi"),
      QStringLiteral("vii"),  QStringLiteral("viii"),  QStringLiteral("xi"),
      QStringLiteral("xii"),  QStringLiteral("zz"),
  };
  lists.Replacements = {
      QStringLiteral("feat;feat."),   QStringLiteral("featuring;feat."),
      QStringLiteral("ft;feat."),     QStringLiteral("ft.;feat."),
      QStringLiteral("versus;vs."),   QStringLiteral("vol;Vol."),
      QStringLiteral("volume;Vol."),  QStringLiteral("vs;vs."),
  };
  // O'Brien, O'Connor (also with a typographic apostrophe); McCartney,
  // McDonald. "^'" would also catch "i'm" and "c'mon", hence the fixed "o"
  // and the minimum length that leaves out "o'er".
  lists.Masks = {
      QStringLiteral("o'^^^*;A'Aa*"),
      QStringLiteral("o\u2019^^^*;A'Aa*"),
      QStringLiteral("mc*;McAa*"),
  };
  return lists;
}
