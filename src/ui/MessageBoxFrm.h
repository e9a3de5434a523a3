// Shows the program's message boxes as real windows: no owner, on top of
// everything, brought to the front.
#pragma once

#include "core/MessageBoxes_kv.h"

class TkvMessageBoxPresenter : public IkvMessagePresenter {
 public:
  bool Present(TkvMessageKind kind, const QString& title, const QString& text) override;
};
