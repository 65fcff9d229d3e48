// Cleaning and the whitelist against their invariants, on a small real tree with links.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/whitelist.hpp"
#include "sys/paths.hpp"

namespace {

std::string base;
std::string root;

void setUpTree() {
    char tmpl[] = "/tmp/qh-fuzz-paths-XXXXXX";
    base = mkdtemp(tmpl);
    root = base + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    mkdir((base + "/out").c_str(), 0755);
    symlink("../out", (root + "/lnk").c_str());           // leads outside
    symlink("d", (root + "/in").c_str());                 // stays inside
    symlink("/", (root + "/top").c_str());                // to the file-system root
    symlink("loop", (root + "/loop").c_str());            // never resolves
    symlink(root.c_str(), (base + "/out/back").c_str());  // outside, leading in
}

bool under(const std::string& p, const std::string& r) {
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (base.empty())
        setUpTree();
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string c = qh::cleanPath(in);
    if (qh::cleanPath(c) != c)
        std::abort();
    if (!in.empty() && in[0] == '/' && (c.empty() || c[0] != '/'))
        std::abort();
    if (c.find("//") != std::string::npos)
        std::abort();

    // Anchor the input in the tree so the walks meet the links.
    std::string p = root + "/" + in;
    const qh::Approval a = qh::approveIn(p, {root});
    // A budget can only cut a judgement short, never change it.
    qh::WalkBudget budget(4096);
    const qh::Approval brief = qh::approveIn(p, {root}, &budget);
    if (!budget.exhausted() && (brief.allowed != a.allowed || brief.physical != a.physical))
        std::abort();
    if (a.allowed) {
        // Whatever is allowed must be reached by the system inside the root, and the place
        // the file operations act on is inside it, with no ".." left to walk.
        if (!under(qh::walkPath(p).text, root))
            std::abort();
        if (!under(a.physical, root) || a.root != root || qh::hasDotDotElement(a.physical))
            std::abort();
        auto r = qh::resolveLinks(qh::cleanPath(p));
        if (r && !under(r.value, root))
            std::abort();
        // The kernel's own walk is the independent judge for anything that exists.
        char real[PATH_MAX];
        if (p.find('\0') == std::string::npos && realpath(p.c_str(), real) && !under(real, root))
            std::abort();
    }
    return 0;
}
