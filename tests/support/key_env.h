#pragma once

#include "vorna/base/env.h"

namespace vorna::testing {

// No passphrase, recovery key or key command leaks into a test from the
// environment it runs in; everything is put back when the test ends.
class CleanKeyEnv {
 public:
  CleanKeyEnv() {
    for (const char* name : {"VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY",
                             "VORNA_STORAGE_KEY_SOURCE", "VORNA_STORAGE_KEY_COMMAND"}) {
      _env.unset(name);
    }
  }

 private:
  ScopedEnv _env;
};

}  // namespace vorna::testing
