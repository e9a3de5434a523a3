// The program's whole run, from the single-instance check to the last save,
// for the program's entry and for tools that measure it in process.
#pragma once

#include <functional>

#include "ui/MainFrm.h"

struct TkvStartupHooks {
  // The windows the main window hosts whose code comes from elsewhere.
  TkvHostedForms Hosted;
  // Runs once the main window has been shown, before the event loop.
  std::function<void(TkvMainForm&)> WindowShown;
};

// Runs the program; returns its exit code.
int RunKivo(int argc, char** argv, TkvStartupHooks hooks = {});
