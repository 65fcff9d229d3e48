#pragma once
// The names below a directory, for tests that must show nothing appeared where it should not:
// the end-to-end tests and the request fuzz target, which has no test framework to link.
#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

namespace e2e {

// Every path below dir, not following links into other directories.
inline void listTree(const std::string& dir, std::set<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        out.insert(p);
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            listTree(p, out);
    }
    closedir(d);
}

}  // namespace e2e
