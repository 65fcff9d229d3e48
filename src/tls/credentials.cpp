#include "tls/credentials.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "tls/certificates.hpp"

namespace qh::tls {

namespace {

constexpr const char* caName = "ca.pem";
constexpr const char* caKeyName = "ca-key.pem";
constexpr const char* leafName = "leaf.pem";
constexpr const char* leafKeyName = "leaf-key.pem";
constexpr mode_t keyMode = 0600;
constexpr mode_t certMode = 0644;
// Far more than any of the four files holds; a larger one is not ours.
constexpr std::size_t fileLimit = std::size_t{64} * 1024;

const std::string startOver =
    "the CA is kept, since the user trusted it; to start over, remove the folder, run "
    "quorrel-helper-tls init and trust the new CA (packaging/macos/install.sh does both)";

std::string pathIn(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

// A file's whole text; ENOENT in the error's code when there is no such file.
Result<std::string> readText(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return sysFailure<std::string>("open", path, errno);
    std::string text(fileLimit + 1, '\0');
    auto got = readAt(fd.get(), text.data(), text.size(), 0, path);
    if (!got)
        return Result<std::string>::fail(*got.err);
    if (got.value > fileLimit)
        return Result<std::string>::fail(Error("read " + path + ": larger than any of ours"));
    text.resize(got.value);
    return Result<std::string>::ok(std::move(text));
}

// Replaces folder/name with text in one step, as the cache's own writes are replaced: a file
// of its own in the folder, with its mode from the start (a key is never readable by others,
// not even for an instant), flushed, then renamed over the name. On failure the name keeps
// what it held and the file of its own is removed.
MaybeError writeAtomically(const std::string& folder, const char* name, const std::string& text,
                           mode_t mode) {
    const std::string target = pathIn(folder, name);
    std::string temp = folder + "/." + name + ".XXXXXX";
    Fd fd(::mkstemp(temp.data()));
    if (!fd)
        return sysError("open", temp, errno);
    MaybeError failed;
    if (::fchmod(fd.get(), mode) != 0)
        failed = sysError("chmod", temp, errno);
    if (!failed)
        failed = writeFully(fd.get(), text, temp);
    if (!failed)
        failed = syncFile(fd.get(), temp);
    if (!failed)
        failed = closeFile(fd.release(), temp);
    if (!failed && ::rename(temp.c_str(), target.c_str()) != 0)
        failed = renameError(temp, target, errno);
    if (failed)
        ::unlink(temp.c_str());
    return failed;
}

// The folder, held for the caller alone: `init` and a starting service may renew at once (an
// installer's init while launchd starts the agent), and two renewals that interleave would
// leave one's key beside the other's certificate. Released when the descriptor closes.
Result<Fd> lockFolder(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return sysFailure<Fd>("open", folder, errno);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return sysFailure<Fd>("lock", folder, errno);
    return Result<Fd>::ok(std::move(fd));
}

// The CA as the folder holds it. `cert` is set whenever ca.pem could be read; `key` only when
// the CA can also sign. `problem` says why it cannot, when `cert` is set or not `missing`.
struct Ca {
    bool missing = false;
    Cert cert;
    Key key;
    std::string pem;
    std::string problem;
};

Ca readCa(const std::string& folder) {
    Ca ca;
    const std::string path = pathIn(folder, caName);
    auto text = readText(path);
    if (!text) {
        ca.missing = text.err->code == ENOENT;
        ca.problem = "the local CA cannot be read: " + text.err->message;
        return ca;
    }
    auto certs = readCerts(text.value);
    if (!certs) {
        ca.problem = "the local CA in " + path + " is damaged: " + certs.err->message;
        return ca;
    }
    ca.cert = std::move(certs.value.front());
    ca.pem = std::move(text.value);
    const std::string keyPath = pathIn(folder, caKeyName);
    auto keyText = readText(keyPath);
    if (!keyText) {
        ca.problem = "the local CA's key cannot be read: " + keyText.err->message;
        return ca;
    }
    auto key = readPrivateKey(keyText.value);
    if (!key) {
        ca.problem = "the local CA's key in " + keyPath + " is damaged: " + key.err->message;
        return ca;
    }
    if (!keyMatches(ca.cert.get(), key.value.get())) {
        ca.problem = "the key in " + keyPath + " is not the local CA's";
        return ca;
    }
    ca.key = std::move(key.value);
    return ca;
}

// The leaf as the folder holds it, judged against the CA's certificate at `now`. `due` says
// why it must be made again (empty when it need not be); `usable`, whether it may still be
// served meanwhile.
struct Leaf {
    Credentials credentials;
    Clock::time_point until{};
    std::string due;
    bool usable = false;
};

Leaf readLeaf(const std::string& folder, X509* ca, Clock::time_point now) {
    Leaf leaf;
    auto chainText = readText(pathIn(folder, leafName));
    auto keyText = readText(pathIn(folder, leafKeyName));
    if (!chainText || !keyText) {
        const Error& e = chainText ? *keyText.err : *chainText.err;
        leaf.due = e.code == ENOENT ? "it was missing" : "it could not be read: " + e.message;
        return leaf;
    }
    auto chain = readCerts(chainText.value);
    auto key = readPrivateKey(keyText.value);
    if (!chain || !key) {
        leaf.due = "it was damaged";
        return leaf;
    }
    X509* cert = chain.value.front().get();
    if (!keyMatches(cert, key.value.get())) {
        leaf.due = "its key was not its own";
        return leaf;
    }
    // The chain a client is sent must end in the CA it trusts, not in one replaced since.
    if (!signedBy(cert, ca) || chain.value.size() != 2 || X509_cmp(chain.value[1].get(), ca) != 0) {
        leaf.due = "it no longer matched the local CA";
        return leaf;
    }
    leaf.until = notAfter(cert);
    if (notBefore(cert) > now) {
        leaf.due = "it was not valid until " + dayOf(notBefore(cert));
        return leaf;
    }
    if (leaf.until <= now) {
        leaf.due = "it expired on " + dayOf(leaf.until);
        return leaf;
    }
    leaf.credentials = Credentials{std::move(chainText.value), std::move(keyText.value)};
    leaf.usable = true;
    if (leaf.until - now < renewalMargin)
        leaf.due = "it was to expire on " + dayOf(leaf.until);
    return leaf;
}

// Makes and stores a new leaf for the CA: its key first, so that a crash between the two
// leaves a certificate whose key is not its own, which the next start renews.
Result<Leaf> renewLeaf(const std::string& folder, const Ca& ca, Clock::time_point now) {
    auto key = makeKey();
    if (!key)
        return Result<Leaf>::fail(*key.err);
    auto cert = makeLeaf(ca.cert.get(), ca.key.get(), key.value.get(), now);
    if (!cert)
        return Result<Leaf>::fail(*cert.err);
    Leaf leaf;
    leaf.credentials.chainPem = certPem(cert.value.get()) + ca.pem;
    leaf.credentials.keyPem = privateKeyPem(key.value.get());
    leaf.until = notAfter(cert.value.get());
    leaf.usable = true;
    if (auto e = writeAtomically(folder, leafKeyName, leaf.credentials.keyPem, keyMode))
        return Result<Leaf>::fail(*e);
    if (auto e = writeAtomically(folder, leafName, leaf.credentials.chainPem, certMode))
        return Result<Leaf>::fail(*e);
    return Result<Leaf>::ok(std::move(leaf));
}

// The user's login name, so that the CA is recognisable among the keychain's certificates.
std::string userName() {
    std::string buf(16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    if (const char* user = std::getenv("USER"); user != nullptr && user[0] != '\0')
        return user;
    return "uid " + std::to_string(::getuid());
}

// Makes and stores a new CA: its key first, so that a crash between the two leaves no CA
// certificate, and init makes one again rather than take a CA the user may have trusted.
MaybeError makeNewCa(const std::string& folder, Ca& ca, Clock::time_point now) {
    auto key = makeKey();
    if (!key)
        return key.err;
    auto cert = makeCa(key.value.get(), "Quorrel Helper local CA (" + userName() + ")", now);
    if (!cert)
        return cert.err;
    std::string pem = certPem(cert.value.get());
    if (auto e = writeAtomically(folder, caKeyName, privateKeyPem(key.value.get()), keyMode))
        return e;
    if (auto e = writeAtomically(folder, caName, pem, certMode))
        return e;
    ca = Ca{};
    ca.cert = std::move(cert.value);
    ca.key = std::move(key.value);
    ca.pem = std::move(pem);
    return std::nullopt;
}

std::string renewedLine(const std::string& folder, const Leaf& old, const Leaf& made) {
    return "renewed the server certificate in " + folder + " (" + old.due + "); valid until " +
           dayOf(made.until);
}

std::string noFiles(const std::string& folder) {
    return "no local CA in " + folder +
           " (quorrel-helper-tls init makes one): serving plain HTTP only";
}

}  // namespace

std::string folderUnder(const std::string& home) {
    return home + "/Library/Application Support/Quorrel/TLS";
}

Prepared prepareForServing(const std::string& folder, Clock::time_point now) {
    initOpenSsl();
    auto lock = lockFolder(folder);
    if (!lock) {
        if (lock.err->code == ENOENT)
            return {std::nullopt, noFiles(folder)};
        return {std::nullopt, lock.err->message + ": serving plain HTTP only"};
    }
    Ca ca = readCa(folder);
    if (ca.missing)
        return {std::nullopt, noFiles(folder)};
    if (!ca.cert)
        return {std::nullopt, ca.problem + "; " + startOver + ": serving plain HTTP only"};
    Leaf leaf = readLeaf(folder, ca.cert.get(), now);
    if (leaf.due.empty()) {
        if (ca.key)
            return {std::move(leaf.credentials), {}};
        return {std::move(leaf.credentials), ca.problem + "; " + startOver +
                                                 ": the server certificate, valid until " +
                                                 dayOf(leaf.until) + ", will not be renewed"};
    }
    std::string why = ca.problem.empty() ? "" : ca.problem + "; " + startOver;
    if (ca.key) {
        auto made = renewLeaf(folder, ca, now);
        if (made)
            return {std::move(made.value.credentials), renewedLine(folder, leaf, made.value)};
        why = made.err->message;
    }
    std::string note =
        "the server certificate in " + folder + " could not be renewed (" + leaf.due + "): " + why;
    if (leaf.usable)
        return {std::move(leaf.credentials), note};
    return {std::nullopt, note + ": serving plain HTTP only"};
}

Initialized initializeFolder(const std::string& folder, Clock::time_point now) {
    initOpenSsl();
    Initialized out;
    auto fail = [&](std::string why) {
        out.failure = std::move(why);
        return std::move(out);
    };
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(sysError("mkdir", folder, errno).message);
    // Whatever made the folder before, it holds private keys.
    if (::chmod(folder.c_str(), 0700) != 0)
        return fail(sysError("chmod", folder, errno).message);
    auto lock = lockFolder(folder);
    if (!lock)
        return fail(lock.err->message);

    Ca ca = readCa(folder);
    if (!ca.missing && !ca.key)
        return fail(ca.problem + "; " + startOver);
    if (ca.missing || notAfter(ca.cert.get()) - now < renewalMargin) {
        const std::string why =
            ca.missing ? "" : " (the one before expires on " + dayOf(notAfter(ca.cert.get())) + ")";
        if (auto e = makeNewCa(folder, ca, now))
            return fail(e->message);
        out.done.push_back("made a new local CA, valid until " + dayOf(notAfter(ca.cert.get())) +
                           why);
    }
    Leaf leaf = readLeaf(folder, ca.cert.get(), now);
    if (!leaf.due.empty()) {
        auto made = renewLeaf(folder, ca, now);
        if (!made)
            return fail(made.err->message);
        out.done.push_back(renewedLine(folder, leaf, made.value));
    }
    out.caPath = pathIn(folder, caName);
    return out;
}

std::string initialize(const std::string& folder, Clock::time_point now) {
    return initializeFolder(folder, now).caPath;
}

std::string caFingerprint(const std::string& folder) {
    auto text = readText(pathIn(folder, caName));
    if (!text)
        return {};
    auto certs = readCerts(text.value);
    if (!certs)
        return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(certs.value.front().get(), EVP_sha1(), md, &n) != 1)
        return {};
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", md[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace qh::tls
