// libFuzzer target for the ID3v2 reader and writer: every input is a file
// that is read and queried; some are also changed and written back, and the
// result must read again with the new text and the bytes after the tag
// unchanged. Built with clang by run_fuzz.sh, not by the main build.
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

// Changes and writes a copy; what comes back must be whole.
void SaveCopy(const QByteArray& input) {
  const QString& copy = Files().copy;
  if (!Write(copy, input)) Fail("cannot write the copy");
  TkvID3v2 tag;
  try {
    tag.LoadFromFile(copy);
  } catch (const ETags&) {
    return;
  }
  const qint64 oldTotal = tag.TotalSize();
  const QString title = QStringLiteral("Fuzz ☃ ü");
  tag.SetText("TIT2", title);
  tag.SetComment("eng", QString(), QStringLiteral("Ärger"));
  tag.SetPopularimeter("Kivo-User", 196, 7);
  tag.SetPrivate("KV-InternalFrame", QByteArray("Reserved"));
  try {
    if (!tag.SaveToFile()) Fail("the copy was not written");
    const QByteArray after = Read(copy);
    TkvID3v2 again;
    if (!again.LoadFromFile(copy)) Fail("the written tag is not read back");
    if (again.MajorVersion() != 3) Fail("not written as 2.3");
    if (after.mid(again.TotalSize()) != input.mid(oldTotal)) Fail("the bytes after the tag changed");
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
