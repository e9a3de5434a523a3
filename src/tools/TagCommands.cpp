/*
 * Prints the tags of audio files as JSON lines and writes changed tags back, through the program's
 * own tag code. Both commands check their arguments and then call PrepareTagRun, which has to come
 * before tags are read or word rules applied. Each file gets a track list of its own, and failures
 * inside the tag code come back through the flag of one shared presenter, taken after each read or
 * write. The tags command goes on after a bad file. settag gathers its options in one request,
 * applies it to the files in order and stops at the first failure.
 */
#include "tools/TagCommands.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "core/MessageBoxes_kv.h"
#include "core/Services_kv.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/FilenameMask_kv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"
#include "tools/CommandLine.h"
#include "tools/Json.h"

const char kTagsCommandHelp[] =
    "Usage: kvtool tags FILE...\n"
    "\n"
    "Reads the tags of each audio file as the program does (an ID3v2.3 or 2.4\n"
    "tag when the file has one, otherwise whatever tag TagLib finds) and prints\n"
    "one compact JSON object (UTF-8) per file and line, with the keys:\n"
    "\n"
    "  file                       the file as given\n"
    "  artist, title, album, albumArtist, genre, trackNo, year, comment   text\n"
    "  rating                     number, 0 (none) to 7\n"
    "  playCount                  number\n"
    "  duration                   number: whole seconds of audio\n"
    "  bitRate                    text: kbit/s of the audio\n"
    "  flags                      array of the texts of the set state flags,\n"
    "                             in bit order (\"Tag not Found\", \"Tag not\n"
    "                             Valid\", \"Tag is ReadOnly\", ...)\n"
    "  flagBits                   number: the whole flag word\n"
    "  picture                    true when the tag holds a picture\n"
    "\n"
    "The texts are printed as the file holds them; the word rules are not\n"
    "applied. An empty title becomes the file name without its extension.\n"
    "A file that cannot be read, or whose tag is damaged, is reported on\n"
    "standard error; the others are still printed and the exit status is 1.\n";

const char kSetTagCommandHelp[] =
    "Usage: kvtool settag [OPTIONS] FILE\n"
    "       kvtool settag --from-filename=PATTERN [OPTIONS] FILE...\n"
    "\n"
    "Reads the tags of each audio file as the program does, changes the given\n"
    "fields and writes them back the way the program saves edited tags: an\n"
    "MP3 file gets an ID3v2.3 tag (other frames of the tag are kept); FLAC,\n"
    "Ogg (.ogg, .oga), Opus and M4A files get Vorbis comments or MP4 atoms\n"
    "through TagLib when the program's setting \"Write tags of FLAC, Ogg,\n"
    "Opus and M4A files\" is on or --write-other-formats is given. Each file\n"
    "is changed completely or not at all.\n"
    "\n"
    "  --title=TEXT  --artist=TEXT  --album=TEXT  --albumartist=TEXT\n"
    "  --year=TEXT   --track=TEXT   --genre=TEXT  --comment=TEXT\n"
    "  --rating=N          0 (none) to 7\n"
    "  --playcount=N       0 or more\n"
    "  --picture=FILE      store this picture (JPEG, PNG, ...) in the tag\n"
    "  --no-picture        remove every picture from the tag\n"
    "  --from-filename=PATTERN  take fields from each file's name, as the\n"
    "                      program's filename-to-tag wizard does: %1 artist,\n"
    "                      %2 title, %3 album, %4 genre, %5 track number,\n"
    "                      %6 year, %7 album artist, %0 a part to skip; the\n"
    "                      text between them separates the parts, matched\n"
    "                      from the right (\"%5 - %1 - %2\")\n"
    "  --include-path      match the pattern against the whole path, not only\n"
    "                      the file name (\"%1/%3/%5 - %2\")\n"
    "  --underscores       read \"_\" in names as blanks before matching\n"
    "  --dry-run           write nothing; print for each file one JSON object\n"
    "                      (UTF-8) with \"file\" and the fields that would be\n"
    "                      set: trackNo, artist, title, album, albumArtist,\n"
    "                      genre, year\n"
    "  --word-rules        apply the word rules (capitalisation and the word\n"
    "                      lists of the program) to title, artist, album and\n"
    "                      album artist; off unless given\n"
    "  --write-other-formats  write FLAC, Ogg, Opus and M4A files for this run\n"
    "                      even when the program's setting is off\n"
    "\n"
    "A track number of one digit is written with a leading 0. The program's\n"
    "other tag options (removing a GEOB frame, advanced masks) are taken from\n"
    "its settings, which kvtool never changes. Other formats cannot take tags.\n"
    "Files are written in the order given; the first that cannot be written\n"
    "ends the run: the files before it stay written, it stays as it was, and\n"
    "the files after it are not touched (all of them are named).\n"
    "\n"
    "Exit status: 0 written, 1 a file or the picture cannot be read or a tag\n"
    "cannot be written, 2 bad arguments.\n";

