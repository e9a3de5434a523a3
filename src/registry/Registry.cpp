#include "Registry.h"

#include "fileio/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvreg {
namespace {

constexpr qsizetype kMaxKeyNameLength = 255;
// Deeper trees only come from damaged or hostile files; the limit also keeps
// the recursive walks over the tree shallow.
constexpr qsizetype kMaxKeyDepth = 512;
// A settings store is small. Of a larger file only the beginning is read, and
// only so many keys and values are taken from a file, so that a hostile file
// cannot make us allocate without bound. A store cut by these limits is never
// written back: that would lose the rest of it.
constexpr qint64 kMaxStoreBytes = 8 * 1024 * 1024;
constexpr qsizetype kMaxStoreEntries = 100000;
// Up to this many entries a scan over the name hashes needs no table.
constexpr std::size_t kIndexThreshold = 16;

constexpr std::string_view kFileComment = "; KivoV2 settings\n";
constexpr qsizetype kWrapColumn = 78;

using KeyPath = QStringList;

std::string Utf8(const QString& s) { return s.toStdString(); }

// Names and texts of the file are UTF-8, but a file edited by hand or by
// another program may hold other bytes. Each byte that is not part of a well
// formed UTF-8 sequence is kept as a lone surrogate U+DC80..U+DCFF, so that
// it is written back as the same byte and a key keeps its name on a rewrite.
QString DecodeBytes(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return uchar(c) < 0x80; }))
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
  QString out;
  out.reserve(qsizetype(s.size()));
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = uchar(s[i]);
    if (lead < 0x80) {
      out += QChar(char16_t(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, code = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, code = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, code = lead & 0x07, least = 0x10000;
    bool good = length > 0 && i + length <= s.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto next = uchar(s[i + k]);
      good = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    good = good && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (!good) {
      out += QChar(char16_t(0xDC00 + lead));
      ++i;
    } else {
      if (code >= 0x10000) {
        out += QChar(QChar::highSurrogate(code));
        out += QChar(QChar::lowSurrogate(code));
      } else {
        out += QChar(char16_t(code));
      }
      i += length;
    }
  }
  return out;
}

// The bytes DecodeBytes read: kept bytes go back as they were.
QByteArray EncodeBytes(QStringView s) {
  const auto kept = [](char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; };
  if (std::none_of(s.begin(), s.end(), [&](QChar c) { return kept(c.unicode()); })) return s.toUtf8();
  QByteArray out;
  out.reserve(s.size() * 3);
  qsizetype start = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    // A low surrogate after a high one belongs to a pair, never to a byte.
    if (!kept(c) || (i > 0 && QChar::isHighSurrogate(s[i - 1].unicode()))) continue;
    out += s.sliced(start, i - start).toUtf8();
    out += char(c - 0xDC00);
    start = i + 1;
  }
  out += s.sliced(start).toUtf8();
  return out;
}

[[noreturn]] void ThrowTypeError(const QString& name) {
  throw RegistryError(Utf8(QStringLiteral("Invalid data type for '%1'").arg(name)));
}

bool IsValidKeyName(QStringView name) {
  if (name.isEmpty() || name.size() > kMaxKeyNameLength) return false;
  for (QChar c : name)
    if (c == u'\\' || c.category() == QChar::Other_Control) return false;
  return true;
}

// Names compare by simple case folding of each code point. Folding by hand,
// with a shortcut for ASCII, saves the allocation of a folded copy per lookup.
class NameReader {
 public:
  explicit NameReader(QStringView s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  char32_t Next() {
    const char16_t c = s_[i_++].unicode();
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? char32_t(c + 32) : char32_t(c);
    char32_t code = c;
    if (QChar::isHighSurrogate(c) && i_ < s_.size() && s_[i_].isLowSurrogate())
      code = QChar::surrogateToUcs4(c, s_[i_++].unicode());
    return QChar::toCaseFolded(code);
  }

 private:
  QStringView s_;
  qsizetype i_ = 0;
};

bool SameName(QStringView a, QStringView b) {
  NameReader x(a), y(b);
  while (!x.AtEnd() && !y.AtEnd())
    if (x.Next() != y.Next()) return false;
  return x.AtEnd() && y.AtEnd();
}

std::size_t NameHash(QStringView s) {
  std::size_t h = 1469598103934665603ull;
  for (NameReader r(s); !r.AtEnd();) h = (h ^ r.Next()) * 1099511628211ull;
  return h;
}

struct Value {
  QString name;
  ValueType type = ValueType::None;
  QString text;
  quint32 number = 0;
  QByteArray data;
};

// Items in creation order, found by name without regard to case.
template <class T>
class NamedList {
 public:
  static const QString& NameOf(const T& item) {
    if constexpr (requires { item->name; }) return item->name;
    else return item.name;
  }

