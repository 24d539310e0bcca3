#pragma once
// The program's named locks.
#include "base/poisonable_lock.h"

namespace qov {

// Makes every command's read-modify-write of the stored settings one step. Taken before the
// status lock, never while it is held.
class SettingsLock : public PoisonableLock {
  public:
    SettingsLock() : PoisonableLock("settings lock is poisoned: an earlier change failed") {}
};

}  // namespace qov