namespace {

// A function for this file alone, kept in the unnamed namespace. Including ProgramLibrary.h here
// as well would make each call ambiguous between the two.
void PrintError(const QString& text) {
  std::fflush(stdout);
  std::fputs(text.toLocal8Bit().constData(), stderr);
  std::fputc('\n', stderr);
}

// Message boxes of the tag code go to standard error, and count as failure.
class TkvStderrPresenter : public IkvMessagePresenter {
 public:
  bool Present(TkvMessageKind, const QString&, const QString& text) override {
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    PrintError(QStringLiteral("kvtool: ") + line);
    m_failed = true;
    return false;
  }
  // Hands over the flag and clears it, so a failure counts for one file only: after a damaged
  // first file it gives true, after a good second one false.
  bool TakeFailed() { return std::exchange(m_failed, false); }

 private:
  bool m_failed = false;
};

TkvStderrPresenter& Presenter() {
  // Built on first use and kept until the process ends, as PrepareTagRun hands its address to the
  // message code.
  static TkvStderrPresenter presenter;
  return presenter;
}

// The tag code as the program runs it, with the word rules as asked; the
// user's settings are read but never written back.
void PrepareTagRun(bool wordRules) {
  // A message log inherited from the program's environment would swallow them.
  qunsetenv("KIVO_MESSAGE_LOG");
  SetMessagePresenter(&Presenter());
  StartServices({TkvServiceLevel::slTags, true});
  // Set after StartServices, so that the option given and not the user's own setting decides for
  // this run.
  TagSettings().SetUseWordRules(wordRules);
  // The user's word lists (only read), so kvtool formats as the program does.
  if (wordRules) LoadWordLists();
}

// The reason a file cannot be read, or none.
std::optional<QString> UnreadableReason(const QString& fileName) {
  const QFileInfo info(fileName);
  // A missing file and a folder get the system's own error texts; other causes, such as missing
  // rights, show when the file is opened. It is opened for reading only and closed again on
  // return.
  if (!info.exists()) return QString::fromLocal8Bit(std::strerror(ENOENT));
  if (info.isDir()) return QString::fromLocal8Bit(std::strerror(EISDIR));
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) return file.errorString();
  return std::nullopt;
}

void AppendText(QByteArray& out, const char* key, const QString& text) {
  // key brings the punctuation in front of the value with it: the opening brace, the quoted name
  // and the colon.
  out.append(key);
  AppendJsonText(out, text);
}

