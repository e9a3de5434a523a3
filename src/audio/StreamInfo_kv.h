// The facts of an open stream, and how a file's facts are read without
// opening it for play. Only the decoding part of the audio layer is needed
// here, so the tag reader can learn duration and bit rate without the mixer
// and the sound output.
#pragma once

#include <QString>

#include <algorithm>

#include "audiolib/Errors.h"
#include "audiolib/Source.h"
#include "core/Log_kv.h"

enum TkvStreamKind { skNone = 0, skFile = 1, skRadio = 2, skCD = 3 };

// The facts of an open stream.
struct TkvStreamInfo {
  TkvStreamKind Kind = skNone;
  qint32 SampleRate = 0;
  qint32 BitRate = 0;   // kbit/s, of the audio bytes only
  qint64 Duration = 0;  // whole seconds
  qint64 ByteLength = 0;
  qint64 FileSize = 0;
  bool CrossFadeAllowed = true;
};

// "Library error: " and the text of the calling thread's last layer error.
inline QString LibraryErrorText() {
  return QStringLiteral("Library error: ") + QString::fromUtf8(kva::ErrorText(kva::LastError()));
}

// The facts of a file as LoadForInfo learns them (the tag reader calls it
// for every file of a folder scan). A duration that rounds to 0 leaves the
// bit rate as it was. False when the file cannot be opened; the log has the
// line then.
inline bool ReadFileStreamInfo(const QString& fileName, TkvStreamInfo& info) {
  kva::FileInfo facts;
  if (!kva::ReadFileInfo(fileName.toStdString(), facts)) {
    Log(QStringLiteral("Error! LoadFileForInfo returned an error (%1), while loading file (%2)")
            .arg(LibraryErrorText(), fileName),
        QStringLiteral("StreamEngine"));
    return false;
  }
  info.Kind = skFile;
  info.CrossFadeAllowed = true;
  info.SampleRate = facts.SampleRate;
  info.FileSize = facts.FileSize;
  info.ByteLength = facts.ByteLength;
  info.Duration = facts.Duration;
  if (info.Duration > 0) info.BitRate = facts.BitRate;
  return true;
}
