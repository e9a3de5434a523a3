/*
 * Serves a TkvTrackList to Qt views as a flat table, then sorts and filters its rows without
 * touching the list. The model remembers the row count and layout stamp it last announced. Worker
 * threads may change the list at any moment, so row-based calls compare that stamp under the list
 * lock and answer nothing when it is stale. A change notice comes in through Refresh, is queued to
 * the model's thread and ends as a changed row, changed cells or a reset. The proxy keeps vectors
 * of source rows, computed by SortedOrder and MatchingRows, and rebuilds them when the model
 * signals a change that could alter them.
 */
#include "library/DataSource_kv.h"

#include <QMetaMethod>
#include <QThread>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/Helpers_kv.h"
#include "core/Log_kv.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ASCII letters folded to lower case; every other byte as it is, so UTF-8
// texts compare in code point order.
constexpr std::array<uchar, 256> MakeFoldTable() {
  std::array<uchar, 256> table{};
  // Upper case letters move up by 32, so 'A' (65) becomes 97. Bytes from 0x80 on stay as they are,
  // which keeps the parts of a multi-byte UTF-8 character whole.
  for (int i = 0; i < 256; ++i) table[size_t(i)] = uchar(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  return table;
}
constexpr std::array<uchar, 256> kFold = MakeFoldTable();

// The cast matters: where char is signed, a byte from 0x80 on would otherwise become a negative
// index into the table.
inline uchar Fold(char c) { return kFold[uchar(c)]; }

// The first differing byte decides, taken as unsigned. When one text is the start of the other,
// the shorter goes first: "Abc" against "abcd" gives -1.
int CompareTextCI(QByteArrayView a, QByteArrayView b) {
  const qsizetype n = std::min(a.size(), b.size());
  const char* pa = a.data();
  const char* pb = b.data();
  for (qsizetype i = 0; i < n; ++i) {
    const uchar x = Fold(pa[i]);
    const uchar y = Fold(pb[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Folding never changes a length, so texts of different sizes are told apart without reading them.
bool EqualTextCI(QByteArrayView a, QByteArrayView b) {
  return a.size() == b.size() && CompareTextCI(a, b) == 0;
}

// Every place where the folded needle occurs in the text ignoring ASCII
// case, in order, until accept takes one. Sixteen places are tried at once
// on the needle's first and last bytes; only where both fit is the rest
// compared.
template <typename Accept>
bool FindCI(QByteArrayView text, QByteArrayView foldedNeedle, Accept&& accept) {
  const qsizetype n = foldedNeedle.size();
  // An empty needle is offered once, at place 0, even in an empty text.
  if (n == 0) return accept(qsizetype(0));
  // With 10 bytes of text and a needle of 3 this is 7; it is negative when the needle is longer
  // than the text.
  const qsizetype last = text.size() - n;  // the last place the needle may start
  if (last < 0) return false;
  const auto* h = reinterpret_cast<const uchar*>(text.data());
  const auto* needle = reinterpret_cast<const uchar*>(foldedNeedle.data());
  const uchar first = needle[0];
  const uchar final = needle[n - 1];
  // Setting bit 5 folds a letter's two cases, and no other byte, onto the
  // lower case; other bytes must match as they are.
  const uchar firstCase = first >= 'a' && first <= 'z' ? 0x20 : 0;
  const uchar finalCase = final >= 'a' && final <= 'z' ? 0x20 : 0;
  // Compares only the bytes between the first and the last, so needles of one or two bytes pass at
  // once. The text is folded here but the needle is not, hence the demand for a folded needle.
  auto middle = [&](qsizetype at) {
    for (qsizetype j = 1; j < n - 1; ++j)
      if (kFold[h[at + j]] != needle[j]) return false;
    return true;
  };
  qsizetype at = 0;
#if defined(__SSE2__)
  const __m128i wantFirst = _mm_set1_epi8(char(first));
  const __m128i wantFinal = _mm_set1_epi8(char(final));
  const __m128i caseFirst = _mm_set1_epi8(char(firstCase));
  const __m128i caseFinal = _mm_set1_epi8(char(finalCase));
  // The places from at on whose first and last bytes fit, one bit each.
  auto candidates = [&](const uchar* from) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), caseFirst);
    // Loaded n - 1 bytes further on, so that bit k of both comparisons speaks about the same
    // place, at + k.
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 1)), caseFinal);
    return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, wantFirst), _mm_cmpeq_epi8(b, wantFinal))));
  };
  auto tryPlaces = [&](unsigned mask) {
    // Clearing the lowest set bit each round visits the places from left to right: a mask of
    // binary 10100 tries at + 2, then at + 4. TextSpan relies on that order.
    for (; mask != 0; mask &= mask - 1) {
      const qsizetype place = at + std::countr_zero(mask);
      if (middle(place) && accept(place)) return true;
    }
    return false;
  };
  // The second load ends at byte at + 15 + n - 1, which is inside the text as long as at + 15 <=
  // last.
  for (; at + 15 <= last; at += 16)
    if (tryPlaces(candidates(h + at))) return true;
  // The last places from a copy, since reading past the text is not allowed;
  // short texts, most of them, only come here.
  constexpr qsizetype Room = 64;
  // At most 15 places are left here, so the rest of the text is at most n + 14 bytes. With n up to
  // 48 that is 62, and the load at n - 1 ends at byte 63 at the latest, so both fit the 64 bytes
  // of the copy.
  if (at <= last && n <= Room - 16) {
    alignas(16) uchar tail[Room] = {};
    std::memcpy(tail, h + at, size_t(text.size() - at));
    const qsizetype places = last - at + 1;
    // Drops the bits of places after the last one, where the zero padding begins: 8 places left
    // keep the mask 0xFF. The middle bytes are still read from the text itself, not from the copy.
    return tryPlaces(candidates(tail) & ((1u << places) - 1u));
  }
#endif
  // Byte by byte: the whole search where SSE2 is not there, otherwise the last places for needles
  // longer than 48 bytes.
  for (; at <= last; ++at)
    if ((h[at] | firstCase) == first && (h[at + n - 1] | finalCase) == final && middle(at) && accept(at)) return true;
  return false;
}

// Whether the folded needle occurs in the text, ignoring ASCII case. A
// single byte is looked for with memchr, the upper case one only when the
// lower case one is not there.
bool ContainsCI(QByteArrayView text, QByteArrayView foldedNeedle) {
  // An empty text takes this way too, since its data pointer may be null and memchr must not be
  // given one.
  if (foldedNeedle.size() != 1 || text.isEmpty())
    return FindCI(text, foldedNeedle, [](qsizetype) { return true; });
  const char lower = foldedNeedle[0];
  const void* hit = std::memchr(text.data(), lower, size_t(text.size()));
  // A hit settles it, and so does a miss for a byte that is no letter, as it has no upper case
  // form to look for.
  if (hit || lower < 'a' || lower > 'z') return hit != nullptr;
  return std::memchr(text.data(), lower - ('a' - 'A'), size_t(text.size())) != nullptr;
}

