// KivoV2: the program entry. The windows that other parts of the program
// bring (the CD view, the tag editor, the encoder window) are handed to the
// main window here.
#include "shell/Startup_kv.h"

int main(int argc, char** argv) {
  TkvStartupHooks hooks;
  return RunKivo(argc, argv, std::move(hooks));
}