void AppendTagsJson(QByteArray& out, const QString& file, const TkvTrack& track) {
  AppendText(out, "{\"file\":", file);
  // append returns out itself, so the key is in place before the helper adds the value behind it.
  // Every key is printed for every track, even with an empty text, so readers need not test for
  // missing ones; DryRunJson, by contrast, leaves empty fields out.
  AppendJsonString(out.append(",\"artist\":"), track.Utf8(TkvTrack::txArtist));
  AppendJsonString(out.append(",\"title\":"), track.Utf8(TkvTrack::txTitle));
  AppendJsonString(out.append(",\"album\":"), track.Utf8(TkvTrack::txAlbum));
  AppendJsonString(out.append(",\"albumArtist\":"), track.Utf8(TkvTrack::txAlbumArtist));
  AppendJsonString(out.append(",\"genre\":"), track.Utf8(TkvTrack::txGenre));
  AppendJsonString(out.append(",\"trackNo\":"), track.Utf8(TkvTrack::txTrackNo));
  AppendJsonString(out.append(",\"year\":"), track.Utf8(TkvTrack::txYear));
  AppendJsonString(out.append(",\"comment\":"), track.Utf8(TkvTrack::txComment));
  AppendJsonNumber(out.append(",\"rating\":"), track.Rating());
  AppendJsonNumber(out.append(",\"playCount\":"), track.PlayCount());
  AppendJsonNumber(out.append(",\"duration\":"), track.Duration());
  AppendJsonString(out.append(",\"bitRate\":"), track.Utf8(TkvTrack::txBitRate));
  AppendJsonFlags(out.append(",\"flags\":"), track.Flags());
  AppendJsonNumber(out.append(",\"flagBits\":"), track.Flags());
  out.append(",\"picture\":");
  out.append(track.HasFlag(tfTagHasImage) ? "true" : "false");
  out.append("}\n");
}

