#pragma once
// Path text operations: lexical cleaning, making absolute, following symbolic links, and
// creating a directory with its ancestors. Paths are byte strings with "/" as the separator;
// nothing here folds case or normalises Unicode.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace qh {

// Lexical cleaning without looking at the disk: runs of "/" become one, "." elements go,
// ".." takes the preceding non-".." element with it, ".." at the start of a rooted path goes,
// a trailing "/" goes unless the path is "/", and an empty result is ".".
// A relative path keeps its leading "..".
std::string cleanPath(std::string_view path);

// The directory that holds the last element: the text up to and including the last "/",
// cleaned; "." when there is no "/".
std::string dirOf(std::string_view path);

// The path unchanged when it begins with "/", else the working directory, "/" and the path
// (an empty path included). Fails only when the working directory cannot be had.
Result<std::string> makeAbsolute(std::string_view path);

// The outcome of walking a path element by element and following its links.
struct LinkWalk {
    // True when every element existed and the walk ended; text is then the resolved path.
    bool resolved = false;
    // Resolved: the real path, cleaned. Otherwise: the real prefix reached before the failure
    // followed by the elements not yet walked, cleaned, which is where the OS would land if
    // the missing part were created.
    std::string text;
    // Links followed on the way, up to where the walk ended.
    int links = 0;
    // On failure: the errno, the step ("lstat" or "readlink") and the prefix it failed on.
    int err = 0;
    const char* op = "";
    std::string failedAt;
};

// A walk follows this many links at most; one more fails it with ELOOP.
inline constexpr int maxLinksFollowed = 255;

// Walks an absolute path from "/" reading each prefix's status without following its last
// link. A link's target replaces the link (from "/" when absolute, from the link's directory
// when relative); ".." drops the last element of what has been resolved so far, so it acts
// after the links before it, as the OS applies it. Up to maxLinksFollowed links are followed.
// Fails on an element whose status cannot be read, a non-directory with more text after it,
// or an unreadable link. Reads statuses and link targets only.
LinkWalk walkPath(std::string_view absolutePath);

// The walk of an absolute, cleaned path: its real location with no link left in it, or the
// failure of the walk ("lstat <prefix>: <reason>", "readlink <prefix>: <reason>").
Result<std::string> resolveLinks(std::string_view absoluteCleanPath);

// Where the OS will take the absolute path text as given: links followed and ".." applied
// after them. Where the walk cannot go on, the rest of the text is appended lexically.
std::string physicalForm(std::string_view absolutePath);

// True when the text can only name a directory: its last element is empty (a trailing "/"),
// "." or "..".
bool endsAsDirectory(std::string_view path);

// True when some element of the path is "..", the case in which lexical cleaning and the
// OS may disagree about where the path leads.
bool hasDotDotElement(std::string_view path);

// Makes sure a directory exists at path, creating missing ancestors first, each with mode
// (less the umask). An existing directory, or link to one, is left as it is. Losing a race to
// another creator counts as success. Errors read "mkdir <path>: <reason>", naming the path
// that failed, or the existing non-directory in the way with reason "not a directory".
MaybeError mkdirAll(std::string_view path, mode_t mode);

}  // namespace qh
