// Tries one visual plug-in in a process of its own: loads it, checks its
// table, makes an instance to read its name, draws one frame and frees it.
// The program reads the name from the first line of the output; a plug-in
// that crashes takes only this process down.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vis/VisProbe.h"
#include "vis/kivo_vis_plugin.h"

namespace {

struct Closer {
  void operator()(void* library) const { dlclose(library); }
};

int Fail(int code, const char* text) {
  std::fprintf(stderr, "%s\n", text ? text : "");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail(kvvis::ProbeUsage, "usage: kvvisprobe <plug-in>");
  std::unique_ptr<void, Closer> library(dlopen(argv[1], RTLD_NOW | RTLD_LOCAL));
  if (!library) return Fail(kvvis::ProbeNotLoaded, dlerror());
  auto entry = reinterpret_cast<KivoVisEntry>(dlsym(library.get(), KIVO_VIS_ENTRY));
  if (!entry) return Fail(kvvis::ProbeNoEntry, dlerror());
  const KivoVisPlugin* table = entry();
  if (!table || table->interface_version != KIVO_VIS_INTERFACE_VERSION || !table->name || !table->create ||
      !table->resize || !table->render || !table->free)
    return Fail(kvvis::ProbeWrongVersion, "interface version or table not accepted");

  void* instance = table->create("", KIVO_VIS_FLAG_PROBE, 0, 0);
  if (!instance) return Fail(kvvis::ProbeNoInstance, "create failed");
  const char* name = table->name();
  const std::string text = name ? name : "";
  table->free(instance);

  constexpr int width = 64;
  constexpr int height = 32;
  instance = table->create("", 0, width, height);
  if (!instance) return Fail(kvvis::ProbeNoInstance, "create failed");
  std::vector<float> spectrum(255, 0.0f);
  std::vector<float> wave(2 * 512, 0.0f);
  std::vector<std::uint32_t> image(std::size_t(width) * height, 0);
  const KivoVisData data = {spectrum.data(), int(spectrum.size()), wave.data(), 512, 44100, 0};
  table->resize(instance, width, height);
  table->render(instance, &data, image.data(), width, height, width);
  table->free(instance);

  if (text.empty()) return Fail(kvvis::ProbeNoName, "no name");
  std::printf("%s\n", text.c_str());
  return kvvis::ProbeOk;
}