// Writes out to standard output; false (reported) when it cannot.
bool PrintLine(const QByteArray& out) {
  // fwrite may only fill the buffer, so a full disk can show first in fflush; both must succeed. A
  // count short of the whole is a failure too.
  if (std::fwrite(out.constData(), 1, size_t(out.size()), stdout) == size_t(out.size()) && std::fflush(stdout) == 0)
    return true;
  PrintError(QStringLiteral("kvtool: cannot write the output: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  return false;
}

// A whole number of ASCII digits within [0, max], or none.
std::optional<qint64> Number(const QString& text, qint64 max) {
  // Ten digits are enough for the largest play count, 2147483647, and keep value far from
  // overflow. Signs, blanks and an empty text give none; with max 7, the text 07 gives 7 and 8
  // gives none.
  if (text.isEmpty() || text.size() > 10) return std::nullopt;
  qint64 value = 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

int RunTagsCommand(const QStringList& args) {
  TkvCommandLine line("tags", kTagsCommandHelp);
  if (const auto done = line.Parse(args)) return *done;
  const QStringList files = line.Positional();
  if (files.isEmpty()) return line.Usage(QStringLiteral("tags needs a file"));

  PrepareTagRun(false);
  bool failed = false;
  QByteArray out;
  for (const QString& file : files) {
    // An unreadable file prints no object at all, whereas a damaged tag further down still prints
    // what the track holds; both make the status 1.
    if (const auto reason = UnreadableReason(file)) {
      PrintError(QStringLiteral("kvtool: cannot read %1: %2").arg(file, *reason));
      failed = true;
      continue;
    }
    TkvTrackList list;
    TkvTrack* track = list.AddNew();
    // Only what reading finds shows, not the marks of a newly added track.
    track->SetFlags(0);
    // Named after the flags are cleared, so that marks set by the naming itself are kept.
    track->SetFileName(file);
    ReadTrackTags(&list, *track);
    if (Presenter().TakeFailed()) failed = true;
    out.clear();
    AppendTagsJson(out, file, *track);
    if (!PrintLine(out)) return 1;
  }
  return failed ? 1 : 0;
}

namespace {

// The text fields settag can set, by option name.
struct TkvTextOption {
  const char* Name;
  void (TkvTrack::*Set)(const QString&);
};
// Each row serves three steps of settag: the option is registered, counted as something to set,
// and applied through its setter. A new text field needs a row here and a line in the help, but no
// further code.
const TkvTextOption kTextOptions[] = {
    {"title", &TkvTrack::SetTitle}, {"artist", &TkvTrack::SetArtist},
    {"album", &TkvTrack::SetAlbum}, {"albumartist", &TkvTrack::SetAlbumArtist},
    {"year", &TkvTrack::SetYear},   {"track", &TkvTrack::SetTrackNo},
    {"genre", &TkvTrack::SetGenre}, {"comment", &TkvTrack::SetComment},
};

// The mask fields as the dry run prints them, in the wizard's column order.
struct TkvMaskKey {
  int Field;
  const char* Key;
  // True for the fields the word rules change; track number, genre and year keep their text.
  bool WordRules;
};
const TkvMaskKey kMaskKeys[] = {
    {mfTrackNo, "trackNo", false}, {mfArtist, "artist", true}, {mfTitle, "title", true},
    {mfAlbum, "album", true},      {mfAlbumArtist, "albumArtist", true}, {mfGenre, "genre", false},
    {mfYear, "year", false},
};

struct TkvSetTagRequest {
  // Points to a local of RunSetTagCommand, so a request must not outlive that call.
  const TkvCommandLine* Line = nullptr;
  // Empty means not given, which differs from 0: --rating=0 sets the rating to none, while no
  // option leaves it as read.
  std::optional<qint64> Rating, PlayCount;
  QString PictureSource;  // a checked copy of the picture, or empty
  bool NoPicture = false;
  std::optional<TkvFilenameMask> Mask;
  bool IncludePath = false;
  bool Underscores = false;
};

// What the pattern gives for the file, as it would be set.
QByteArray DryRunJson(const QString& file, const TkvMaskValues& values, bool wordRules) {
  // Works on the name and the values alone: the file is not opened and need not exist.
  QByteArray out;
  AppendText(out, "{\"file\":", file);
  for (const TkvMaskKey& key : kMaskKeys) {
    QString value = values[size_t(key.Field)];
    // An empty part gets no key, so when the pattern gives nothing the object holds the file
    // alone.
    if (value.isEmpty()) continue;
    if (wordRules && key.WordRules) value = ApplyWordRules(value).trimmed();
    out.append(",\"").append(key.Key).append("\":");
    AppendJsonText(out, value);
  }
  out.append("}\n");
  return out;
}

// Reads, changes and writes one file; false (reported) when it was not written.
bool SetTagsOfFile(const QString& file, const TkvSetTagRequest& request, const QString& pictureCopy) {
  if (const auto reason = UnreadableReason(file)) {
    PrintError(QStringLiteral("kvtool: cannot read %1: %2").arg(file, *reason));
    return false;
  }
  TkvTrackList list;
  TkvTrack* track = list.AddNew();
  track->SetFileName(file);
  // Tested before the tag is read, so a format that cannot take tags is refused without parsing
  // the file.
  if (track->HasFlag(tfTagReadOnly)) {
    PrintError(QStringLiteral("kvtool: %1: tags of this format cannot be written").arg(file));
    return false;
  }
  // The tag is read first, so that fields without an option keep their old value when the track is
  // written back.
  ReadTrackTags(&list, *track);
  if (Presenter().TakeFailed()) return false;  // a damaged tag is not written over
  if (track->HasFlag(tfFileNotFound)) {
    PrintError(QStringLiteral("kvtool: cannot read %1: %2")
                   .arg(file, QString::fromLocal8Bit(std::strerror(ENOENT))));
    return false;
  }

  const TkvCommandLine& line = *request.Line;
  // The pattern comes first and the options after it, so an option wins: with the pattern %1 - %2
  // and --artist=X the artist is X, whatever the name holds.
  if (request.Mask)
    TkvFilenameMask::Apply(*track, request.Mask->Match(file, request.IncludePath, request.Underscores));
  for (const TkvTextOption& option : kTextOptions)
    if (line.IsSet(QLatin1String(option.Name))) (track->*option.Set)(line.Value(QLatin1String(option.Name)));
  if (request.Rating) track->SetRating(int(*request.Rating));
  if (request.PlayCount) track->SetPlayCount(qint32(*request.PlayCount));
  // At most one of these two steps runs, as RunSetTagCommand refuses both options together. The
  // null image stands for no picture.
  if (request.NoPicture) track->SetPicture(QImage());
  if (!pictureCopy.isEmpty()) track->SetPicturePath(pictureCopy);
  // Written even when nothing differs, as asked.
  track->SetFlags(track->Flags() | tfTagNotSaved);

  WriteTrackTags(&list, *track);
  const bool failed = Presenter().TakeFailed();
  // tfTagNotSaved was set just before the write, so finding it still there means nothing was
  // saved. It is reported only when the presenter printed no message, so a failure is not named
  // twice.
  if (!failed && track->HasFlag(tfTagNotSaved)) {
    PrintError(QStringLiteral("kvtool: %1: the tag was not written").arg(file));
    return false;
  }
  return !failed;
}

}  // namespace

int RunSetTagCommand(const QStringList& args) {
  TkvCommandLine line("settag", kSetTagCommandHelp);
  for (const TkvTextOption& option : kTextOptions) line.Add({QLatin1String(option.Name)}, QStringLiteral("TEXT"));
  line.Add({QStringLiteral("rating")}, QStringLiteral("N"));
  line.Add({QStringLiteral("playcount")}, QStringLiteral("N"));
  line.Add({QStringLiteral("picture")}, QStringLiteral("FILE"));
  line.Add({QStringLiteral("no-picture")});
  line.Add({QStringLiteral("from-filename")}, QStringLiteral("PATTERN"));
  line.Add({QStringLiteral("include-path")});
  line.Add({QStringLiteral("underscores")});
  line.Add({QStringLiteral("dry-run")});
  line.Add({QStringLiteral("word-rules")});
  line.Add({QStringLiteral("write-other-formats")});
  // The checks from here down to the dry run come before any audio file is opened, so bad
  // arguments leave all files unchanged.
  if (const auto done = line.Parse(args)) return *done;

  TkvSetTagRequest request;
  request.Line = &line;
  std::optional<QString> picture;
  if (line.IsSet(QStringLiteral("rating"))) {
    const QString text = line.Value(QStringLiteral("rating"));
    request.Rating = Number(text, 7);
    if (!request.Rating) return line.Usage(QStringLiteral("bad rating: %1 (a number from 0 to 7)").arg(text));
  }
  if (line.IsSet(QStringLiteral("playcount"))) {
    const QString text = line.Value(QStringLiteral("playcount"));
    request.PlayCount = Number(text, std::numeric_limits<qint32>::max());
    if (!request.PlayCount)
      return line.Usage(QStringLiteral("bad play count: %1 (a whole number, 0 or more)").arg(text));
  }
  if (line.IsSet(QStringLiteral("picture"))) {
    picture = line.Value(QStringLiteral("picture"));
    if (picture->isEmpty()) return line.Usage(QStringLiteral("--picture needs a file"));
  }
  if (line.IsSet(QStringLiteral("from-filename"))) {
    const QString pattern = line.Value(QStringLiteral("from-filename"));
    request.Mask.emplace(pattern);
    // The message is joined with + and not built with arg(), which would take the %1 in the
    // pattern or in the hint for a place to fill.
    if (request.Mask->Variables().isEmpty())
      return line.Usage(QStringLiteral("the pattern ") + pattern + QStringLiteral(" names no field (%1 to %7)"));
  }
  request.IncludePath = line.IsSet(QStringLiteral("include-path"));
  request.Underscores = line.IsSet(QStringLiteral("underscores"));
  const bool dryRun = line.IsSet(QStringLiteral("dry-run"));
  request.NoPicture = line.IsSet(QStringLiteral("no-picture"));
  const bool wordRules = line.IsSet(QStringLiteral("word-rules"));
  const QStringList files = line.Positional();
  if (files.isEmpty() || (files.size() > 1 && !request.Mask))
    return line.Usage(request.Mask ? QStringLiteral("settag needs a file")
                                   : QStringLiteral("settag needs exactly one file (several go with --from-filename)"));
  if (picture && request.NoPicture)
    return line.Usage(QStringLiteral("--picture and --no-picture exclude each other"));
  if ((request.IncludePath || request.Underscores) && !request.Mask)
    return line.Usage(QStringLiteral("--include-path and --underscores go with --from-filename"));
  if (dryRun && !request.Mask) return line.Usage(QStringLiteral("--dry-run goes with --from-filename"));
  // The optionals are tested for being given, not for their value, so --rating=0 alone is enough.
  // --word-rules alone counts too and rewrites the tag, but --write-other-formats alone sets
  // nothing.
  bool anyField = request.Rating || request.PlayCount || picture || request.NoPicture || wordRules || request.Mask;
  for (const TkvTextOption& option : kTextOptions) anyField = anyField || line.IsSet(QLatin1String(option.Name));
  if (!anyField) return line.Usage(QStringLiteral("nothing to set"));

  // The dry run ends before a picture is looked at, and shows only what the pattern gives, not the
  // other options.
  if (dryRun) {
    PrepareTagRun(wordRules);
    for (const QString& file : files) {
      const TkvMaskValues values = request.Mask->Match(file, request.IncludePath, request.Underscores);
      if (!PrintLine(DryRunJson(file, values, wordRules))) return 1;
    }
    return 0;
  }

  // Each track takes over its picture file and deletes it once written: it
  // gets a copy, in a folder of kvtool's own.
  std::optional<QTemporaryDir> pictureFolder;
  // The folder lives until the function returns and is then removed with what is left in it, so it
  // lasts through every write below.
  if (picture) {
    // Decoded whole here, so a damaged picture is reported before any write.
    QString reason = UnreadableReason(*picture).value_or(QString());
    if (reason.isEmpty()) {
      QImageReader reader(*picture);
      if (reader.read().isNull()) reason = reader.errorString();
    }
    if (!reason.isEmpty()) {
      PrintError(QStringLiteral("kvtool: cannot read picture %1: %2").arg(*picture, reason));
      return 1;
    }
    pictureFolder.emplace();
    request.PictureSource = pictureFolder->filePath(QStringLiteral("picture"));
    // isValid comes first, so nothing is copied without a folder. The copies for the single files
    // are made from this one, so a change to the user's picture during the run has no effect on
    // them.
    if (!pictureFolder->isValid() || !QFile::copy(*picture, request.PictureSource)) {
      PrintError(QStringLiteral("kvtool: cannot copy picture %1").arg(*picture));
      return 1;
    }
  }

  PrepareTagRun(wordRules);
  // Comes after PrepareTagRun has started the services, so it replaces the user's setting, and
  // before the first file, so it holds for the whole run.
  if (line.IsSet(QStringLiteral("write-other-formats"))) TagSettings().SetWriteOtherFormats(true);
  for (qsizetype i = 0; i < files.size(); ++i) {
    QString pictureCopy;
    if (!request.PictureSource.isEmpty()) {
      // QFile::copy does not write over an existing file, so each copy needs a name of its own:
      // picture-0, picture-1 and so on.
      pictureCopy = pictureFolder->filePath(QStringLiteral("picture-%1").arg(i));
      if (!QFile::copy(request.PictureSource, pictureCopy)) {
        PrintError(QStringLiteral("kvtool: cannot copy picture %1").arg(*picture));
        return 1;
      }
    }
    if (SetTagsOfFile(files.at(i), request, pictureCopy)) continue;
    // With a single file the reason printed already says it all. Since the run stops at the first
    // failure, i is also the number of files written: with three files and the second failing, i
    // is 1, so 1 is written and 3 - 1 - 1 = 1 is not touched.
    if (files.size() > 1) {
      // Which files hold the new tags and which were never touched.
      PrintError(QStringLiteral("kvtool: stopped at %1 (not changed); written: %2; not touched: %3")
                     .arg(files.at(i), QString::number(i), QString::number(files.size() - i - 1)));
      for (qsizetype j = i + 1; j < files.size(); ++j) PrintError(QStringLiteral("kvtool: not touched: ") + files.at(j));
    }
    return 1;
  }
  return 0;
}
