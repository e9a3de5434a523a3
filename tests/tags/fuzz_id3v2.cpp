// libFuzzer target for the ID3v2 reader and writer: every input is a file
// that is read and queried; some are also changed and written back, and the
// result must read again with the new text, every frame not changed and the
// bytes after the tag unchanged; a tag read as damaged must not be written.
// Built with clang by run_fuzz.sh, not by the main build.
#include "tags/ID3V2_kv.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// The program's exception base, without the rest of the core library.
EKivoError::EKivoError(const QString& message) : std::runtime_error(message.toStdString()) {}

namespace {

// The input and its copy, on tmpfs when there is one (the rewrite flushes to
// disk); removed when the process ends.
struct Scratch {
  QString input;
  QString copy;
  Scratch() {
    const QString base =
        (QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath()) +
        QStringLiteral("/kivo-fuzz-id3v2-") + QString::number(::getpid());
    input = base + QStringLiteral(".mp3");
    copy = base + QStringLiteral("-copy.mp3");
  }
  ~Scratch() {
    QFile::remove(input);
    QFile::remove(copy);
  }
};

const Scratch& Files() {
  static const Scratch files;
  return files;
}

bool Write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Query(TkvID3v2& tag) {
  for (const char* id : {"TIT2", "TPE1", "TALB", "TXXX", "TCON"}) tag.GetText(id);
  tag.GetComment("eng", QString());
  tag.GetComment("eng", QStringLiteral("x"));
  tag.GetPopularimeter("Kivo-User");
  tag.FindPrivate("KV-InternalFrame");
  tag.GetPicture();
}

[[noreturn]] void Fail(const char* why) {
  fprintf(stderr, "fuzz_id3v2: %s\n", why);
  abort();
}

bool Dropped(const TkvFrame& frame) {
  // Dropped on purpose: the preservation flags, and frames that hold nothing.
  return frame.TagAlterPreservation || frame.FileAlterPreservation ||
         (frame.Data.isEmpty() && frame.Header.ExtraBytes.isEmpty() && !frame.Compression && !frame.Encryption &&
          !frame.GroupingIdentity);
}

// The same frame, allowing for what the write does on purpose: a frame that
// a lookup inflated goes back uncompressed, and texts in encodings 2.3 lacks
// become UTF-16.
bool SameFrame(const TkvFrame& before, const TkvFrame& after) {
  if (before.Header.Id() != after.Header.Id()) return false;
  if (before.Data == after.Data) return true;
  if (before.Compression || after.Compression) return true;
  const char encoding = before.Data.isEmpty() ? 0 : before.Data.at(0);
  return (encoding == 2 || encoding == 3) && !after.Data.isEmpty() && after.Data.at(0) == 1;
}

// Changes and writes a copy; what comes back must be whole: the new texts,
// every frame not changed, and the audio after the tag byte for byte. A
// damaged tag is never written.
void SaveCopy(const QByteArray& input) {
  const QString& copy = Files().copy;
  if (!Write(copy, input)) Fail("cannot write the copy");
  TkvID3v2 tag;
  try {
    tag.LoadFromFile(copy, true);
  } catch (const ETags&) {
    if (!tag.Damaged()) return;  // a file too short for a header
  }
  const TkvFrames original = tag.Frames();
  const qint64 oldTotal = tag.TotalSize();
  const QString title = QStringLiteral("Fuzz ☃ ü");
  tag.SetText("TIT2", title);
  tag.SetComment("eng", QString(), QStringLiteral("Ärger"));
  tag.SetPopularimeter("Kivo-User", 196, 7);
  tag.SetPrivate("KV-InternalFrame", QByteArray("Reserved"));
  // The setters only add frames or change their own (marked Changed).
  std::vector<const TkvFrame*> kept;
  for (size_t i = 0; i < original.size(); ++i)
    if (!tag.Frames()[i].Changed && !Dropped(original[i])) kept.push_back(&original[i]);

  if (tag.Damaged()) {
    try {
      tag.SaveToFile();
      Fail("a damaged tag was written");
    } catch (const EV2TagUnreadable&) {
    } catch (const ETags& e) {
      fprintf(stderr, "%s\n", e.what());
      Fail("a damaged tag failed with the wrong error");
    }
    if (Read(copy) != input) Fail("a damaged tag's file was changed");
    return;
  }
  try {
    if (!tag.SaveToFile()) Fail("the copy was not written");
    const QByteArray after = Read(copy);
    TkvID3v2 again;
    if (!again.LoadFromFile(copy)) Fail("the written tag is not read back");
    if (again.MajorVersion() != 3) Fail("not written as 2.3");
    if (after.mid(again.TotalSize()) != input.mid(oldTotal)) Fail("the bytes after the tag changed");
    // The frames not changed are all there, in their order.
    size_t next = 0;
    for (const TkvFrame& frame : again.Frames())
      if (next < kept.size() && SameFrame(*kept[next], frame)) ++next;
    if (next != kept.size()) Fail("a frame that was not changed is gone");
    if (again.GetText("TIT2") != title) Fail("the title did not come back");
    if (again.GetComment("eng", QString()) != QStringLiteral("Ärger")) Fail("the comment did not come back");
    if (again.GetPopularimeter("Kivo-User").Counter != 7) Fail("the counter did not come back");
  } catch (const ETags& e) {
    fprintf(stderr, "%s\n", e.what());
    Fail("writing or reading back the copy failed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString& path = Files().input;
  if (!Write(path, input)) Fail("cannot write the input");
  TkvID3v2 tag;
  try {
    if (tag.LoadFromFile(path)) Query(tag);
  } catch (const ETags&) {
  }
  if (size % 4 == 0) SaveCopy(input);
  return 0;
}
