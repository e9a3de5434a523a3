// The JSON the kvtool commands print: compact, UTF-8, one object a line.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Appends utf8 as a quoted JSON string: quote, backslash and control
// characters escaped, valid UTF-8 passed through as it is, each byte of an
// invalid sequence written as \ufffd, so the line always parses.
void AppendJsonString(QByteArray& out, QByteArrayView utf8);
inline void AppendJsonText(QByteArray& out, const QString& text) { AppendJsonString(out, text.toUtf8()); }

void AppendJsonNumber(QByteArray& out, long long value);

// The texts of the set track state flags as a JSON array, in bit order (the
// names come from the track class, so kvtool and the program always agree).
void AppendJsonFlags(QByteArray& out, quint16 flags);