  qsizetype IndexOf(QStringView name) const { return IndexOf(name, NameHash(name)); }
  qsizetype IndexOf(QStringView name, std::size_t hash) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < items_.size(); ++i)
        if (hashes_[i] == hash && SameName(NameOf(items_[i]), name)) return qsizetype(i);
      return -1;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask; slots_[s] >= 0; s = (s + 1) & mask) {
      const auto i = std::size_t(slots_[s]);
      if (hashes_[i] == hash && SameName(NameOf(items_[i]), name)) return qsizetype(i);
    }
    return -1;
  }
  T& At(qsizetype i) { return items_[std::size_t(i)]; }
  const T& At(qsizetype i) const { return items_[std::size_t(i)]; }
  const std::vector<T>& Items() const { return items_; }
  std::size_t Size() const { return items_.size(); }

  // The caller makes sure no item of that name is there yet.
  T& Append(T item) {
    const std::size_t hash = NameHash(NameOf(item));
    return Append(std::move(item), hash);
  }
  T& Append(T item, std::size_t hash) {
    items_.push_back(std::move(item));
    hashes_.push_back(hash);
    if (items_.size() * 2 > slots_.size()) Reindex();
    else Place(items_.size() - 1);
    return items_.back();
  }
  T Take(qsizetype i) {
    T item = std::move(items_[std::size_t(i)]);
    items_.erase(items_.begin() + i);
    hashes_.erase(hashes_.begin() + i);
    Reindex();
    return item;
  }

 private:
  // Open addressing over positions, at most half full; none for small lists.
  void Reindex() {
    slots_.clear();
    if (items_.size() <= kIndexThreshold) return;
    std::size_t size = 64;
    while (size < items_.size() * 2) size *= 2;
    slots_.assign(size, -1);
    for (std::size_t i = 0; i < items_.size(); ++i) Place(i);
  }
  void Place(std::size_t i) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hashes_[i] & mask;
    while (slots_[s] >= 0) s = (s + 1) & mask;
    slots_[s] = qsizetype(i);
  }

  std::vector<T> items_;
  std::vector<std::size_t> hashes_;  // NameHash of each item's name
  std::vector<qsizetype> slots_;     // positions in items_, -1 for free
};

struct Key {
  QString name;
  NamedList<Value> values;
  NamedList<std::unique_ptr<Key>> subKeys;

  const Value* FindValue(const QString& n) const {
    const qsizetype i = values.IndexOf(n);
    return i < 0 ? nullptr : &values.At(i);
  }
  Key* FindSubKey(const QString& n) const {
    const qsizetype i = subKeys.IndexOf(n);
    return i < 0 ? nullptr : subKeys.At(i).get();
  }
  Key& SubKey(const QString& n) {
    if (Key* k = FindSubKey(n)) return *k;
    auto k = std::make_unique<Key>();
    k->name = n;
    return *subKeys.Append(std::move(k));
  }
  // An existing value keeps the case of its name.
  void SetValue(Value v) {
    const std::size_t hash = NameHash(v.name);
    const qsizetype i = values.IndexOf(v.name, hash);
    if (i < 0) {
      values.Append(std::move(v), hash);
    } else {
      v.name = values.At(i).name;
      values.At(i) = std::move(v);
    }
  }
  bool RemoveValue(const QString& n) {
    const qsizetype i = values.IndexOf(n);
    if (i < 0) return false;
    values.Take(i);
    return true;
  }
  std::unique_ptr<Key> Clone() const {
    auto copy = std::make_unique<Key>();
    copy->name = name;
    for (const Value& v : values.Items()) copy->values.Append(v);
    for (const auto& sub : subKeys.Items()) copy->subKeys.Append(sub->Clone());
    return copy;
  }
  // Levels of keys below this one.
  qsizetype Height() const {
    qsizetype h = 0;
    for (const auto& sub : subKeys.Items()) h = std::max(h, sub->Height() + 1);
    return h;
  }
};

