// Gradient fills of the program's own controls.
#pragma once

#include <QPainter>
#include <QRect>

#include "core/Helpers_kv.h"

// Fills rect with a linear gradient from "from" to "to": the extent (width
// when horizontal, else height) is cut into min(extent, 256) bands; band i ends
// at MulDiv(i+1, extent, bands) and has the colour from + MulDiv(i, to-from,
// bands-1) per channel. Equal colours fill the rectangle with one brush.
void FillGradient(QPainter& painter, const QRect& rect, TColor from, bool horizontal, TColor to);

// One band per pixel line; the colour runs linearly from "from" at the first
// line to from + (to-from)*knee/200 at the middle line, and from there to "to"
// at the last line. knee 100 gives a straight gradient, 0 keeps the first half
// at "from".
void FillGradientKnee(QPainter& painter, const QRect& rect, TColor from, int knee, bool horizontal,
                      TColor to);

// The colour a stored colour value stands for; system colours (high byte 0xFF)
// map to the palette role of the same meaning.
QColor ToQColor(TColor color);
