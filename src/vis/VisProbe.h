// Exit codes of the plug-in prober, shared by the prober and the program.
#pragma once

namespace kvvis {

enum ProbeCode {
  ProbeOk = 0,
  ProbeNotLoaded = 2,
  ProbeNoEntry = 3,
  ProbeWrongVersion = 4,
  ProbeNoInstance = 5,
  ProbeNoName = 6,
  ProbeUsage = 64,
};

}  // namespace kvvis