bool IsAscii(const QString& text) {
  for (QChar c : text)
    if (c.unicode() >= 0x80) return false;
  return true;
}

// Only for texts IsAscii has accepted. A character from 0x80 to 0xFF would become one Latin-1 byte
// here and never match the two bytes it has in UTF-8.
QByteArray FoldedAscii(const QString& text) {
  QByteArray bytes = text.toLatin1();
  for (char& c : bytes) c = char(Fold(c));
  return bytes;
}

// Cuts control characters as well as spaces. Without the cast to uchar, UTF-8 bytes from 0x80 on
// could count as negative and be cut too. The result is a view into the given text, empty when all
// of it is blank.
QByteArrayView TrimBlanks(QByteArrayView text) {
  qsizetype from = 0;
  qsizetype to = text.size();
  while (from < to && uchar(text[from]) <= ' ') ++from;
  while (to > from && uchar(text[to - 1]) <= ' ') --to;
  return text.sliced(from, to - from);
}

// An album title without a bracketed note after it.
QByteArrayView AlbumSortText(QByteArrayView album) {
  // "Live [Disc 2]" sorts as "Live", so the discs of one album tie and the next sort key decides.
  // A title that starts with the bracket sorts as an empty text, and one without a bracket is used
  // untrimmed.
  const qsizetype bracket = album.indexOf('[');
  return bracket < 0 ? album : TrimBlanks(album.first(bracket));
}

// The number a track number text gives, 0 when it is not a number.
qint64 NumberOf(QByteArrayView text) {
  text = TrimBlanks(text);
  bool ok = false;
  // The whole text must be a number: "07" gives 7, while "3/12" gives 0 and sorts with the empty
  // ones.
  const qint64 value = text.toLongLong(&ok, 10);
  return ok ? value : 0;
}

// txCount stands for a key that is no text field; callers must test for it before they use the
// result as a field.
TkvTrack::TextField TextFieldOf(int key) {
  switch (key) {
    case fkAlbum: return TkvTrack::txAlbum;
    case fkArtist: return TkvTrack::txArtist;
    case fkFileName: return TkvTrack::txFileName;
    case fkFormat: return TkvTrack::txFormat;
    case fkGenre: return TkvTrack::txGenre;
    case fkTitle: return TkvTrack::txTitle;
    case fkTrackNo: return TkvTrack::txTrackNo;
    case fkYear: return TkvTrack::txYear;
    case fkAlbumArtist: return TkvTrack::txAlbumArtist;
    case fkBitRate: return TkvTrack::txBitRate;
    default: return TkvTrack::txCount;
  }
}

// Must agree with CellOf: a key whose Number is filled there but which is not listed here would be
// compared by its empty texts, and all rows would tie. The track number is stored as text yet
// listed, so that 9 comes before 10.
bool IsNumberKey(int key) {
  switch (key) {
    case fkDuration:
    case fkPlayCount:
    case fkRating:
    case fkTrackNo:
    case fkPicture:
    case fkProgress:
      return true;
    default:
      return false;
  }
}

// The state texts of the flag words met during one sort, made once each.
class StateTexts {
 public:
  // The view stays good while this object lives: adding entries to an unordered_map never moves
  // the ones already in it.
  QByteArrayView Of(quint16 flags) {
    auto it = m_texts.find(flags);
    if (it == m_texts.end()) it = m_texts.emplace(flags, TkvTrack::StateText(flags).toUtf8()).first;
    return it->second;
  }

 private:
  std::unordered_map<quint16, QByteArray> m_texts;
};

// What a track gives to be sorted by a key: a text or a number.
struct SortCell {
  // A view of bytes owned by the track or by the StateTexts, not a copy. A cell must not outlive
  // either, and the list must stay locked while cells are in use.
  QByteArrayView Text;
  qint64 Number = 0;
};

// Fills either Text or Number, whichever IsNumberKey says will be compared. A key that is not
// known leaves the cell empty, so such a key orders nothing.
SortCell CellOf(const TkvTrack& track, int key, StateTexts& states) {
  SortCell cell;
  switch (key) {
    case fkAlbum: cell.Text = AlbumSortText(track.Utf8(TkvTrack::txAlbum)); break;
    case fkDuration: cell.Number = track.Duration(); break;
    case fkPlayCount: cell.Number = track.PlayCount(); break;
    case fkRating: cell.Number = track.Rating(); break;
    case fkProgress: cell.Number = track.Progress(); break;
    case fkState: cell.Text = states.Of(track.Flags()); break;
    case fkTrackNo: cell.Number = NumberOf(track.Utf8(TkvTrack::txTrackNo)); break;
    case fkPicture: cell.Number = track.HasFlag(tfTagHasImage) ? 1 : 0; break;
    default: {
      const TkvTrack::TextField field = TextFieldOf(key);
      if (field != TkvTrack::txCount) cell.Text = track.Utf8(field);
    }
  }
  return cell;
}

int CompareCells(const SortCell& a, const SortCell& b, bool number) {
  // Compared rather than subtracted, so that far apart values cannot overflow.
  if (number) return a.Number < b.Number ? -1 : (a.Number > b.Number ? 1 : 0);
  return CompareTextCI(a.Text, b.Text);
}

// The view may point into scratch, so it lasts only until the next call with the same scratch. The
// track number is matched as the text it is stored as, not as the number it is sorted by.
QByteArrayView FilterText(const TkvTrack& track, int key, StateTexts& states, QByteArray& scratch) {
  if (key == fkState) return states.Of(track.Flags());
  const TkvTrack::TextField field = TextFieldOf(key);
  if (field != TkvTrack::txCount) return track.Utf8(field);
  // Numbers are matched as the grid shows them.
  scratch = (key == fkDuration ? FormatMinutes(track.Duration()) : track.Value(key).toString()).toUtf8();
  return scratch;
}

// The texts a filter looks in, when all are text fields: a track keeps its
// texts back to back, so those from the first to the last looked in are
// searched as one, a place counting only inside a text looked in.
class TextSpan {
 public:
  // One key that is no text field, such as the duration, leaves the span invalid, and so does an
  // empty list of keys. The bounds may then be half set, so Valid must be asked before Contains.
  explicit TextSpan(const std::vector<int>& keys) {
    for (int key : keys) {
      const TkvTrack::TextField field = TextFieldOf(key);
      if (field == TkvTrack::txCount) return;
      m_first = std::min(m_first, int(field));
      m_last = std::max(m_last, int(field));
      // One bit for each field, so the field numbers must stay below 32.
      m_wanted |= 1u << field;
    }
    m_valid = !keys.empty();
  }
  bool Valid() const { return m_valid; }

