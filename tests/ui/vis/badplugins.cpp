// Plug-ins that the program must refuse, built in three variants: one that
// exports no entry, one with another interface version, one that crashes as
// soon as an instance is made.
#include <csignal>
#include <cstdint>

#include "vis/kivo_vis_plugin.h"

namespace {

const char* Name() { return "Broken"; }
void* Create(const char*, uint32_t, int, int) {
#ifdef KIVO_TEST_CRASH
  std::raise(SIGSEGV);
#endif
  static int instance = 0;
  return &instance;
}
void Resize(void*, int, int) {}
int Render(void*, const KivoVisData*, uint32_t*, int, int, int) { return 0; }
void Free(void*) {}

#ifdef KIVO_TEST_WRONG_VERSION
constexpr uint32_t Version = KIVO_VIS_INTERFACE_VERSION + 1;
#else
constexpr uint32_t Version = KIVO_VIS_INTERFACE_VERSION;
#endif
const KivoVisPlugin Table = {Version, Name, Create, Resize, Render, Free};

}  // namespace

#ifdef KIVO_TEST_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const KivoVisPlugin* another_function() { return &Table; }
#else
extern "C" __attribute__((visibility("default"))) const KivoVisPlugin* kivo_vis_plugin() { return &Table; }
#endif
