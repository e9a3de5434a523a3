#include "tools/Json.h"

#include <charconv>
#include <iterator>
#include <vector>

#include "library/Tracklist_kv.h"

namespace {

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
int Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // no overlong forms
    else if (lead == 0xED)
      high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

struct FlagText {
  quint16 Bit;
  QByteArray Json;  // quoted
};

// The named flags with their texts ready as JSON strings; the names come from
// the track class so kvtool and the program always agree.
const std::vector<FlagText>& FlagTexts() {
  static const std::vector<FlagText> texts = [] {
    std::vector<FlagText> result;
    for (int i = 0; i < 16; ++i) {
      const auto bit = static_cast<quint16>(1u << i);
      const QByteArray text = TkvTrack::StateText(bit).toUtf8();
      if (text.isEmpty()) continue;
      QByteArray json;
      AppendJsonString(json, text);
      result.push_back({bit, json});
    }
    return result;
  }();
  return texts;
}

}  // namespace

void AppendJsonString(QByteArray& out, QByteArrayView utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append('"');
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  const unsigned char* run = p;  // start of the bytes that go out as they are
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      if (const int n = Utf8SequenceLength(p, end)) {
        p += n;
        continue;
      }
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      out.append(escaped, 2);
    } else if (c < 0x20) {
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, 6);
    } else {
      out.append("\\ufffd", 6);
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out.append('"');
}

void AppendJsonNumber(QByteArray& out, long long value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr - digits);
}

void AppendJsonFlags(QByteArray& out, quint16 flags) {
  out.append('[');
  bool first = true;
  for (const FlagText& flag : FlagTexts()) {
    if (!(flags & flag.Bit)) continue;
    if (!first) out.append(',');
    out.append(flag.Json);
    first = false;
  }
  out.append(']');
}
