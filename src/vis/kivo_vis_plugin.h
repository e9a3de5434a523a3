/* The interface of KivoV2's visual plug-ins.

   A visual plug-in is a shared library (".so") in the "vis" folder under the
   program's home folder ($KIVO_HOME/vis, else ~/.local/share/KivoV2/vis), or
   in the program's own plug-in folder (<prefix>/lib/kivo/vis). It exports one
   C function, kivo_vis_plugin, which returns a table of the functions below.
   The program calls them on one thread at a time, never two instances at
   once. Before a plug-in is loaded into the program it is tried once in a
   separate process, so a plug-in that crashes is left out of the list.

   Plain C on purpose: a plug-in may be written in any language that can
   export a C function. */
#ifndef KIVO_VIS_PLUGIN_H
#define KIVO_VIS_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the table or the data block change in an incompatible way;
   the program skips a plug-in whose table carries another number. */
#define KIVO_VIS_INTERFACE_VERSION 1

/* The name of the exported function. */
#define KIVO_VIS_ENTRY "kivo_vis_plugin"

/* create flags: the instance is made only to read its name (size 0 x 0). */
#define KIVO_VIS_FLAG_PROBE 1u

/* What is playing, for one frame. */
typedef struct KivoVisData {
  const float* spectrum; /* spectrum_count magnitudes, 0..1 (a full-scale sine
                            gives about 1 in its bin), lowest frequency first */
  int spectrum_count;    /* 255 */
  const float* wave;     /* wave_frames interleaved stereo frames, -1..1,
                            ending at what is heard now */
  int wave_frames;
  int sample_rate;       /* of the playing stream, in Hz */
  uint32_t time_ms;      /* time since the instance was created */
} KivoVisData;

typedef struct KivoVisPlugin {
  uint32_t interface_version; /* KIVO_VIS_INTERFACE_VERSION */
  /* The display name; a constant string owned by the plug-in. */
  const char* (*name)(void);
  /* A new instance drawing width x height pixels; ini_file is the path of a
     settings file the plug-in may use (empty when probing). NULL on failure. */
  void* (*create)(const char* ini_file, uint32_t flags, int width, int height);
  /* The drawing area changed size. */
  void (*resize)(void* instance, int width, int height);
  /* Draws one frame into image: height rows of width pixels, 0xAARRGGBB,
     stride pixels from one row to the next. Nonzero when it drew. */
  int (*render)(void* instance, const KivoVisData* data, uint32_t* image, int width, int height,
                int stride);
  /* Frees an instance made by create. */
  void (*free)(void* instance);
} KivoVisPlugin;

typedef const KivoVisPlugin* (*KivoVisEntry)(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_VIS_PLUGIN_H */