  // The needle is not empty.
  bool Contains(const TkvTrack& track, QByteArrayView foldedNeedle) const {
    // Relies on the texts lying in memory in the order of their TextField numbers. Ends are
    // counted from the start of the first field looked in, so "abc" followed by "de" gives the
    // ends 3 and 5.
    const char* base = track.Utf8(TkvTrack::TextField(m_first)).data();
    std::array<qsizetype, TkvTrack::txCount> ends{};
    for (int f = m_first; f <= m_last; ++f) {
      const QByteArrayView text = track.Utf8(TkvTrack::TextField(f));
      ends[size_t(f - m_first)] = qsizetype(text.data() + text.size() - base);
    }
    const qsizetype n = foldedNeedle.size();
    // An empty needle could be offered at the end of the last text, where the loop below would
    // find no field that holds it and run off the array.
    size_t field = 0;  // places come in order, so the field only moves on
    return FindCI(QByteArrayView(base, ends[size_t(m_last - m_first)]), foldedNeedle, [&](qsizetype at) {
      while (at >= ends[field]) ++field;
      // Refuses places that reach over a border or lie in a field not looked in. With the ends 3
      // and 5, "cd" is found at 2, but 2 + 2 is past 3, so the search goes on.
      return at + n <= ends[field] && ((m_wanted >> (size_t(m_first) + field)) & 1u) != 0;
    });
  }

 private:
  int m_first = TkvTrack::txCount;
  int m_last = -1;
  quint32 m_wanted = 0;
  bool m_valid = false;
};

// Marks the model's own change of the list's rows, which it announces
// itself; declared before the list update, so it outlives its notice.
class OwnChange {
 public:
  // The flag is a plain bool, not a count: two of these must not be nested on one model, as the
  // end of the inner one would clear the flag for the outer.
  explicit OwnChange(bool& flag) : m_flag(flag) { m_flag = true; }
  ~OwnChange() { m_flag = false; }
  OwnChange(const OwnChange&) = delete;
  OwnChange& operator=(const OwnChange&) = delete;

 private:
  bool& m_flag;
};

}  // namespace

// m_folded reads m_ascii, and members are initialised in the order of their declaration, so the
// class must declare m_ascii first.
TkvTextTest::TkvTextTest(const QString& text)
    : m_ascii(IsAscii(text)), m_text(text), m_folded(m_ascii ? FoldedAscii(text) : QByteArray()) {}

// An ASCII needle is compared bytewise: every byte of a multi-byte UTF-8 character is 0x80 or
// more, so it can't match inside one. Other needles need Qt's case rules, so that "É" finds "é",
// and pay with a decoded copy of the text on each call.
bool TkvTextTest::Contains(QByteArrayView utf8) const {
  return m_ascii ? ContainsCI(utf8, m_folded) : QString::fromUtf8(utf8).contains(m_text, Qt::CaseInsensitive);
}

bool TkvTextTest::Equals(QByteArrayView utf8) const {
  return m_ascii ? EqualTextCI(utf8, m_folded) : QString::fromUtf8(utf8).compare(m_text, Qt::CaseInsensitive) == 0;
}

// ---------------------------------------------------------------------------
// TkvDataSource

TkvDataSource::TkvDataSource(TkvTrackList* list, QObject* parent) : QAbstractTableModel(parent), m_list(list) {
  // The list is not owned and must outlive the model, whose destructor still reads and writes its
  // View.
  TkvListLocker lock;
  m_list->View = this;
  TakeLayout();
}

TkvDataSource::~TkvDataSource() {
  TkvListLocker lock;
  // Another model may have taken the list over since; its entry must stay.
  if (m_list->View == this) m_list->View = nullptr;
}

// The count and the stamp belong together and must be taken in one go, with the list held by a
// TkvListLocker or a TkvListUpdate. Taken after a change but before its end signal, they make the
// model current when the views ask again.
void TkvDataSource::TakeLayout() {
  m_rowCount = m_list->Count();
  m_stamp = m_list->LayoutStamp();
}

// While this is false, the rows known to the views may stand for other tracks, so lookups by row
// give nothing until Reload takes the new layout.
bool TkvDataSource::Current() const { return m_stamp == m_list->LayoutStamp(); }

void TkvDataSource::SetColumns(std::vector<TkvColumn> columns) {
  beginResetModel();
  m_columns = std::move(columns);
  endResetModel();
}

void TkvDataSource::SetColumnKeys(const std::vector<int>& keys) {
  std::vector<TkvColumn> columns;
  columns.reserve(keys.size());
  for (int key : keys) columns.push_back({key, DefaultCaption(key)});
  SetColumns(std::move(columns));
}

int TkvDataSource::KeyOf(int column) const {
  // 0 means no key; the proxy's sort takes it as the wish to drop the sorting.
  return column >= 0 && size_t(column) < m_columns.size() ? m_columns[size_t(column)].Key : 0;
}

int TkvDataSource::ColumnOf(int key) const {
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (m_columns[i].Key == key) return int(i);
  return -1;
}

QString TkvDataSource::DefaultCaption(int key) {
  switch (key) {
    case fkAlbum: return QStringLiteral("Album");
    case fkArtist: return QStringLiteral("Artist");
    case fkDuration: return QStringLiteral("Duration");
    case fkFileName: return QStringLiteral("FileName");
    case fkFormat: return QStringLiteral("Format");
    case fkGenre: return QStringLiteral("Genre");
    case fkPlayCount: return QStringLiteral("PlayCount");
    case fkRating: return QStringLiteral("Rating");
    case fkState: return QStringLiteral("State");
    case fkTitle: return QStringLiteral("Title");
    case fkTrackNo: return QStringLiteral("#");
    case fkYear: return QStringLiteral("Year");
    case fkAlbumArtist: return QStringLiteral("Album Artist");
    case fkBitRate: return QStringLiteral("BitRate");
    case fkPicture: return QStringLiteral("Picture");
    case fkProgress: return QStringLiteral("Progress");
    default: return QString();
  }
}

bool TkvDataSource::Editable(int key) {
  switch (key) {
    case fkAlbum:
    case fkArtist:
    case fkFileName:
    case fkGenre:
    case fkPlayCount:
    case fkRating:
    case fkTitle:
    case fkTrackNo:
    case fkYear:
    case fkAlbumArtist:
    case fkProgress:
      return true;
    default:
      return false;
  }
}

// Answers the count last announced, not the list's own. A worker may already have added or removed
// tracks, and a view must not see another count before the matching signal.
int TkvDataSource::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rowCount; }

int TkvDataSource::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_columns.size());
}

// The lock is gone when the pointer is returned. A caller that must keep the track from changing
// or vanishing needs a lock of its own around the call and the use.
TkvTrack* TkvDataSource::TrackAt(int row) const {
  TkvListLocker lock;
  return LockedTrackAt(row);
}

// The caller holds the list. A stale layout gives null rather than the track that has moved into
// that row.
TkvTrack* TkvDataSource::LockedTrackAt(int row) const {
  return row >= 0 && row < m_rowCount && Current() ? m_list->Get(row) : nullptr;
}

int TkvDataSource::RowOf(const TkvTrack* track) const {
  if (!track) return -1;
  TkvListLocker lock;
  return Current() ? m_list->IndexOf(track) : -1;
}

