// quorrel-helper-tls: makes the certificates the service serves HTTPS on the loopback with, in
// $HOME/Library/Application Support/Quorrel/TLS, with this build's own OpenSSL.
//
//   quorrel-helper-tls init         makes what is missing or due; prints what it made, then the
//                                   CA's path as its last line (for the installer to trust)
//   quorrel-helper-tls fingerprint  prints the CA's SHA-1 fingerprint, as `security` names it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/credentials.hpp"

namespace {

constexpr const char* usage =
    "usage: quorrel-helper-tls init | fingerprint\n"
    "  init         make the local CA and the server certificate, or renew what is due;\n"
    "               the last line printed is the CA's path\n"
    "  fingerprint  print the local CA's SHA-1 fingerprint\n";

int fail(const std::string& why) {
    std::fprintf(stderr, "quorrel-helper-tls: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command != "init" && command != "fingerprint") {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return fail("HOME is not set");
    const std::string folder = qh::tls::folderUnder(home);

    if (command == "fingerprint") {
        const std::string sha1 = qh::tls::caFingerprint(folder);
        if (sha1.empty())
            return fail("no readable local CA in " + folder);
        std::printf("%s\n", sha1.c_str());
        return 0;
    }
    const auto made = qh::tls::initializeFolder(folder, std::chrono::system_clock::now());
    if (made.failure)
        return fail(*made.failure);
    for (const auto& line : made.done)
        std::printf("%s\n", line.c_str());
    std::printf("%s\n", made.caPath.c_str());
    return 0;
}
