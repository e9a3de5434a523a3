// KivoV2: the program entry. The windows that other parts of the program
// bring (the CD view, the tag editor, the encoder window) are handed to the
// main window here.
#include "shell/Startup_kv.h"
#include "ui/CDFrm.h"
#include "ui/EncoderFrm.h"
#include "ui/TagEditFrm.h"
#include "ui/controls/BaseFrm.h"

int main(int argc, char** argv) {
  TkvStartupHooks hooks;
  hooks.Hosted.CDView = [](QWidget* page) -> QWidget* { return CreateHostedForm<TkvCDForm>(page); };
  hooks.Hosted.TagEditor = [](QWidget* page) -> QWidget* {
    auto* editor = CreateHostedForm<TkvTagEditForm>(page);
    // Its Close button gives the right panel back to the player.
    editor->CloseRequested = [page] {
      if (auto* window = qobject_cast<TkvMainForm*>(page->window())) window->actViewTagEdit.trigger();
    };
    return editor;
  };
  hooks.Hosted.Encoder = [](QWidget* owner) -> std::unique_ptr<QWidget> {
    return std::make_unique<TkvEncoderForm>(owner);
  };
  return RunKivo(argc, argv, std::move(hooks));
}
