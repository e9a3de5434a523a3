// Word rules for artist, title, album and album-artist texts: the text is
// lower-cased, cut into words, and each word rewritten by the first rule that
// applies (a replacement, the lower-case list, the upper-case list, a mask,
// or plain capitalisation). The four word lists live in text files under
// data/ and may be replaced while other threads apply the rules.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

// The four word lists as the tag settings dialog edits them. Replacement and
// mask entries are "find;replace".
struct TkvWordLists {
  QStringList LowerCaseWords;  // sorted, case-insensitive
  QStringList UpperCaseWords;  // sorted, case-insensitive
  QStringList Replacements;    // sorted
  QStringList Masks;           // in rule order
};

// The lists with their derived tables; never changed once made, so a reader
// holding one is never disturbed by a replacement.
struct TkvWordRules {
  TkvWordLists Lists;
  std::vector<std::pair<QString, QString>> ReplacementPairs;  // in list order
  std::vector<std::pair<QString, QString>> MaskPairs;         // in list order
  // The word lists case-folded, for case-insensitive lookup.
  QSet<QString> LowerKeys;
  QSet<QString> UpperKeys;

  // Sorts the lists as they are kept and builds the tables; find halves get
  // their letters A-Z lower-cased, since the words they are compared with are.
  static std::shared_ptr<const TkvWordRules> Make(TkvWordLists lists);
};

// The rules in force (empty lists until LoadWordLists).
std::shared_ptr<const TkvWordRules> CurrentWordRules();
// Replaces the lists and rebuilds the tables, atomically for all readers.
void SetWordLists(const TkvWordLists& lists);
TkvWordLists WordLists();

// The rule engine with the rules in force and the UseMasks setting.
QString ApplyWordRules(const QString& text);
// The engine itself, for given rules.
QString ApplyWordRules(const QString& text, const TkvWordRules& rules, bool useMasks);

// Mask matching and applying, as the engine uses them ("^" one character,
// "*" a run, upper-case letters in a replace mask make upper case).
bool MaskMatches(const QString& findMask, const QString& word);
QString ApplyMask(const QString& replaceMask, const QString& word);

// Files under ProgramFolder()/data: LowerCaseWords.txt, UpperCaseWords.txt,
// ReplaceWords.txt, MaskedWords.txt (one entry a line, CR LF). A missing file
// leaves its list as it is; a new installation gets the initial lists.
void LoadWordLists();
void RebuildRuleTables();
// Writes all four files (replacing them safely); creates data/ when missing.
void SaveWordLists();
// The lists a new installation starts with.
TkvWordLists InitialWordLists();
