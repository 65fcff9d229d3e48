#pragma once
// The turns that replacements take when their targets or temporary files could be one file.
#include <string>

#include "cache/atomic_file.hpp"
#include "concurrency/keyed_lock.hpp"

namespace qh {

// Shared by every endpoint that replaces a file through AtomicFile: /write and /reflect.
KeyedLock& writeTurns();

// The key of the turn a replacement of `place` takes. "x" is written through "x.tmp", which
// is also a name a client may write: so the key is the name with every trailing ".tmp"
// removed, in the approved directory, and with ASCII letters folded, since volumes that
// ignore case give two spellings one file.
std::string turnKey(const FilePlace& place);

}  // namespace qh