Key* FindKey(Key& root, const KeyPath& path) {
  Key* k = &root;
  for (const QString& n : path)
    if (!(k = k->FindSubKey(n))) return nullptr;
  return k;
}

Key& MakeKey(Key& root, const KeyPath& path) {
  Key* k = &root;
  for (const QString& n : path) k = &k->SubKey(n);
  return *k;
}

// The path spelled as the keys were created, as far as they exist.
KeyPath CanonicalPath(Key& root, const KeyPath& path) {
  KeyPath out;
  Key* k = &root;
  for (const QString& n : path) {
    k = k ? k->FindSubKey(n) : nullptr;
    out.append(k ? k->name : n);
  }
  return out;
}

bool IsSameOrBelow(const KeyPath& inner, const KeyPath& outer) {
  if (inner.size() < outer.size()) return false;
  for (qsizetype i = 0; i < outer.size(); ++i)
    if (!SameName(inner[i], outer[i])) return false;
  return true;
}

bool RemoveKey(Key& root, const KeyPath& path) {
  if (path.isEmpty()) return false;
  Key* parent = FindKey(root, path.mid(0, path.size() - 1));
  if (!parent) return false;
  const qsizetype i = parent->subKeys.IndexOf(path.last());
  if (i < 0) return false;
  parent->subKeys.Take(i);
  return true;
}

// One change of a session. The same code applies it to the session's view
// and replays it onto the store as it is on disk at flush time.
struct Change {
  enum class Kind { SetValue, DeleteValue, CreateKey, DeleteKey, MoveKey };
  Kind kind = Kind::SetValue;
  KeyPath path;
  KeyPath target;  // MoveKey
  bool deleteOld = false;
  Value value;  // SetValue; DeleteValue uses only the name
};

bool CanMove(Key& root, const KeyPath& from, const KeyPath& to) {
  if (from.isEmpty() || to.isEmpty() || IsSameOrBelow(to, from)) return false;
  const Key* src = FindKey(root, from);
  if (!src || FindKey(root, to)) return false;
  return to.size() + src->Height() <= kMaxKeyDepth;
}

bool Apply(Key& root, const Change& c) {
  switch (c.kind) {
    case Change::Kind::SetValue:
      MakeKey(root, c.path).SetValue(c.value);
      return true;
    case Change::Kind::DeleteValue: {
      Key* k = FindKey(root, c.path);
      return k && k->RemoveValue(c.value.name);
    }
    case Change::Kind::CreateKey:
      MakeKey(root, c.path);
      return true;
    case Change::Kind::DeleteKey:
      return RemoveKey(root, c.path);
    case Change::Kind::MoveKey: {
      if (!CanMove(root, c.path, c.target)) return false;
      auto copy = FindKey(root, c.path)->Clone();
      copy->name = c.target.last();
      MakeKey(root, c.target.mid(0, c.target.size() - 1)).subKeys.Append(std::move(copy));
      if (c.deleteOld) RemoveKey(root, c.path);
      return true;
    }
  }
  return false;
}

// ---- Reading the store file ----

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted string starting at s[pos] == '"'; pos ends after the closing quote.
// Unknown escapes are kept as written, so a hand-typed "C:\Music" survives.
std::optional<QString> ParseQuoted(std::string_view s, std::size_t& pos) {
  std::string out;  // used only once an escape turns up
  for (std::size_t i = pos + 1;;) {
    std::size_t stop = i;
    while (stop < s.size() && s[stop] != '"' && s[stop] != '\\') ++stop;
    if (stop >= s.size() || (s[stop] == '\\' && stop + 1 >= s.size()))
      return std::nullopt;  // unterminated
    const std::string_view plain = s.substr(i, stop - i);
    if (s[stop] == '"') {
      pos = stop + 1;
      if (out.empty()) return DecodeBytes(plain);
      out += plain;
      return DecodeBytes(out);
    }
    out += plain;
    switch (const char c = s[stop + 1]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += '\\'; out += c; break;
    }
    i = stop + 2;
  }
}

