#include "tags/FilenameMask_kv.h"

#include <QFileInfo>

#include "library/Tracklist_kv.h"

namespace {

// An ASCII digit after "%".
bool IsVariableAt(const QString& mask, qsizetype i) {
  const char16_t c = mask.at(i).unicode();
  return c >= u'0' && c <= u'9' && i > 0 && mask.at(i - 1) == QLatin1Char('%');
}

}  // namespace

TkvFilenameMask::TkvFilenameMask(const QString& mask) : m_mask(mask) {
  // Read from the right: "%" and a digit is a variable, any other run of
  // characters one separator.
  int runEnd = -1;  // one past the separator run being read, or -1
  auto closeRun = [&](int start) {
    if (runEnd >= 0) m_separators << mask.mid(start, runEnd - start);
    runEnd = -1;
  };
  for (int i = int(mask.size()) - 1; i >= 0; --i) {
    if (IsVariableAt(mask, i)) {
      closeRun(i + 1);
      m_variables << (mask.at(i).unicode() - u'0');
      --i;  // the "%"
      continue;
    }
    if (runEnd < 0) runEnd = i + 1;
  }
  closeRun(0);
  m_trailingSeparator = !mask.isEmpty() && !IsVariableAt(mask, mask.size() - 1);
}

QString TkvFilenameMask::MatchedText(const QString& fileName, bool includePath, bool underscoresToSpaces) {
  QString text = includePath ? fileName : QFileInfo(fileName).fileName();
  if (underscoresToSpaces) text.replace(QLatin1Char('_'), QLatin1Char(' '));
  return text;
}

TkvMaskValues TkvFilenameMask::Match(const QString& fileName, bool includePath, bool underscoresToSpaces) const {
  const QString text = MatchedText(fileName, includePath, underscoresToSpaces);
  // The extension is the part after the last dot of the name itself.
  qsizetype end = text.size();
  const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  if (dot > slash) end = dot;

  QStringList values;
  for (qsizetype i = 0; i < m_separators.size(); ++i) {
    const QString& separator = m_separators.at(i);
    if (end <= 0 || separator.isEmpty()) continue;
    // The last occurrence that starts before the end of what is left.
    const qsizetype p = text.lastIndexOf(separator, end - 1, Qt::CaseInsensitive);
    if (p < 0) continue;
    const qsizetype from = p + separator.size();
    // What follows a separator that ends the mask belongs to no variable.
    if (i > 0 || !m_trailingSeparator) values << (from < end ? text.mid(from, end - from) : QString());
    end = p;
  }
  if (end > 0) {
    const QString rest = text.left(end);
    values << rest.mid(rest.lastIndexOf(QLatin1Char('/')) + 1);
  }

  TkvMaskValues out;
  for (qsizetype i = 0; i < values.size() && i < m_variables.size(); ++i) {
    const int field = m_variables.at(i);
    if (field <= mfSkip || field >= MaskFieldCount) continue;
    out[size_t(field)] = values.at(i).trimmed();
  }
  return out;
}

QString TkvFilenameMask::FieldCaption(int field) {
  switch (field) {
    case mfArtist: return QStringLiteral("Artist");
    case mfTitle: return QStringLiteral("Title");
    case mfAlbum: return QStringLiteral("Album");
    case mfGenre: return QStringLiteral("Genre");
    case mfTrackNo: return QStringLiteral("#");
    case mfYear: return QStringLiteral("Year");
    case mfAlbumArtist: return QStringLiteral("Album Artist");
    default: return QString();
  }
}

void TkvFilenameMask::Apply(TkvTrack& track, const TkvMaskValues& values) {
  auto set = [&](int field, void (TkvTrack::*setter)(const QString&)) {
    if (!values[size_t(field)].isEmpty()) (track.*setter)(values[size_t(field)]);
  };
  set(mfTrackNo, &TkvTrack::SetTrackNo);
  set(mfArtist, &TkvTrack::SetArtist);
  set(mfTitle, &TkvTrack::SetTitle);
  set(mfAlbum, &TkvTrack::SetAlbum);
  set(mfAlbumArtist, &TkvTrack::SetAlbumArtist);
  set(mfGenre, &TkvTrack::SetGenre);
  set(mfYear, &TkvTrack::SetYear);
}
