#pragma once
// The files HTTPS on the loopback is served with, kept in one folder beside the cache root
// (never inside it, where clients write):
//   ca.pem        the user's local CA, the certificate their keychain trusts      0644
//   ca-key.pem    its private key                                                 0600
//   leaf.pem      the server's certificate, then the CA's: the chain it sends      0644
//   leaf-key.pem  the server certificate's private key                            0600
// The folder is 0700. Each file is replaced in one step (a file of its own in the folder,
// flushed, then renamed), so a reader or a crash finds the old text or the new, never a part.
// The CA is made only by `quorrel-helper-tls init`; the service renews the leaf itself.
//
// The CA is never replaced behind the user's back: they trusted it, once, with their password.
// A CA the folder holds but that cannot be read or used is left where it is and reported;
// the service then serves HTTPS with the leaf it has for as long as that leaf is valid, and
// plain HTTP only after that. Starting over is the user's call: remove the folder, run init,
// trust the new CA.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qh::tls {

// $HOME/Library/Application Support/Quorrel/TLS
std::string folderUnder(const std::string& home);

struct Credentials {
    std::string chainPem;  // leaf.pem's text: the leaf, then the CA
    std::string keyPem;    // leaf-key.pem's text
};

struct Prepared {
    std::optional<Credentials> credentials;  // nullopt: serve plain HTTP only
    // For one log line: why there are none, or that the leaf was renewed; empty when nothing
    // to say.
    std::string note;
};

// Reads the folder; renews the leaf (atomically) when fewer than 30 days remain, when it is
// missing, or when it no longer matches the CA; never makes a CA (that is `init`'s job).
Prepared prepareForServing(const std::string& folder, std::chrono::system_clock::time_point now);

struct Initialized {
    std::string caPath;             // empty when it failed
    std::vector<std::string> done;  // one line for each file made or renewed
    std::optional<std::string> failure;
};

// What `quorrel-helper-tls init` does: creates the folder and makes what is missing or due: a
// CA when there is none or fewer than 30 days remain of it, and the leaf as
// prepareForServing renews it. A CA that is there but cannot be used fails it, untouched.
Initialized initializeFolder(const std::string& folder, std::chrono::system_clock::time_point now);

// initializeFolder's CA path: empty when it failed.
std::string initialize(const std::string& folder, std::chrono::system_clock::time_point now);

// The SHA-1 fingerprint of the folder's CA certificate in upper-case hexadecimal, as macOS's
// `security` names a certificate; empty when there is no readable one.
std::string caFingerprint(const std::string& folder);

}  // namespace qh::tls
