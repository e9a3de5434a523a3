#include "audio/FX_kv.h"
#include <gtest/gtest.h>
