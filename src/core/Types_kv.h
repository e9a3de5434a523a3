// Enumerations shared by several subsystems, and the set type over them.
// The value names are also the texts under which settings store them.
#pragma once

#include <QMetaEnum>
#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <type_traits>

namespace kv {
Q_NAMESPACE

// Kinds of audio file the program can register itself for.
enum TkvFileType {
  ftMP3, ftWMA, ftWaveWavPack, ftCD, ftMonkey, ftMusePack, ftVorbisOptim, ftAC3, ftTrueAudio,
  ftSpeex, ftFLAC, ftALAC, ftAIFF, ftMPEG, ftNetRadio, ftMidi, ftMods
};
Q_ENUM_NS(TkvFileType)

enum TkvRatingType {
  rtNone, rtOutstanding, rtVeryGood, rtGood, rtNormal, rtBad, rtVeryBad, rtTerrible
};
Q_ENUM_NS(TkvRatingType)

// Folder scheme of the organizer.
enum TkvOrganizeDirPart {
  odpNone, odpArtist, odpAlbum, odpArtist_Album, odpAlbum_Artist, odpArtistSubAlbum,
  odpGenreSubArtist_Album, odpGenreSubArtistSubAlbum
};
Q_ENUM_NS(TkvOrganizeDirPart)

// File name parts of the organizer.
enum TkvOrganizeFilePart { ofpNone, ofpTrackNumber, ofpArtist, ofpTitle, ofpAlbumName, ofpGenre };
Q_ENUM_NS(TkvOrganizeFilePart)

// When the tray icon and the desk band show.
enum TkvItemVisibility { ivAlways, ivMinimized, ivNever };
Q_ENUM_NS(TkvItemVisibility)

// What Enter and a double click do in a list view.
enum TkvDefaultAction { dacPlay, dacQueue };
Q_ENUM_NS(TkvDefaultAction)

// Look of the toolkit's controls when the native style is off.
enum TcxLookAndFeelKind { lfFlat, lfStandard, lfUltraFlat, lfOffice11 };
Q_ENUM_NS(TcxLookAndFeelKind)

// Style of group rows in the list views.
enum TcxGridGroupRowStyle { grsStandard, grsOffice11 };
Q_ENUM_NS(TcxGridGroupRowStyle)

}  // namespace kv

using kv::TcxGridGroupRowStyle;
using kv::TcxLookAndFeelKind;
using kv::TkvDefaultAction;
using kv::TkvFileType;
using kv::TkvItemVisibility;
using kv::TkvOrganizeDirPart;
using kv::TkvOrganizeFilePart;
using kv::TkvRatingType;
using enum kv::TkvFileType;
using enum kv::TkvRatingType;
using enum kv::TkvOrganizeDirPart;
using enum kv::TkvOrganizeFilePart;
using enum kv::TkvItemVisibility;
using enum kv::TkvDefaultAction;
using enum kv::TcxLookAndFeelKind;
using enum kv::TcxGridGroupRowStyle;

// The value names of an enumeration, in order.
template <class E>
QStringList EnumNames() {
  const QMetaEnum meta = QMetaEnum::fromType<E>();
  QStringList names;
  for (int i = 0; i < meta.keyCount(); ++i) names << QString::fromLatin1(meta.key(i));
  return names;
}
template <class E>
QString EnumName(E value) {
  return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}

// Display names of the ratings, indexed by TkvRatingType.
QString RatingName(TkvRatingType rating);

// Settings store hooks for set types: how a set of a given meta type turns
// into bits over the ordinals of its element enumeration and back.
struct TkvSetTypeInfo {
  QMetaEnum Element;
  quint32 (*ToBits)(const QVariant&);
  QVariant (*FromBits)(quint32);
};
std::optional<TkvSetTypeInfo> SetTypeInfo(int metaTypeId);
void RegisterSetType(int metaTypeId, const TkvSetTypeInfo& info);

// A set over an enumeration whose values are the ordinals 0 to 31.
template <class E>
class TkvSet {
  static_assert(std::is_enum_v<E>);

 public:
  TkvSet() { EnsureRegistered(); }
  TkvSet(std::initializer_list<E> members) : TkvSet() {
    for (E e : members) Include(e);
  }
  static TkvSet FromBits(quint32 bits) {
    TkvSet s;
    s.m_bits = bits;
    return s;
  }

  bool Contains(E e) const { return InRange(e) && (m_bits & Bit(e)); }
  TkvSet& Include(E e) {
    if (InRange(e)) m_bits |= Bit(e);
    return *this;
  }
  TkvSet& Exclude(E e) {
    if (InRange(e)) m_bits &= ~Bit(e);
    return *this;
  }
  bool IsEmpty() const { return m_bits == 0; }
  quint32 Bits() const { return m_bits; }
  int Count() const { return __builtin_popcount(m_bits); }
  friend bool operator==(const TkvSet&, const TkvSet&) = default;

 private:
  static bool InRange(E e) { return int(e) >= 0 && int(e) < 32; }
  static quint32 Bit(E e) { return quint32(1) << int(e); }
  static void EnsureRegistered() {
    static const bool registered = [] {
      RegisterSetType(QMetaType::fromType<TkvSet<E>>().id(),
                      {QMetaEnum::fromType<E>(),
                       [](const QVariant& v) { return v.value<TkvSet<E>>().Bits(); },
                       [](quint32 bits) { return QVariant::fromValue(TkvSet<E>::FromBits(bits)); }});
      return true;
    }();
    (void)registered;
  }

  quint32 m_bits = 0;
};

using TkvFileTypes = TkvSet<TkvFileType>;
using TkvRatingTypes = TkvSet<TkvRatingType>;