QVariant TkvDataSource::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const int key = KeyOf(index.column());
  if (role == KeyRole) return key;
  // Views ask for many roles per cell, such as fonts and colours. Turning those away before the
  // lock keeps drawing from waiting for a worker more than needed.
  if (role != Qt::DisplayRole && role != Qt::EditRole && role != ValueRole && role != FlagsRole &&
      role != Qt::AccessibleTextRole)
    return {};
  TkvListLocker lock;
  const TkvTrack* track = LockedTrackAt(index.row());
  // A row gone stale shows as blank text until the queued notice arrives; the value roles get an
  // invalid variant.
  if (!track) return role == Qt::DisplayRole || role == Qt::AccessibleTextRole ? QVariant(QString()) : QVariant();
  // Views call this while drawing, and an exception must not travel through Qt's own code, so a
  // failure ends as an empty cell.
  try {
    switch (role) {
      case FlagsRole:
        return int(track->Flags());
      case Qt::EditRole:
      case ValueRole:
        return track->Value(key);
      default:
        if (key == fkDuration) return FormatMinutes(track->Duration());
        if (key == fkPicture) return QString();
        if (key == fkState) {
          // Keyed by the whole flags word, so tracks with the same flags share one text. The map
          // is changed from a const method, but only with the list lock held.
          auto it = m_stateTexts.find(track->Flags());
          if (it == m_stateTexts.end()) it = m_stateTexts.emplace(track->Flags(), track->StateText()).first;
          return it->second;
        }
        return track->Value(key).toString();
    }
  } catch (...) {
    return role == Qt::DisplayRole || role == Qt::AccessibleTextRole ? QVariant(QString()) : QVariant();
  }
}

QVariant TkvDataSource::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && section >= 0 && size_t(section) < m_columns.size()) {
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return m_columns[size_t(section)].Caption;
    if (role == KeyRole) return m_columns[size_t(section)].Key;
    return {};
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags TkvDataSource::flags(const QModelIndex& index) const {
  // The invalid index stands for the area outside the cells. Only that accepts drops, not the
  // rows, so a drop lands between rows or after them, never on one.
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
  if (Editable(KeyOf(index.column()))) result |= Qt::ItemIsEditable;
  return result;
}

bool TkvDataSource::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole && role != ValueRole) return false;
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return false;
  const int key = KeyOf(index.column());
  if (!Editable(key)) return false;
  {
    // The update is closed at the end of this block, before the signal below makes the views read
    // the row again.
    TkvListUpdate update(*m_list);
    TkvTrack* track = LockedTrackAt(index.row());
    if (!track) return false;
    // A null value clears the field: empty text, or 0 for a number. Text that is no number also
    // gives 0.
    const bool null = value.isNull();
    const QString text = null ? QString() : value.toString();
    const int number = null ? 0 : value.toInt();
    switch (key) {
      case fkAlbum: track->SetAlbum(text); break;
      case fkArtist: track->SetArtist(text); break;
      case fkFileName: track->SetFileName(text); break;
      case fkGenre: track->SetGenre(text); break;
      case fkPlayCount: track->SetPlayCount(number); break;
      // Keeps the low byte only, so 255 stays as it is and 256 becomes 0.
      case fkRating: track->SetRating(number & 0xFF); break;
      case fkTitle: track->SetTitle(text); break;
      case fkTrackNo: track->SetTrackNo(text); break;
      case fkYear: track->SetYear(text); break;
      case fkAlbumArtist: track->SetAlbumArtist(text); break;
      case fkProgress: track->SetProgress(number); break;
      default: break;
    }
  }
  // The list's notice refreshes the row too; a view expects it now.
  Q_EMIT dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
  return true;
}

TkvTrack* TkvDataSource::AppendRecord() {
  const OwnChange own(m_ownChange);
  TkvListUpdate update(*m_list);
  // The new row is announced at m_rowCount, which is the end of the list only when the layout is
  // current. After other changes the model must catch up first, and AddNew must append for the
  // announced row to be true.
  if (!Current()) Reload();
  beginInsertRows(QModelIndex(), m_rowCount, m_rowCount);
  TkvTrack* track = m_list->AddNew();
  TakeLayout();
  endInsertRows();
  return track;
}

// The list may change between the two calls. removeRows then finds the layout stale and refuses,
// instead of deleting the track that has taken the row.
bool TkvDataSource::DeleteRecord(TkvTrack* track) {
  const int row = RowOf(track);
  return row >= 0 && removeRows(row, 1);
}

bool TkvDataSource::removeRows(int row, int count, const QModelIndex& parent) {
  if (parent.isValid() || count <= 0) return false;
  const OwnChange own(m_ownChange);
  TkvListUpdate update(*m_list);
  // Checked within the update and before anything is announced, since a begin call without its end
  // would leave the views in the middle of a change. With 8 rows, row 5 and count 3 just fit.
  if (!Current() || row < 0 || row + count > m_rowCount) return false;
  beginRemoveRows(QModelIndex(), row, row + count - 1);
  if (count == 1) {
    m_list->Delete(row);
  } else {
    // One pass over the list, however many rows go.
    std::vector<TkvTrack*> doomed;
    doomed.reserve(size_t(count));
    // The tracks are collected before any goes, as the first removal would shift the rows after
    // it.
    for (int i = row; i < row + count; ++i) doomed.push_back(m_list->Get(i));
    m_list->RemoveTracks(doomed);
  }
  TakeLayout();
  endRemoveRows();
  return true;
}

bool TkvDataSource::moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
                             const QModelIndex& destinationParent, int destinationChild) {
  if (sourceParent.isValid() || destinationParent.isValid() || count <= 0) return false;
  const OwnChange own(m_ownChange);
  TkvListUpdate update(*m_list);
  if (!Current() || sourceRow < 0 || sourceRow + count > m_rowCount || destinationChild < 0 ||
      destinationChild > m_rowCount)
    return false;
  // Qt refuses a destination within the moved rows or directly at either edge of them; nothing has
  // been changed by then.
  if (!beginMoveRows(QModelIndex(), sourceRow, sourceRow + count - 1, QModelIndex(), destinationChild))
    return false;
  // destinationChild counts rows before the move; the list's Move takes the
  // final position.
  if (destinationChild > sourceRow) {
    // Each move down closes the gap, so the next row to move is again at sourceRow. Rows A B C D E
    // with source 1, count 2 and destination 4 go through A C D B E to A D B C E.
    for (int i = 0; i < count; ++i) m_list->Move(sourceRow, destinationChild - 1);
  } else {
    // Moving up, each row taken from above the gap leaves the next one in its place. With source
    // 3, count 2 and destination 1, A B C D E goes through A D B C E to A D E B C.
    for (int i = 0; i < count; ++i) m_list->Move(sourceRow + i, destinationChild + i);
  }
  TakeLayout();
  endMoveRows();
  return true;
}

// The tracks may lie scattered over the list, so one reset replaces a signal for each run of rows.
// They are found by pointer, not by row, so a stale layout does not matter here. Views lose their
// selection with the reset.
void TkvDataSource::RemoveTracks(std::vector<TkvTrack*>& tracks) {
  const OwnChange own(m_ownChange);
  TkvListUpdate update(*m_list);
  beginResetModel();
  m_list->RemoveTracks(tracks);
  TakeLayout();
  endResetModel();
}

