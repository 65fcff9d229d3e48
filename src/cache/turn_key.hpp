#pragma once
// The key under which writes take turns. Two writes must take turns whenever their targets or
// temporary files could be one directory entry: "x" writes through "x.tmp", which is also a
// name a client may write, and on a volume that ignores case and Unicode normalization (a
// Mac's default) "X.TMP", "x.tmp" and "x" spelled in another normal form are that same entry.
#include <cstddef>
#include <string>
#include <string_view>

namespace qh {

// Longer than any name a volume holds: Linux's are at most 255 bytes, HFS+'s 255 UTF-16 units
// (765 bytes of UTF-8 at most), APFS's 255 characters (1,020 bytes at most). A write of such a
// name fails at its open whatever its key, so the key may take its bytes as they are; folding
// them would only buy a client loop time, since putting a run of combining marks in canonical
// order costs the square of its length.
inline constexpr std::size_t longestNameBytes = 1024;

// The key for a write of `name` in the directory `dir` (a physical path): every component
// folded as such a volume compares it, and every trailing ".tmp" of the folded name removed,
// whatever its case. A volume that tells case apart only sees more writes take turns.
std::string writeTurnKey(std::string_view dir, std::string_view name);

}  // namespace qh