std::optional<quint32> ParseDword(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 8) return std::nullopt;
  quint32 v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | quint32(d);
  }
  return v;
}

// "00,a6, 53" as a .reg export writes it; one or two digits per byte.
std::optional<QByteArray> ParseHex(std::string_view s) {
  s = Trim(s);
  QByteArray out;
  if (s.empty()) return out;
  out.resize(qsizetype(s.size() / 2 + 1));
  char* p = out.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  while (true) {
    skipSpace();
    int byte = i < n ? HexDigit(s[i]) : -1;
    if (byte < 0) return std::nullopt;
    if (++i < n && HexDigit(s[i]) >= 0) byte = byte * 16 + HexDigit(s[i++]);
    *p++ = char(byte);
    skipSpace();
    if (i == n) break;
    if (s[i++] != ',') return std::nullopt;
  }
  out.truncate(p - out.data());
  return out;
}

class StoreParser {
 public:
  StoreParser(std::string_view text, Key& root) : text_(text), root_(root) {}
  // False when the file held more keys and values than are taken from it.
  bool Whole() const { return entries_ <= kMaxStoreEntries; }

  void Run() {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
    Key* current = &root_;
    std::string_view line;
    while (NextLine(line)) {
      line = Trim(line);
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') current = Header(line);
      else if (current) ValueLine(line, *current);
    }
  }

 private:
  bool NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

  bool Peek(std::string_view& line) const {
    if (pos_ >= text_.size()) return false;
    const std::size_t nl = text_.find('\n', pos_);
    line = text_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
    return true;
  }

  // The key a header names, or null when the header is damaged: the values
  // below it are then skipped until the next good header.
  Key* Header(std::string_view line) {
    if (line.size() < 2 || line.back() != ']') return nullptr;
    const std::string_view inner = line.substr(1, line.size() - 2);
    if (inner.empty()) return &root_;
    // Refuse overlong paths before decoding them (a name is at most 255
    // characters of at most 3 UTF-8 bytes each).
    if (inner.size() > std::size_t(kMaxKeyDepth) * (kMaxKeyNameLength * 3 + 1) ||
        std::count(inner.begin(), inner.end(), '\\') >= kMaxKeyDepth)
      return nullptr;
    const QString path = DecodeBytes(inner);
    const QList<QStringView> names = QStringView(path).split(u'\\');
    if (names.size() > kMaxKeyDepth) return nullptr;
    for (QStringView n : names)
      if (!IsValidKeyName(n)) return nullptr;
    Key* k = &root_;
    for (QStringView n : names) {
      const QString name = n.toString();
      Key* sub = k->FindSubKey(name);
      if (!sub) {
        if (!Budget()) return nullptr;
        sub = &k->SubKey(name);
      }
      k = sub;
    }
    return k;
  }

  void ValueLine(std::string_view line, Key& key) {
    Value v;
    std::size_t pos = 0;
    if (line.front() == '@') {
      pos = 1;
    } else if (line.front() == '"') {
      auto name = ParseQuoted(line, pos);
      if (!name) return;
      v.name = std::move(*name);
    } else {
      return;
    }
    std::string_view rest = Trim(line.substr(pos));
    if (!rest.starts_with('=')) return;
    rest = Trim(rest.substr(1));

    if (rest.starts_with('"')) {
      std::size_t end = 0;
      auto text = ParseQuoted(rest, end);
      if (!text || !Trim(rest.substr(end)).empty()) return;
      v.type = ValueType::String;
      v.text = std::move(*text);
    } else if (rest.starts_with("dword:")) {
      auto number = ParseDword(rest.substr(6));
      if (!number) return;
      v.type = ValueType::Integer;
      v.number = *number;
    } else if (rest.starts_with("hex:")) {
      auto data = ParseHex(JoinContinuation(rest.substr(4)));
      if (!data) return;
      v.type = ValueType::Binary;
      v.data = std::move(*data);
    } else {
      return;  // other kinds of .reg data and deletion marks mean nothing here
    }
    if (!Budget()) return;  // repeated names count too; they are rare
    key.SetValue(std::move(v));
  }

