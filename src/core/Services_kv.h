// The one place that creates the program's services and wires the hooks
// between subsystems, for every front end: the windowed program, kvtool and
// the tests. A front end names how much it needs; each level includes the
// ones before it, in the order the program creates them.
#pragma once

enum class TkvServiceLevel {
  // The tag reader and writer plugged into the library (tag hooks, tag
  // settings).
  slTags,
  // Plus the named lists, engine, player and next-track choice, with play
  // requests of the lists routed to the player.
  slPlayback,
  // Plus the word lists and the long-lived services of the running program,
  // in their start-up order.
  slProgram,
};

struct TkvServiceOptions {
  TkvServiceLevel Level = TkvServiceLevel::slProgram;
  // Front ends that run beside the program (kvtool) read the user's settings
  // but never write them back.
  bool ReadOnlySettings = false;
};

void StartServices(const TkvServiceOptions& options);