void TkvDataSource::MoveTracks(const std::vector<TkvTrack*>& tracks, int toRow) {
  const OwnChange own(m_ownChange);
  TkvListUpdate update(*m_list);
  if (!Current()) Reload();
  // The order wanted: the other tracks, with the moving ones (each once, in
  // their given order) put in before the track that was at toRow.
  const int count = m_list->Count();
  // given answers whether a track is to move; listed gathers those of them the list really holds.
  const std::unordered_set<const TkvTrack*> given(tracks.begin(), tracks.end());
  std::unordered_set<const TkvTrack*> listed;
  std::vector<TkvTrack*> rest;
  rest.reserve(size_t(count));
  int target = -1;
  for (int i = 0; i < count; ++i) {
    TkvTrack* track = m_list->Get(i);
    // Turns toRow, counted before the move, into a place among the tracks that stay. Moving A and
    // C of A B C D to row 3 finds only B before D, so target is 1 and the result is B A C D. If
    // the track at toRow moves itself, the place is before the next one that stays.
    if (i == toRow) target = int(rest.size());
    if (given.count(track)) listed.insert(track);
    else rest.push_back(track);
  }
  std::vector<TkvTrack*> moving;
  // erase succeeds once per track, which drops repeated tracks and those not in the list while
  // keeping the order given.
  for (TkvTrack* track : tracks)
    if (listed.erase(track)) moving.push_back(track);
  if (moving.empty()) return;
  // A toRow outside the list, such as the row count or -1, puts the tracks at the end.
  if (target < 0) target = int(rest.size());
  rest.insert(rest.begin() + target, moving.begin(), moving.end());

  // Sent as a layout change rather than a reset, so that the selection and the current row follow
  // their tracks.
  Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<const TkvTrack*> held;
  held.reserve(size_t(before.size()));
  // Remembered as tracks, since row numbers lose their meaning with the first move.
  for (const QModelIndex& index : before) held.push_back(m_list->Get(index.row()));
  // Placing from the front never disturbs the places already set.
  for (int i = 0; i < count; ++i)
    if (m_list->Get(i) != rest[size_t(i)]) m_list->Move(m_list->IndexOf(rest[size_t(i)]), i);
  // Before layoutChanged, or the views that ask for data in answer to it would find a stale layout
  // and draw blank cells.
  TakeLayout();
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype i = 0; i < before.size(); ++i) {
    const int row = m_list->IndexOf(held[size_t(i)]);
    after.push_back(row < 0 ? QModelIndex() : index(row, before[i].column()));
  }
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Compares in ascending order by one key; the direction is the caller's business. A failure counts
// as a tie, so it never leaves through a sort. The caller keeps both tracks from changing.
int TkvDataSource::Compare(const TkvTrack& a, const TkvTrack& b, int key) {
  try {
    StateTexts states;
    const SortCell x = CellOf(a, key, states);
    const SortCell y = CellOf(b, key, states);
    return CompareCells(x, y, IsNumberKey(key));
  } catch (...) {
    return 0;
  }
}

std::vector<int> TkvDataSource::SortedOrder(const std::vector<TkvSortKey>& keys) const {
  std::vector<int> rows;
  {
    TkvListLocker lock;
    // The lock is dropped before the other overload takes it again. That one checks the layout
    // once more and returns nothing if the list changed in between.
    rows.resize(size_t(Current() ? m_rowCount : 0));
  }
  std::iota(rows.begin(), rows.end(), 0);
  return SortedOrder(keys, std::move(rows));
}

// Returns the given rows in sorted order, with ties left in the order they came in, or nothing
// when the layout is stale.
std::vector<int> TkvDataSource::SortedOrder(const std::vector<TkvSortKey>& keys, std::vector<int> rows) const {
  struct KeyColumn {
    bool Number;
    bool Descending;
    std::vector<SortCell> Cells;  // by position in rows
  };
  TkvListLocker lock;
  if (!Current()) return {};
  // The keys of every row are read once; the sort then touches no track.
  StateTexts states;
  std::vector<KeyColumn> columns;
  columns.reserve(keys.size());
  for (const TkvSortKey& key : keys) {
    KeyColumn column{IsNumberKey(key.Key), key.Order == Qt::DescendingOrder, {}};
    column.Cells.reserve(rows.size());
    for (int row : rows) {
      const TkvTrack* track = m_list->Get(row);
      // A row without a track still gets an empty cell; skipping it would shift the cells after it
      // away from their positions.
      column.Cells.push_back(track ? CellOf(*track, key.Key, states) : SortCell{});
    }
    columns.push_back(std::move(column));
  }
  std::vector<int> positions(rows.size());
  std::iota(positions.begin(), positions.end(), 0);
  std::stable_sort(positions.begin(), positions.end(), [&columns](int a, int b) {
    for (const KeyColumn& column : columns) {
      const int c = CompareCells(column.Cells[size_t(a)], column.Cells[size_t(b)], column.Number);
      // A descending key turns the test around instead of the result. It stays a strict order, as
      // the sort demands, and ties keep their order in both directions.
      if (c != 0) return column.Descending ? c > 0 : c < 0;
    }
    return false;
  });
  // The cells are found by position, so positions were sorted and are turned into rows last: rows
  // 7, 2, 9 with the sorted positions 1, 0, 2 give 2, 7, 9.
  for (int& p : positions) p = rows[size_t(p)];
  return positions;
}

