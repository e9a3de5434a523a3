// Tag fields from file names: a mask such as "%5 - %1 - %2" names which part
// of a file name goes to which field. The filename-to-tag wizard and
// `kvtool settag --from-filename` both use this one rule, so the wizard's
// preview and the terminal print the same values.
//
// No widgets; safe on any thread (a mask is immutable once parsed).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>

class TkvTrack;

// Tag numbers of the mask variables (%0 skips a part).
enum TkvMaskField : int {
  mfSkip = 0, mfArtist = 1, mfTitle = 2, mfAlbum = 3, mfGenre = 4, mfTrackNo = 5, mfYear = 6,
  mfAlbumArtist = 7,
};
constexpr int MaskFieldCount = 8;  // %0..%7

// The values a file name gives, by tag number; an empty value sets nothing.
using TkvMaskValues = std::array<QString, MaskFieldCount>;

class TkvFilenameMask {
 public:
  explicit TkvFilenameMask(const QString& mask = QString());

  QString Mask() const { return m_mask; }
  // Both from the right end of the mask to its left.
  const QList<int>& Variables() const { return m_variables; }
  const QStringList& Separators() const { return m_separators; }

  // The text matched: the whole path or the name without folder, with "_"
  // turned into blanks when asked.
  static QString MatchedText(const QString& fileName, bool includePath, bool underscoresToSpaces);
  // The field values for one file; values are trimmed, and a value that is
  // blank sets nothing.
  TkvMaskValues Match(const QString& fileName, bool includePath, bool underscoresToSpaces) const;

  // The caption of a variable's column in the wizard ("#", "Artist", ...),
  // empty for %0 and numbers without a column.
  static QString FieldCaption(int field);
  // Sets the track's fields that have a value, through its setters. Call with
  // the track's list locked.
  static void Apply(TkvTrack& track, const TkvMaskValues& values);

 private:
  QString m_mask;
  QList<int> m_variables;
  QStringList m_separators;
  // The mask ends with a separator ("%1 - %2 (%6)"): the text after it is
  // cut off, not taken as a value.
  bool m_trailingSeparator = false;
};
