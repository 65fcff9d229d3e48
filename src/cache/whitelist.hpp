#pragma once
// Whether a client's path lies inside an allowed root, and if so, the one place on disk that
// the file operations may then touch. The answer to the client is a plain yes or no: the
// caller logs and replies, and the reason for a refusal is never disclosed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/beneath.hpp"
#include "sys/paths.hpp"

namespace qh {

struct Approval {
    bool allowed = false;
    // The approved path in physical form: absolute, with no "." or ".." element and no link in
    // the part that exists; the part that does not exist yet is taken lexically. File
    // operations act on this text and nothing else, following no link on the way, so what was
    // judged is what gets touched. The client's own text is only quoted in replies and logs.
    std::string physical;
    // The allowed root that physical equals or lies below.
    std::string root;
    // Every element of physical existed when it was judged.
    bool exists = false;
    // When not: the errno the look stopped with (ENOENT where an element is missing, EACCES
    // where a directory may not be searched), 0 where it is not known.
    int stoppedBy = 0;
    // The system reached it from "/" without following a single link, the last element
    // included, so the name the client gave is itself the last element of physical.
    bool linkFree = false;
};

// The path's text comes first: made absolute and cleaned, it must equal a root or a name in
// `aka` (the paths roots are also known by), or lie below one, and so must the part of it that
// a walk takes before a first ".."; otherwise it is refused before any system call looks at
// it, so that a link outside every root never leads a client in.
// Then the path made absolute, cleaned and with its links resolved (or, when they cannot be
// resolved, merely cleaned) must equal a root or lie below one, and so must the place the
// system reaches with the text as given, links first and ".." after them. Comparison is byte
// for byte. Each place the path reaches is looked at once, however often the text walks it.
// With a budget, the judgement counts its work against it and refuses once it is spent (the
// budget then says so, and the refusal means nothing): the caller judges again elsewhere.
Approval approveIn(std::string_view path, const std::vector<std::string>& roots,
                   WalkBudget* budget = nullptr, const std::vector<std::string>* aka = nullptr);

// The same against the service's allowedRoots, also known by rootsAlsoNamed.
Approval approve(std::string_view path, WalkBudget* budget = nullptr);

// The common case in one call: opens path with flags when it is inside a root as text and
// the system reaches it without following any link, so that approveIn would admit it and
// nothing can change between the look and the open. The open's Error when the path is plain,
// and so admitted, but cannot be opened (a missing file, say), which is then the answer.
// Nothing when this call cannot judge the path (a link or ".." on the way, outside every root
// as text, or no such open here): the caller asks approveIn and opens as usual. Never opens,
// or fails for, a path that approveIn would refuse.
std::optional<Result<Fd>> openIfPlainlyAllowedIn(std::string_view path, int flags,
                                                 const std::vector<std::string>& roots);

// openIfPlainlyAllowedIn against the service's allowedRoots.
std::optional<Result<Fd>> openIfPlainlyAllowed(std::string_view path, int flags);

}  // namespace qh