int TkvDataSource::CompareRows(int a, int b, const std::vector<TkvSortKey>& keys) const {
  TkvListLocker lock;
  const TkvTrack* x = LockedTrackAt(a);
  const TkvTrack* y = LockedTrackAt(b);
  if (!x || !y) return 0;
  for (const TkvSortKey& key : keys) {
    const int c = Compare(*x, *y, key.Key);
    if (c != 0) return key.Order == Qt::DescendingOrder ? -c : c;
  }
  // Ties fall back to the row number, in descending sorts too. This agrees with the stable sort
  // over rows in list order, so StaysInPlace can check a sorted order with it.
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<int> TkvDataSource::MatchingRows(const TkvRowFilter& filter) const {
  std::vector<int> rows;
  {
    TkvListLocker lock;
    rows.resize(size_t(Current() ? m_rowCount : 0));
  }
  std::iota(rows.begin(), rows.end(), 0);
  if (filter.IsEmpty()) return rows;
  return MatchingRows(filter, rows);
}

// Gives those of the rows that pass, in the order they were given, so a sorted list of rows stays
// sorted. A stale layout gives an empty result.
std::vector<int> TkvDataSource::MatchingRows(const TkvRowFilter& filter, const std::vector<int>& rows) const {
  std::vector<int> keys = filter.TextKeys;
  // Without chosen keys the text is looked for in every column the model has now.
  if (keys.empty())
    for (const TkvColumn& column : m_columns) keys.push_back(column.Key);
  const TkvTextTest text(filter.Text);
  std::vector<std::pair<int, TkvTextTest>> equal;
  for (const auto& [key, value] : filter.Equal) equal.emplace_back(key, TkvTextTest(value));
  const TextSpan span(keys);
  // A single letter turns up early in most first texts: text by text is
  // quicker there (measured).
  const bool spanned = span.Valid() && text.Ascii() && text.Folded().size() > 1;
  StateTexts states;
  QByteArray scratch;
  // A track passes when all Equal tests hold, the text turns up in at least one key and Extra
  // agrees. Extra comes last, so it is asked only about tracks that passed the rest, and it runs
  // with the list lock held.
  auto passes = [&](const TkvTrack& track) {
    for (const auto& [key, test] : equal)
      if (!test.Equals(FilterText(track, key, states, scratch))) return false;
    if (!filter.Text.isEmpty()) {
      bool found = spanned && span.Contains(track, text.Folded());
      for (size_t k = 0; !spanned && !found && k < keys.size(); ++k)
        found = text.Contains(FilterText(track, keys[k], states, scratch));
      if (!found) return false;
    }
    return !filter.Extra || filter.Extra(track);
  };

  std::vector<int> result;
  TkvListLocker lock;
  if (!Current()) return result;
  const int count = m_list->Count();
  // Less than a quarter of the list is tested directly: in a list of 10000 that means up to 2499
  // rows.
  if (rows.size() * 4 < size_t(count)) {
    for (int row : rows)
      if (const TkvTrack* track = m_list->Get(row); track && passes(*track)) result.push_back(row);
    return result;
  }
  // Many rows: the tracks asked for are tested in list order, where their
  // memory lies in order too, and picked after in the order asked for.
  std::vector<char> pass(size_t(count), 0);
  for (int row : rows)
    if (row >= 0 && row < count) pass[size_t(row)] = 1;
  // Each mark changes its meaning here, from asked for to passed. A row given twice is tested once
  // and still appears twice in the result.
  for (int row = 0; row < count; ++row)
    if (pass[size_t(row)]) pass[size_t(row)] = passes(*m_list->Get(row)) ? 1 : 0;
  for (int row : rows)
    if (row >= 0 && row < count && pass[size_t(row)]) result.push_back(row);
  return result;
}

// Takes a connection to modelReset as the sign that a view or proxy listens; the proxy makes one
// in setSourceModel.
bool TkvDataSource::Attached() const {
  static const QMetaMethod reset = QMetaMethod::fromSignal(&QAbstractItemModel::modelReset);
  return isSignalConnected(reset);
}

void TkvDataSource::Refresh() {
  if (!Attached()) {
    Log(m_list->Name + QStringLiteral("  has no provider assigned"), QString());
    return;
  }
  const TkvTrack* changed = nullptr;
  {
    TkvListLocker lock;
    // The notice may come from a worker, so the thread is compared before m_ownChange, which
    // belongs to the model's thread, is read. The pending bits must be the list change alone: if a
    // track's fields changed as well, the views still need to hear of it.
    const quint8 pending = m_list->PendingChanges();
    // Rows this model added, removed or moved itself are announced already.
    if (pending == TkvTrackList::pcListChanged && QThread::currentThread() == thread() && m_ownChange &&
        Current())
      return;
    // One row is enough only when no rows came, went or moved. When changed stays null, the whole
    // table is refreshed.
    if (!(pending & TkvTrackList::pcListChanged) && (pending & TkvTrackList::pcTrackChanged))
      changed = m_list->ChangedTrack();
  }
  // Views are told on the model's own thread; the track is looked up there
  // again, as it may be gone by then.
  QMetaObject::invokeMethod(
      this, [this, changed] { changed ? RefreshTrack(changed) : Reload(); }, Qt::QueuedConnection);
}

// Views are told without the list lock held, so a worker never waits for a
// view's drawing; an answer made meanwhile checks the layout itself.
void TkvDataSource::Reload() {
  bool same = false;
  {
    TkvListLocker lock;
    same = Current();
  }
  if (same) {
    // Same tracks in the same places: only their fields may differ.
    if (m_rowCount > 0 && !m_columns.empty())
      Q_EMIT dataChanged(index(0, 0), index(m_rowCount - 1, columnCount() - 1));
    return;
  }
  // The reset is opened before the new count is taken, so no view meets the new count unannounced.
  beginResetModel();
  {
    TkvListLocker lock;
    TakeLayout();
  }
  endResetModel();
}

// The track may have been deleted since the notice was queued. The pointer serves only to look up
// a row and is not read through here; a track no longer listed gives -1 and no signal.
void TkvDataSource::RefreshTrack(const TkvTrack* track) {
  bool current = false;
  int row = -1;
  {
    TkvListLocker lock;
    current = Current();
    if (current) row = m_list->IndexOf(track);
  }
  if (!current) Reload();
  else if (row >= 0 && !m_columns.empty()) Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
}

int TkvDataSource::RowCount() const {
  TkvListLocker lock;
  // With a proxy attached, rows are counted and numbered as it shows them, sorted and filtered.
  // RowTrack must follow the same rule, so that its row numbers fit this count.
  if (m_shownRows) return m_shownRows->RowCount();
  return Current() ? m_rowCount : 0;
}

TkvTrack* TkvDataSource::RowTrack(int row) const {
  if (m_shownRows) return m_shownRows->RowTrack(row);
  return TrackAt(row);
}

// ---------------------------------------------------------------------------
// TkvSortFilterProxy

TkvSortFilterProxy::TkvSortFilterProxy(QObject* parent) : QAbstractProxyModel(parent) {}

TkvSortFilterProxy::~TkvSortFilterProxy() {
  // The source would otherwise keep a pointer to a proxy that is gone. The check leaves the entry
  // alone when another proxy has taken it over.
  if (m_source && m_source->RowsShownBy(this)) m_source->SetShownRows(nullptr);
}

void TkvSortFilterProxy::setSourceModel(QAbstractItemModel* source) {
  beginResetModel();
  for (const auto& c : m_connections) disconnect(c);
  m_connections.clear();
  if (m_source && m_source->RowsShownBy(this)) m_source->SetShownRows(nullptr);
  // Any other kind of model gives null here, and the proxy is then empty.
  m_source = qobject_cast<TkvDataSource*>(source);
  QAbstractProxyModel::setSourceModel(m_source);
  if (m_source) {
    TkvDataSource* s = m_source;
    m_source->SetShownRows(this);
    m_connections = {
        connect(s, &QAbstractItemModel::dataChanged, this, &TkvSortFilterProxy::SourceDataChanged),
        connect(s, &QAbstractItemModel::modelAboutToBeReset, this, &TkvSortFilterProxy::SourceAboutToBeReset),
        connect(s, &QAbstractItemModel::modelReset, this, &TkvSortFilterProxy::SourceReset),
        connect(s, &QAbstractItemModel::rowsAboutToBeInserted, this,
                [this](const QModelIndex&, int first, int last) {
                  // While Identity() holds, proxy rows and source rows are the same, and row
                  // signals are passed on with their numbers. Otherwise the change becomes a
                  // reset. The begin and the end handler each ask, so the answer must not change
                  // between the two signals.
                  if (Identity()) beginInsertRows(QModelIndex(), first, last);
                  else SourceAboutToBeReset();
                }),
        connect(s, &QAbstractItemModel::rowsInserted, this,
                [this] { Identity() ? endInsertRows() : SourceReset(); }),
        connect(s, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex&, int first, int last) {
                  if (Identity()) beginRemoveRows(QModelIndex(), first, last);
                  else SourceAboutToBeReset();
                }),
        connect(s, &QAbstractItemModel::rowsRemoved, this,
                [this] { Identity() ? endRemoveRows() : SourceReset(); }),
        connect(s, &QAbstractItemModel::rowsAboutToBeMoved, this,
                [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                  if (Identity()) beginMoveRows(QModelIndex(), first, last, QModelIndex(), to);
                  else SourceAboutToBeReset();
                }),
        connect(s, &QAbstractItemModel::rowsMoved, this,
                [this] { Identity() ? endMoveRows() : SourceReset(); }),
        connect(s, &QAbstractItemModel::columnsAboutToBeInserted, this, &TkvSortFilterProxy::SourceAboutToBeReset),
        connect(s, &QAbstractItemModel::columnsInserted, this, &TkvSortFilterProxy::SourceReset),
        connect(s, &QAbstractItemModel::columnsAboutToBeRemoved, this, &TkvSortFilterProxy::SourceAboutToBeReset),
        connect(s, &QAbstractItemModel::columnsRemoved, this, &TkvSortFilterProxy::SourceReset),
        connect(s, &QAbstractItemModel::layoutAboutToBeChanged, this,
                &TkvSortFilterProxy::SourceLayoutAboutToBeChanged),
        connect(s, &QAbstractItemModel::layoutChanged, this, &TkvSortFilterProxy::SourceLayoutChanged),
    };
    m_map = Compute(s->rowCount());
  } else {
    m_map = Mapping();
  }
  endResetModel();
}

