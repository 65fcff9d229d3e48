#pragma once
// The certificates the loopback's HTTPS rests on, made with OpenSSL 3's own calls: a per-user
// CA that may sign only for the loopback (127.0.0.0/8, ::1 and localhost), and the leaf it
// signs for this service. Both follow the rules macOS applies to a TLS server certificate
// under a root the user added: names in the Subject Alternative Name, serverAuth in the
// extended key usage, an ECDSA P-256 key, SHA-256 signatures and at most 825 days of validity.
//
// No OpenSSL configuration file is ever read: on a Mac /etc/ssl belongs to LibreSSL, and no
// setting of the machine's should change what is made here.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace qh::tls {

using Clock = std::chrono::system_clock;
using Days = std::chrono::duration<int, std::ratio<86400>>;

// About ten years: long enough that the user, who trusts it once, need never be asked again.
inline constexpr Days caLifetime{3650};
// Within the 398 days some clients hold every server certificate to, whoever its issuer.
inline constexpr Days leafLifetime{397};
// A certificate is made again when fewer than this many days remain.
inline constexpr Days renewalMargin{30};
// notBefore lies this far in the past, so that a client whose clock runs a little behind the
// machine that made the certificate does not find it not yet valid.
inline constexpr std::chrono::hours clockSkew{1};

// What the leaf names, and all that the CA may sign for.
inline constexpr std::string_view leafAltNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
inline constexpr std::string_view caPermitted =
    "critical,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,permitted;DNS:localhost";

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Readies OpenSSL without its configuration file. Every function here calls it first; a
// caller that uses OpenSSL elsewhere calls it before that.
void initOpenSsl();

// A new ECDSA P-256 key pair.
Result<Key> makeKey();

// A self-signed CA for the loopback, valid from a little before `now` for caLifetime.
Result<Cert> makeCa(EVP_PKEY* key, const std::string& commonName, Clock::time_point now);

// A server certificate for `altNames` (in the form of leafAltNames) signed by the CA, valid
// from a little before `now` for leafLifetime or until the CA ends, whichever comes first.
Result<Cert> makeLeaf(X509* ca, EVP_PKEY* caKey, EVP_PKEY* leafKey, Clock::time_point now,
                      std::string_view altNames = leafAltNames);

std::string certPem(X509* cert);
std::string privateKeyPem(EVP_PKEY* key);
// Every certificate in the text, in order; fails on text that holds none or a broken one.
Result<std::vector<Cert>> readCerts(std::string_view pem);
Result<Key> readPrivateKey(std::string_view pem);

// True when the certificate's public key is the key pair's.
bool keyMatches(X509* cert, EVP_PKEY* key);
// True when `cert` names the CA as its issuer and carries the CA's signature.
bool signedBy(X509* cert, X509* ca);

Clock::time_point notBefore(X509* cert);
Clock::time_point notAfter(X509* cert);

// The date of t in UTC, as "2027-01-31".
std::string dayOf(Clock::time_point t);

// The last OpenSSL error's text, or `fallback` when there is none; empties the error queue.
std::string openSslError(std::string_view fallback);

}  // namespace qh::tls
