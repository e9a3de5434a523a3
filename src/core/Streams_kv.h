// Binary stream primitives of the program's files (list files, layout
// streams). All numbers are little-endian; texts are a 4-byte signed length n
// followed by n bytes of UTF-8, without terminator.
//
// Readers report a stream that ends early by throwing EReadError; ReadText also
// throws it for a negative length or one larger than what is left to read, so
// a damaged file never makes the reader allocate absurd amounts.
#pragma once

#include <QIODevice>
#include <QString>

#include "core/Classes_kv.h"

class EReadError : public EKivoError {
 public:
  using EKivoError::EKivoError;
};

void WriteByte(QIODevice& s, quint8 value);
void WriteBool(QIODevice& s, bool value);
void WriteInt32(QIODevice& s, qint32 value);
void WriteInt64(QIODevice& s, qint64 value);
void WriteDouble(QIODevice& s, double value);
void WriteText(QIODevice& s, const QString& text);

quint8 ReadByte(QIODevice& s);
bool ReadBool(QIODevice& s);
qint32 ReadInt32(QIODevice& s);
qint64 ReadInt64(QIODevice& s);
double ReadDouble(QIODevice& s);
QString ReadText(QIODevice& s);