// Order holds all source rows as sorted, empty when no sort is set; Shown holds those that pass
// the filter, in shown order. Titles c, a, b sorted give Order 1, 2, 0, and a filter that hides
// row 2 gives Shown 1, 0. Filtered tells an empty result apart from no filter at all.
TkvSortFilterProxy::Mapping TkvSortFilterProxy::Compute(int sourceRows) const {
  Mapping map;
  if (!m_source || sourceRows == 0) return map;
  if (!m_sortKeys.empty()) map.Order = m_source->SortedOrder(m_sortKeys);
  if (!m_filter.IsEmpty()) {
    map.Filtered = true;
    map.Shown = map.Order.empty() ? m_source->MatchingRows(m_filter) : m_source->MatchingRows(m_filter, map.Order);
    map.Shown.shrink_to_fit();
  }
  return map;
}

void TkvSortFilterProxy::Apply(Mapping map) {
  const int oldCount = rowCount();
  const int newCount = map.Filtered ? int(map.Shown.size()) : (m_source ? m_source->rowCount() : 0);
  // A different row count can't be told as a layout change, so it becomes a reset. When a reset is
  // already open, only the map is replaced and SourceReset closes it.
  if (newCount != oldCount || m_resetting) {
    if (!m_resetting) beginResetModel();
    m_map = std::move(map);
    if (!m_resetting) endResetModel();
    return;
  }
  Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<int> sourceRows;
  sourceRows.reserve(size_t(before.size()));
  // Read through the old map, so it must happen before m_map is replaced.
  for (const QModelIndex& index : before) sourceRows.push_back(SourceRowAt(index.row()));
  m_map = std::move(map);
  // The reverse of the new map, built once, so that each index below is found in one step instead
  // of by the search RowOfSource makes.
  std::vector<int> rowOf(size_t(m_source ? m_source->rowCount() : 0), -1);
  for (int r = 0; r < newCount; ++r) rowOf[size_t(SourceRowAt(r))] = r;
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype i = 0; i < before.size(); ++i) {
    const int s = sourceRows[size_t(i)];
    const int row = s >= 0 && size_t(s) < rowOf.size() ? rowOf[size_t(s)] : -1;
    after.push_back(row < 0 ? QModelIndex() : index(row, before[i].column()));
  }
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TkvSortFilterProxy::SetSortKeys(std::vector<TkvSortKey> keys) {
  // Setting the same keys again costs nothing and leaves the views undisturbed.
  if (keys == m_sortKeys) return;
  m_sortKeys = std::move(keys);
  Apply(Compute(m_source ? m_source->rowCount() : 0));
}

void TkvSortFilterProxy::sort(int column, Qt::SortOrder order) {
  if (!m_source) return;
  const int key = m_source->KeyOf(column);
  // Replaces all earlier sort keys by this one. Column -1, which Qt uses to ask for no sorting,
  // has key 0 and clears them.
  SetSortKeys(key > 0 ? std::vector<TkvSortKey>{{key, order}} : std::vector<TkvSortKey>{});
}

void TkvSortFilterProxy::SetFilter(TkvRowFilter filter) {
  // A longer text typed after the shown one can only hide rows: only the
  // shown ones are tested again, in the order they have.
  const bool extraNarrows = filter.Extra ? filter.ExtraNarrows : !m_filter.Extra;
  // Worked out before m_filter is replaced. Going from "be" to "bea", a row hidden before can't
  // pass now, as a text with "bea" also holds "be". This needs the same keys and Equal tests, and
  // an Extra that is absent from both filters or says itself that it narrows.
  const bool narrower = m_map.Filtered && (!filter.Text.isEmpty() || filter.Extra) && extraNarrows &&
                        filter.TextKeys == m_filter.TextKeys && filter.Equal == m_filter.Equal &&
                        filter.Text.contains(m_filter.Text, Qt::CaseInsensitive);
  m_filter = std::move(filter);
  Mapping map;
  map.Order = m_map.Order;  // the sort stays: only the filter is run again
  if (m_source && !m_filter.IsEmpty()) {
    map.Filtered = true;
    if (narrower) map.Shown = m_source->MatchingRows(m_filter, m_map.Shown);
    else if (map.Order.empty()) map.Shown = m_source->MatchingRows(m_filter);
    else map.Shown = m_source->MatchingRows(m_filter, map.Order);
    map.Shown.shrink_to_fit();
  }
  Apply(std::move(map));
}

int TkvSortFilterProxy::SourceRowAt(int row) const {
  if (row < 0) return -1;
  if (m_map.Filtered) return size_t(row) < m_map.Shown.size() ? m_map.Shown[size_t(row)] : -1;
  if (!m_map.Order.empty()) return size_t(row) < m_map.Order.size() ? m_map.Order[size_t(row)] : -1;
  return m_source && row < m_source->rowCount() ? row : -1;
}

