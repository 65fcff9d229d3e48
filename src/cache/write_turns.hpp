#pragma once
// The turns that replacements take when their targets or temporary files could be one file.
#include <string>

#include "cache/atomic_file.hpp"
#include "concurrency/keyed_lock.hpp"

namespace qh {

// Shared by every endpoint that replaces a file through AtomicFile: /write and /reflect.
KeyedLock& writeTurns();

// The key of the turn a replacement of `place` takes: its approved directory and name, folded
// as a case- and normalization-insensitive volume compares them (see writeTurnKey).
std::string turnKey(const FilePlace& place);

}  // namespace qh
