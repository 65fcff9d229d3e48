#pragma once
// The key under which writes take turns. Two writes must take turns whenever their targets or
// temporary files could be one directory entry: "x" writes through "x.tmp", which is also a
// name a client may write, and on a volume that ignores case and Unicode normalization (a
// Mac's default) "X.TMP", "x.tmp" and "x" spelled in another normal form are that same entry.
#include <string>
#include <string_view>

namespace qh {

// The key for a write of `name` in the directory `dir` (a physical path): every component
// folded as such a volume compares it, and every trailing ".tmp" of the folded name removed,
// whatever its case. A volume that tells case apart only sees more writes take turns.
std::string writeTurnKey(std::string_view dir, std::string_view name);

}  // namespace qh