// Gives -1 for a hidden row. With a sort or a filter this searches the rows from the front, so
// code that needs many of them builds a reverse table instead.
int TkvSortFilterProxy::RowOfSource(int sourceRow) const {
  if (sourceRow < 0) return -1;
  const std::vector<int>& rows = m_map.Filtered ? m_map.Shown : m_map.Order;
  if (!m_map.Filtered && rows.empty()) return m_source && sourceRow < m_source->rowCount() ? sourceRow : -1;
  const auto it = std::find(rows.begin(), rows.end(), sourceRow);
  return it == rows.end() ? -1 : int(it - rows.begin());
}

QModelIndex TkvSortFilterProxy::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return {};
  return createIndex(row, column);
}

QModelIndex TkvSortFilterProxy::parent(const QModelIndex&) const { return {}; }

int TkvSortFilterProxy::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !m_source) return 0;
  if (m_map.Filtered) return int(m_map.Shown.size());
  return m_source->rowCount();
}

int TkvSortFilterProxy::columnCount(const QModelIndex& parent) const {
  return parent.isValid() || !m_source ? 0 : m_source->columnCount();
}

bool TkvSortFilterProxy::hasChildren(const QModelIndex& parent) const {
  return !parent.isValid() && rowCount() > 0 && columnCount() > 0;
}

QModelIndex TkvSortFilterProxy::mapToSource(const QModelIndex& proxyIndex) const {
  if (!m_source || !proxyIndex.isValid()) return {};
  const int row = SourceRowAt(proxyIndex.row());
  return row < 0 ? QModelIndex() : m_source->index(row, proxyIndex.column());
}

QModelIndex TkvSortFilterProxy::mapFromSource(const QModelIndex& sourceIndex) const {
  if (!m_source || !sourceIndex.isValid()) return {};
  const int row = RowOfSource(sourceIndex.row());
  return row < 0 ? QModelIndex() : index(row, sourceIndex.column());
}

QModelIndex TkvSortFilterProxy::sibling(int row, int column, const QModelIndex& idx) const {
  return idx.isValid() ? index(row, column) : QModelIndex();
}

QVariant TkvSortFilterProxy::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && m_source) return m_source->headerData(section, orientation, role);
  return QAbstractProxyModel::headerData(section, orientation, role);
}

TkvTrack* TkvSortFilterProxy::RowTrack(int row) const {
  // A row outside the table becomes -1, for which TrackAt gives null.
  return m_source ? m_source->TrackAt(SourceRowAt(row)) : nullptr;
}

// Whether new values in these columns could move, hide or show a row. Sorting depends on its keys
// only.
bool TkvSortFilterProxy::TouchesKeys(int firstColumn, int lastColumn) const {
  for (int column = firstColumn; column <= lastColumn; ++column) {
    const int key = m_source->KeyOf(column);
    for (const TkvSortKey& sortKey : m_sortKeys)
      if (sortKey.Key == key) return true;
  }
  // The filter may read any field.
  return !m_filter.IsEmpty();
}

bool TkvSortFilterProxy::StaysInPlace(int sourceRow) const {
  // True when the row was shown and no longer passes, or was hidden and now does.
  if (m_map.Filtered && (RowOfSource(sourceRow) >= 0) == m_source->MatchingRows(m_filter, {sourceRow}).empty())
    return false;
  // In order among all rows, so the order still holds when the filter goes.
  const std::vector<int>& order = m_map.Order;
  if (order.empty()) return true;
  const auto it = std::find(order.begin(), order.end(), sourceRow);
  if (it == order.end()) return false;
  // Only this row has changed, so the others are still in order and its two neighbours are enough:
  // with Order 4, 2, 7 and row 2 changed, it is compared with 4 and with 7. For several changed
  // rows this would not hold.
  if (it != order.begin() && m_source->CompareRows(*(it - 1), sourceRow, m_sortKeys) > 0) return false;
  return it + 1 == order.end() || m_source->CompareRows(sourceRow, *(it + 1), m_sortKeys) <= 0;
}

void TkvSortFilterProxy::SourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                           const QList<int>& roles) {
  if (!topLeft.isValid() || !bottomRight.isValid()) return;
  // The sort and filter run again only if they exist, read a changed column, and either several
  // rows changed or the single one no longer belongs where it is. An edit that leaves its row in
  // place thus costs no new sort.
  if (!Identity() && TouchesKeys(topLeft.column(), bottomRight.column()) &&
      (topLeft.row() != bottomRight.row() || !StaysInPlace(topLeft.row()))) {
    Apply(Compute(m_source->rowCount()));
    // Rows that stayed in place still show new values.
  }
  const int rows = rowCount();
  if (rows == 0) return;
  if (topLeft.row() == bottomRight.row()) {
    const int row = RowOfSource(topLeft.row());
    if (row >= 0) Q_EMIT dataChanged(index(row, topLeft.column()), index(row, bottomRight.column()), roles);
    return;
  }
  // Neighbouring source rows may be scattered here, so everything shown is reported as changed.
  Q_EMIT dataChanged(index(0, topLeft.column()), index(rows - 1, bottomRight.column()), roles);
}

void TkvSortFilterProxy::SourceAboutToBeReset() {
  // Opens one reset however many of the source's signals lead here; SourceReset closes only a
  // reset opened this way.
  if (m_resetting) return;
  m_resetting = true;
  beginResetModel();
}

void TkvSortFilterProxy::SourceReset() {
  if (!m_resetting) return;
  // The source has taken its new layout before it sends the end signal, so its rows can be read
  // here. The map must be ready before endResetModel, when the views start asking.
  m_map = Compute(m_source->rowCount());
  m_resetting = false;
  endResetModel();
}

void TkvSortFilterProxy::SourceLayoutAboutToBeChanged() {
  Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  m_layoutProxy = persistentIndexList();
  m_layoutSource.clear();
  // Kept as persistent indexes of the source, which the source moves along itself while it changes
  // its layout. They must be taken now, while the old map still fits.
  for (const QModelIndex& index : m_layoutProxy) m_layoutSource.push_back(mapToSource(index));
}

void TkvSortFilterProxy::SourceLayoutChanged() {
  m_map = Compute(m_source->rowCount());
  std::vector<int> rowOf(size_t(m_source->rowCount()), -1);
  const int rows = rowCount();
  for (int r = 0; r < rows; ++r) rowOf[size_t(SourceRowAt(r))] = r;
  QModelIndexList after;
  after.reserve(m_layoutProxy.size());
  for (const QPersistentModelIndex& source : m_layoutSource) {
    // By now the index names the track's new source row. It is invalid when the track has left the
    // list, and -1 comes out when the filter hides the row.
    const int row = source.isValid() ? rowOf[size_t(source.row())] : -1;
    after.push_back(row < 0 ? QModelIndex() : index(row, source.column()));
  }
  // Both lists run in step, old index and new one at the same place, so a lost row needs its
  // invalid index rather than being left out.
  changePersistentIndexList(m_layoutProxy, after);
  m_layoutProxy.clear();
  m_layoutSource.clear();
  Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