  // Long hex data goes on over lines ending in a backslash. A line that looks
  // like the start of something else ends it (the data is then damaged).
  std::string JoinContinuation(std::string_view first) {
    std::string joined(first);
    std::string_view next;
    while (!joined.empty() && joined.back() == '\\') {
      joined.pop_back();
      if (!Peek(next)) break;
      next = Trim(next);
      if (next.empty() || next.front() == '[' || next.front() == '"' || next.front() == '@' ||
          next.front() == ';')
        break;
      NextLine(next);
      joined += Trim(next);
    }
    return joined;
  }

  bool Budget() { return ++entries_ <= kMaxStoreEntries; }

  std::string_view text_;
  Key& root_;
  std::size_t pos_ = 0;
  qsizetype entries_ = 0;
};

// ---- Writing the store file ----

void AppendEscaped(QByteArray& out, const QString& s) {
  const QByteArray utf8 = EncodeBytes(s);
  for (char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c; break;
    }
  }
}

void AppendHex(QByteArray& out, const QByteArray& data) {
  static const char digits[] = "0123456789abcdef";
  qsizetype column = out.size() - (out.lastIndexOf('\n') + 1);
  int onLine = 0;
  for (qsizetype i = 0; i < data.size(); ++i) {
    const bool last = i + 1 == data.size();
    const qsizetype width = last ? 2 : 3;
    if (onLine > 0 && column + width > kWrapColumn) {
      out += "\\\n  ";
      column = 2;
      onLine = 0;
    }
    const auto byte = quint8(data[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
    if (!last) out += ',';
    column += width;
    ++onLine;
  }
}

void AppendValue(QByteArray& out, const Value& v) {
  if (v.name.isEmpty()) {
    out += '@';
  } else {
    out += '"';
    AppendEscaped(out, v.name);
    out += '"';
  }
  out += '=';
  switch (v.type) {
    case ValueType::String:
      out += '"';
      AppendEscaped(out, v.text);
      out += '"';
      break;
    case ValueType::Integer:
      out += "dword:";
      out += QByteArray::number(v.number, 16).rightJustified(8, '0');
      break;
    case ValueType::Binary:
    case ValueType::None:
      out += "hex:";
      AppendHex(out, v.data);
      break;
  }
  out += '\n';
}

void AppendKey(QByteArray& out, const Key& key, const QByteArray& path) {
  out += "\n[";
  out += path;
  out += "]\n";
  for (const Value& v : key.values.Items()) AppendValue(out, v);
  for (const auto& sub : key.subKeys.Items()) {
    QByteArray subPath = path;
    if (!subPath.isEmpty()) subPath += '\\';
    subPath += EncodeBytes(sub->name);
    AppendKey(out, *sub, subPath);
  }
}

QByteArray Serialize(const Key& root) {
  QByteArray out(kFileComment.data(), qsizetype(kFileComment.size()));
  if (root.values.Size() > 0) {
    out += "[]\n";
    for (const Value& v : root.values.Items()) AppendValue(out, v);
  }
  for (const auto& sub : root.subKeys.Items()) AppendKey(out, *sub, EncodeBytes(sub->name));
  // The first section needs no blank line before it.
  if (root.values.Size() == 0 && out.size() > qsizetype(kFileComment.size()))
    out.remove(qsizetype(kFileComment.size()), 1);
  return out;
}

// ---- The file on disk ----

QString ErrnoText(int error) { return qt_error_string(error); }  // thread-safe, unlike strerror

struct FileStamp {
  bool exists = false;
  qint64 size = 0;
  qint64 mtimeNs = 0;
  quint64 inode = 0;
  quint64 device = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
  return {true, qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          quint64(st.st_ino), quint64(st.st_dev)};
}

FileStamp StatFile(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return StampOf(st);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the store; a missing file is an empty store. The stamp is taken from
// the open file so that it describes exactly what was read. whole is false
// when the file is larger than what is read of it.
bool ReadStoreFile(const QString& path, QByteArray& data, FileStamp& stamp, bool& whole,
                   QString& error) {
  data.clear();
  stamp = {};
  whole = true;
  FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return true;  // no store yet
    error = ErrnoText(e);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    error = ErrnoText(e);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = QStringLiteral("not a regular file");
    return false;
  }
  stamp = StampOf(st);
  const qint64 want = std::min<qint64>(st.st_size, kMaxStoreBytes);
  data.resize(qsizetype(want));
  qint64 got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd.get(), data.data() + got, std::size_t(want - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      error = ErrnoText(e);
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  data.truncate(qsizetype(got));
  if (st.st_size > kMaxStoreBytes) {
    whole = false;
    std::fprintf(stderr, "KivoV2: settings store '%s' is too large; only its beginning is read\n",
                 QFile::encodeName(path).constData());
  }
  return true;
}

// whole is cleared when the file held more entries than are taken from it.
std::unique_ptr<Key> ParseStore(const QByteArray& data, bool& whole) {
  auto root = std::make_unique<Key>();
  StoreParser parser(std::string_view(data.constData(), std::size_t(data.size())), *root);
  parser.Run();
  if (!parser.Whole()) {
    whole = false;
    std::fprintf(stderr, "KivoV2: settings store has more than %lld keys and values; only the "
                 "first are read\n", static_cast<long long>(kMaxStoreEntries));
  }
  return root;
}

QString NotWholeText(const QString& file) {
  return QStringLiteral(
             "The settings store '%1' is larger than KivoV2 reads (%2 bytes, %3 keys and values); "
             "it is kept as it is and the settings are not saved")
      .arg(file)
      .arg(kMaxStoreBytes)
      .arg(kMaxStoreEntries);
}

// Holds an exclusive flock for the time of one flush. flock locks belong to
// the open file, so two sessions in one process exclude each other as well.
class StoreLock {
 public:
  explicit StoreLock(const QString& path)
      : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_.get() < 0) {
      const int e = errno;
      throw RegistryError(
          Utf8(QStringLiteral("Cannot open the settings lock file '%1': %2").arg(path, ErrnoText(e))));
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      const int e = errno;
      if (e != EINTR)
        throw RegistryError(
            Utf8(QStringLiteral("Cannot lock the settings store '%1': %2").arg(path, ErrnoText(e))));
    }
  }
  ~StoreLock() { ::flock(fd_.get(), LOCK_UN); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  FileDescriptor fd_;
};

}  // namespace

struct Registry::Impl {
  QString folder;
  QString rootName;
  Access access = Access::ReadWrite;

  bool loaded = false;
  // The store as this session sees it: the file as last read plus the journal.
  std::unique_ptr<Key> root = std::make_unique<Key>();
  std::vector<Change> journal;
  FileStamp stamp;
  std::optional<KeyPath> current;  // empty while no key is open

  QString StoreFile() const { return Registry::StoreFileName(folder); }
  bool ReadOnly() const { return access == Access::ReadOnly; }

  void EnsureLoaded() {
    if (!loaded) Load();
  }

  // Reads the file and puts the pending changes back on top.
  void Load() {
    QByteArray data;
    QString error;
    FileStamp newStamp;
    bool whole = true;
    if (!ReadStoreFile(StoreFile(), data, newStamp, whole, error)) {
      newStamp = {};  // so that Refresh tries again
      std::fprintf(stderr, "KivoV2: cannot read the settings store '%s': %s\n",
                   QFile::encodeName(StoreFile()).constData(), error.toLocal8Bit().constData());
    }
    auto fresh = ParseStore(data, whole);
    for (const Change& c : journal) Apply(*fresh, c);
    root = std::move(fresh);
    stamp = newStamp;
    loaded = true;
  }

  std::optional<KeyPath> Resolve(const QString& path) const {
    KeyPath result;
    QStringView rest(path);
    if (rest.startsWith(u'\\')) rest = rest.mid(1);
    else if (current) result = *current;
    if (rest.endsWith(u'\\')) rest.chop(1);
    if (rest.isEmpty()) return result;
    for (QStringView name : rest.split(u'\\')) {
      if (!IsValidKeyName(name)) return std::nullopt;
      result.append(name.toString());
    }
    if (result.size() > kMaxKeyDepth) return std::nullopt;
    return result;
  }

  // The key reads go to: the current one, or the root when none is open.
  const Key* ReadKey() {
    EnsureLoaded();
    return current ? FindKey(*root, *current) : root.get();
  }

  const Value* FindValue(const QString& name) {
    const Key* k = ReadKey();
    return k ? k->FindValue(name) : nullptr;
  }

  void Record(Change c) {
    if (!Apply(*root, c)) return;
    // A session that writes one value over and over keeps one entry for it.
    if (c.kind == Change::Kind::SetValue && !journal.empty()) {
      Change& last = journal.back();
      if (last.kind == Change::Kind::SetValue && SameName(last.value.name, c.value.name) &&
          last.path.size() == c.path.size() && IsSameOrBelow(last.path, c.path)) {
        c.value.name = last.value.name;
        last.value = std::move(c.value);
        return;
      }
    }
    journal.push_back(std::move(c));
  }

  void WriteValue(Value v) {
    if (ReadOnly())
      throw RegistryError(
          Utf8(QStringLiteral("The settings store is read-only: cannot write '%1'").arg(v.name)));
    if (!current)
      throw RegistryError(Utf8(QStringLiteral("No settings key is open to write '%1'").arg(v.name)));
    EnsureLoaded();
    Change c;
    c.kind = Change::Kind::SetValue;
    c.path = *current;
    c.value = std::move(v);
    Record(std::move(c));
  }
};

Registry::Registry(const QString& folder, const QString& rootName, Access access)
    : d(std::make_unique<Impl>()) {
  d->folder = folder;
  d->rootName = rootName;
  d->access = access;
}

Registry::~Registry() {
  try {
    Flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KivoV2: settings were not saved: %s\n", e.what());
  }
}

QString Registry::FileName() const { return d->StoreFile(); }

QString Registry::StoreFileName(const QString& folder) { return folder + QLatin1String("/registry.reg"); }

bool Registry::OpenKey(const QString& path, bool canCreate) {
  d->EnsureLoaded();
  const auto resolved = d->Resolve(path);
  if (!resolved) return false;
  if (!FindKey(*d->root, *resolved)) {
    if (!canCreate || d->ReadOnly()) return false;
    d->Record({Change::Kind::CreateKey, *resolved, {}, false, {}});
  }
  d->current = CanonicalPath(*d->root, *resolved);
  return true;
}

void Registry::CloseKey() {
  d->current.reset();
  Flush();
}

bool Registry::HasCurrentKey() const { return d->current.has_value(); }

QString Registry::CurrentPath() const { return d->current ? d->current->join(u'\\') : QString(); }

QString Registry::RootName() const { return d->rootName; }

bool Registry::KeyExists(const QString& path) const {
  d->EnsureLoaded();
  const auto resolved = d->Resolve(path);
  return resolved && FindKey(*d->root, *resolved);
}

bool Registry::CreateKey(const QString& path) {
  d->EnsureLoaded();
  const auto resolved = d->Resolve(path);
  if (!resolved) return false;
  if (FindKey(*d->root, *resolved)) return true;
  if (d->ReadOnly()) return false;
  d->Record({Change::Kind::CreateKey, *resolved, {}, false, {}});
  return true;
}

bool Registry::DeleteKey(const QString& path) {
  if (d->ReadOnly()) return false;
  d->EnsureLoaded();
  const auto resolved = d->Resolve(path);
  if (!resolved || resolved->isEmpty() || !FindKey(*d->root, *resolved)) return false;
  d->Record({Change::Kind::DeleteKey, *resolved, {}, false, {}});
  return true;
}

bool Registry::MoveKey(const QString& oldPath, const QString& newPath, bool deleteOld) {
  if (d->ReadOnly()) return false;
  d->EnsureLoaded();
  const auto from = d->Resolve(oldPath);
  const auto to = d->Resolve(newPath);
  if (!from || !to || !CanMove(*d->root, *from, *to)) return false;
  d->Record({Change::Kind::MoveKey, *from, *to, deleteOld, {}});
  return true;
}

QStringList Registry::GetKeyNames() const {
  QStringList names;
  if (const Key* k = d->ReadKey())
    for (const auto& sub : k->subKeys.Items()) names.append(sub->name);
  return names;
}

QStringList Registry::GetValueNames() const {
  QStringList names;
  if (const Key* k = d->ReadKey())
    for (const Value& v : k->values.Items()) names.append(v.name);
  return names;
}

bool Registry::ValueExists(const QString& name) const { return d->FindValue(name) != nullptr; }

ValueType Registry::GetDataType(const QString& name) const {
  const Value* v = d->FindValue(name);
  return v ? v->type : ValueType::None;
}

bool Registry::DeleteValue(const QString& name) {
  if (d->ReadOnly() || !d->current || !d->FindValue(name)) return false;
  Change c;
  c.kind = Change::Kind::DeleteValue;
  c.path = *d->current;
  c.value.name = name;
  d->Record(std::move(c));
  return true;
}

QString Registry::ReadString(const QString& name) const {
  const Value* v = d->FindValue(name);
  if (!v) return {};
  if (v->type != ValueType::String) ThrowTypeError(name);
  return v->text;
}

qint32 Registry::ReadInteger(const QString& name) const {
  const Value* v = d->FindValue(name);
  if (!v || v->type != ValueType::Integer) ThrowTypeError(name);
  return qint32(v->number);
}

QByteArray Registry::ReadBinary(const QString& name) const {
  const Value* v = d->FindValue(name);
  if (!v) return {};
  if (v->type != ValueType::Binary) ThrowTypeError(name);
  return v->data;
}

double Registry::ReadFloat(const QString& name) const {
  const Value* v = d->FindValue(name);
  if (!v) return 0.0;
  if (v->type != ValueType::Binary || v->data.size() != qsizetype(sizeof(double))) ThrowTypeError(name);
  return std::bit_cast<double>(qFromLittleEndian<quint64>(v->data.constData()));
}

void Registry::WriteString(const QString& name, const QString& value) {
  Value v;
  v.name = name;
  v.type = ValueType::String;
  v.text = value;
  d->WriteValue(std::move(v));
}

void Registry::WriteInteger(const QString& name, qint32 value) {
  Value v;
  v.name = name;
  v.type = ValueType::Integer;
  v.number = quint32(value);
  d->WriteValue(std::move(v));
}

void Registry::WriteBinary(const QString& name, const QByteArray& value) {
  Value v;
  v.name = name;
  v.type = ValueType::Binary;
  v.data = value;
  d->WriteValue(std::move(v));
}

void Registry::WriteFloat(const QString& name, double value) {
  QByteArray bytes(qsizetype(sizeof(double)), Qt::Uninitialized);
  qToLittleEndian(std::bit_cast<quint64>(value), bytes.data());
  WriteBinary(name, bytes);
}

void Registry::Flush() {
  if (d->journal.empty()) return;
  const QString file = d->StoreFile();
  if (!QDir().mkpath(d->folder))
    throw RegistryError(Utf8(QStringLiteral("Cannot create the settings folder '%1'").arg(d->folder)));

  const StoreLock lock(file + QLatin1String(".lock"));
  QByteArray data;
  FileStamp ignored;
  QString error;
  bool whole = true;
  if (!ReadStoreFile(file, data, ignored, whole, error))
    throw RegistryError(Utf8(QStringLiteral("Cannot read the settings store '%1': %2").arg(file, error)));
  // Writing back only the part that was read would cut the store.
  if (!whole) throw RegistryError(Utf8(NotWholeText(file)));
  auto fresh = ParseStore(data, whole);
  if (!whole) throw RegistryError(Utf8(NotWholeText(file)));
  for (const Change& c : d->journal) Apply(*fresh, c);
  if (!kvio::WriteFileAtomically(file, Serialize(*fresh), &error))
    throw RegistryError(Utf8(QStringLiteral("Cannot write the settings store '%1': %2").arg(file, error)));

  // Taken under the lock, so the stamp is that of the file just written.
  d->stamp = StatFile(file);
  d->root = std::move(fresh);
  d->journal.clear();
  d->loaded = true;
}

void Registry::Refresh() {
  if (!d->loaded) {
    d->Load();
    return;
  }
  if (StatFile(d->StoreFile()) != d->stamp) d->Load();
}

}  // namespace kvreg
