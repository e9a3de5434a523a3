// How screen readers see the program's own controls: a button (a check
// button when it can toggle), a slider with its value and range, a label.
// The name is what a person would say: the command's caption without its
// accelerator mark, else the control's own caption, else its hint; a symbol
// caption is never the name. The hint is the description.
#pragma once

#include <QString>

// Installs the accessibility factory of the controls once; every control
// calls it when it is made.
void EnsureControlsAccessibility();

// "&Play" -> "Play"; "&&" stands for one "&".
QString StripAccelerator(const QString& caption);
