#pragma once
// One name as a volume that ignores case and Unicode normalization compares it. A Mac's default
// volume (case-insensitive APFS) keeps the spelling it was given but takes "Été", "été" and the
// decomposed "e\u0301te\u0301" as one directory entry, so anything that must know whether two
// names are one file compares their folded forms. The folding is Unicode's full case folding
// and canonical decomposition (NFD), at least as wide as the volume's: folding wider only makes
// more names compare equal, folding narrower would part names the volume joins.
//
// Linux builds fold with utf8proc, macOS builds with Core Foundation, which every Mac has.
#include <string>
#include <string_view>

namespace qh {

// The folded form of one name (no "/" in it is treated specially). A name that is not
// well-formed UTF-8 is returned as it is: volumes that fold compare such names, when they take
// them at all, byte for byte. Throws std::bad_alloc when memory runs out, never folds less.
std::string foldedName(std::string_view name);

}  // namespace qh
