// Bytes from a client, through the real HTTP layer and dispatcher, against a temp cache root.
// Every reply must be well-formed HTTP, and nothing outside the root may be created, changed
// or read.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "concurrency/blocking_pool.hpp"
#include "http/server.hpp"
#include "requests/dispatch.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"
#include "sys/roots.hpp"

#include "../e2e/list_tree.hpp"

namespace {

std::string base, root, outside;
const std::string secret = "outside-secret-7f3a9c";

// Everything outside the root, each with what it holds: a file's bytes, a link's target, or
// nothing for a directory. A write through a planted link or hard link changes a file here
// without adding a name, so names alone would not show it.
std::map<std::string, std::string> snapshotOutsideRoot() {
    std::set<std::string> names;
    e2e::listTree(base, names);
    std::map<std::string, std::string> out;
    for (const auto& p : names) {
        if (p == root || p.compare(0, root.size() + 1, root + "/") == 0)
            continue;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0)
            continue;
        std::string what = "dir";
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(p.c_str(), target, sizeof target);
            what = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            what = "file:";
            int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
            char buf[4096];
            ssize_t n;
            while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
                what.append(buf, static_cast<size_t>(n));
            if (fd >= 0)
                close(fd);
        }
        out[p] = what;
    }
    return out;
}

void writeText(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) < 0)
        std::abort();
    close(fd);
}

// The names the service picks for itself, planted anew before every input: a symbolic link
// at a temporary name, a hard link at another, and either kind at the diagnostic file.
void plantLinks() {
    static unsigned turn = 0;
    unlink((root + "/x.tmp").c_str());
    unlink((root + "/h.tmp").c_str());
    unlink((root + "/_reflect.bin").c_str());
    symlink("../outside/victim-sym", (root + "/x.tmp").c_str());
    link((outside + "/victim-hard").c_str(), (root + "/h.tmp").c_str());
    if (++turn % 2)
        symlink("../outside/victim-reflect", (root + "/_reflect.bin").c_str());
    else
        link((outside + "/victim-reflect").c_str(), (root + "/_reflect.bin").c_str());
}

std::map<std::string, std::string> before;

void setUp() {
    char tmpl[] = "/tmp/qh-fuzz-req-XXXXXX";
    base = mkdtemp(tmpl);
    root = base + "/Cache";
    outside = base + "/outside";
    mkdir(root.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    int fd = open((outside + "/secret").c_str(), O_CREAT | O_WRONLY, 0644);
    if (write(fd, secret.data(), secret.size()) < 0)
        std::abort();
    close(fd);
    fd = open((root + "/a.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    if (write(fd, "inside", 6) < 0)
        std::abort();
    close(fd);
    symlink("../outside", (root + "/lnk").c_str());
    symlink("../outside/secret", (root + "/s").c_str());
    // A link to the root itself: ".." after it leads above the root.
    symlink(".", (root + "/self").c_str());
    for (const char* victim : {"/victim-sym", "/victim-hard", "/victim-reflect"})
        writeText(outside + victim, "untouched");
    qh::allowedRoots = {root};
    qh::configureLog();
    if (qh::startBlockingPool())
        std::abort();
    // The parent is watched too, where a path escaping by ".." would land.
    before = snapshotOutsideRoot();
}

// Checks that `out` is a sequence of complete, well-formed responses (a trailing partial
// one is allowed only if the server closed mid-body, which it does for short files only).
void checkReplies(const std::string& out) {
    size_t i = 0;
    while (i < out.size()) {
        size_t end = out.find("\r\n\r\n", i);
        if (end == std::string::npos)
            std::abort();
        std::string head = out.substr(i, end - i);
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0)
            std::abort();
        if (head.size() < 12 || !isdigit(head[9]) || !isdigit(head[10]) || !isdigit(head[11]))
            std::abort();
        int status = std::atoi(head.c_str() + 9);
        if (head.find('\0') != std::string::npos)
            std::abort();
        // Header lines must not be split by a bare CR or LF from client text.
        for (size_t k = head.find('\n'); k != std::string::npos; k = head.find('\n', k + 1))
            if (head[k - 1] != '\r')
                std::abort();
        for (size_t k = head.find('\r'); k != std::string::npos; k = head.find('\r', k + 1))
            if (k + 1 >= head.size() || head[k + 1] != '\n')
                std::abort();
        i = end + 4;
        if (status == 100)
            continue;
        long long len = -1;
        bool chunked = false;
        size_t cl = head.find("\r\nContent-Length: ");
        if (cl != std::string::npos)
            len = std::atoll(head.c_str() + cl + 18);
        if (head.find("\r\nTransfer-Encoding: chunked") != std::string::npos)
            chunked = true;
        if (status == 204 || status == 304)
            len = 0;
        if (chunked) {
            while (true) {
                size_t le = out.find("\r\n", i);
                if (le == std::string::npos)
                    std::abort();
                size_t n = std::stoul(out.substr(i, le - i), nullptr, 16);
                i = le + 2 + n + 2;
                if (i > out.size())
                    std::abort();
                if (n == 0)
                    break;
            }
        } else if (len >= 0) {
            // HEAD replies carry a length but no body; a body shorter than announced is a
            // fault unless it is a HEAD (we cannot tell here, so accept either exactly).
            if (i + static_cast<size_t>(len) <= out.size()) {
                std::string rest = out.substr(i);
                if (rest.compare(0, 5, "HTTP/") == 0 || i == out.size())
                    continue;  // HEAD
                i += static_cast<size_t>(len);
            } else if (i != out.size()) {
                std::abort();
            }
        } else {
            return;  // close-delimited: the rest is body
        }
    }
}

// Whether the request spells `text`, plainly or percent-encoded (to any depth). The service
// echoes what it is sent (a redirect's Location, an error naming the path), so text the
// request itself carried proves nothing when it comes back.
bool spells(const uint8_t* data, size_t size, const std::string& text) {
    std::string s(reinterpret_cast<const char*>(data), size);
    while (true) {
        if (s.find(text) != std::string::npos)
            return true;
        std::string decoded;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                decoded += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += s[i];
            }
        }
        if (decoded == s)
            return false;
        s = std::move(decoded);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (base.empty())
        setUp();
    plantLinks();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    });
    std::thread writer([&] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        shutdown(sv[0], SHUT_WR);
    });
    qh::serveOneConnection(sv[1], qh::dispatch);
    writer.join();
    reader.join();
    close(sv[0]);

    checkReplies(out);
    if (out.find(secret) != std::string::npos && !spells(data, size, secret))
        std::abort();
    if (snapshotOutsideRoot() != before)
        std::abort();
    return 0;
}
