/*
 * Makes, reads and checks X.509 certificates and their keys with OpenSSL, and converts them to and
 * from PEM text. makeCa and makeLeaf take one path: startCert sets serial, validity and public
 * key, names and extensions follow, and signedWith comes last because the signature covers all of
 * these. New objects are returned in owning handles, while raw pointer parameters are only
 * borrowed. The functions share OpenSSL's error queue: failure reports its newest entry and
 * empties it, and the readers and signedBy clear it so that a stale error is not blamed for a
 * later failure.
 */
#include "tls/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace qh::tls {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Call it straight after the OpenSSL call that failed, since the message is taken from the error
// queue and another call could change what is there.
template <class T>
Result<T> failure(std::string_view what) {
    return Result<T>::fail(Error(std::string(what) + ": " + openSslError("unknown error")));
}

// 126 random bits, positive and never zero: well above the 64 unpredictable bits clients ask
// of a serial, so that no two certificates this CA signs share one.
bool setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // Clears the top two bits and sets the next: 0xff becomes 0x7f and 0x00 becomes 0x40. The
    // clear top bit keeps the number positive in 16 bytes of DER, and the set one keeps it from
    // being zero.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x3f) | 0x40);
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setValidity(X509* cert, Clock::time_point from, Clock::time_point until) {
    return ASN1_TIME_set(X509_getm_notBefore(cert), Clock::to_time_t(from)) != nullptr &&
           ASN1_TIME_set(X509_getm_notAfter(cert), Clock::to_time_t(until)) != nullptr;
}

bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    // The first -1 takes the length up to the terminating NUL, the second appends the entry after
    // those already there, and the 0 starts a new name component.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
}

// Adds the extensions in order; the context names the certificate and its issuer, which the
// key identifiers are computed from.
bool addExtensions(X509* cert, X509* issuer,
                   std::initializer_list<std::pair<int, std::string_view>> extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        // OpenSSL reads up to a NUL, which a string_view does not promise, hence the copy.
        std::string text(value);
        X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, text.c_str());
        if (ext == nullptr)
            return false;
        const int added = X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
        X509_EXTENSION_free(ext);
        if (added != 1)
            return false;
    }
    return true;
}

// A version 3 certificate for `subjectKey` with a fresh serial and the given validity.
Result<Cert> startCert(EVP_PKEY* subjectKey, Clock::time_point from, Clock::time_point until) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !setRandomSerial(cert.get()) || !setValidity(cert.get(), from, until) ||
        X509_set_pubkey(cert.get(), subjectKey) != 1)
        return failure<Cert>("make a certificate");
    return Result<Cert>::ok(std::move(cert));
}

Result<Cert> signedWith(Cert cert, EVP_PKEY* issuerKey) {
    // X509_sign returns the signature's size, so success is any positive number, not 1. Changing a
    // field afterwards would make the signature invalid.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0)
        return failure<Cert>("sign a certificate");
    return Result<Cert>::ok(std::move(cert));
}

Clock::time_point timeOf(const ASN1_TIME* t) {
    struct tm tm {};
    // A missing or unreadable time becomes the earliest instant, so that such an end date counts
    // as long past.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return Clock::time_point::min();
    // The ASN.1 time is converted to UTC fields, so timegm is needed; mktime would shift it by the
    // local offset.
    return Clock::from_time_t(::timegm(&tm));
}

// What `write` puts into a memory BIO, as text; empty when it fails.
template <class Write>
std::string pemOf(Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so the text is copied out before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

void initOpenSsl() {
    // OpenSSL otherwise initialises itself on first use and may load its configuration then, so
    // this must run before other OpenSSL calls. Repeating it does no harm.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

std::string openSslError(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    std::string text(fallback);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

Result<Key> makeKey() {
    initOpenSsl();
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        return failure<Key>("make a P-256 key");
    return Result<Key>::ok(std::move(key));
}

Result<Cert> makeCa(EVP_PKEY* key, const std::string& commonName, Clock::time_point now) {
    initOpenSsl();
    const auto from = now - clockSkew;
    // The lifetime counts from the backdated start, so the whole span is caLifetime and the end
    // falls clockSkew short of now plus caLifetime.
    auto made = startCert(key, from, from + caLifetime);
    if (!made)
        return made;
    X509* ca = made.value.get();
    // This is the certificate's own name object, so the entries added below land in the
    // certificate. Setting the same name as issuer is what signedBy's name check relies on.
    X509_NAME* name = X509_get_subject_name(ca);
    if (!addNameEntry(name, "O", "Quorrel") || !addNameEntry(name, "CN", commonName) ||
        X509_set_issuer_name(ca, name) != 1)
        return failure<Cert>("name the CA");
    // The subject key identifier comes first: the authority key identifier of a self-signed
    // certificate is read from it.
    if (!addExtensions(ca, ca,
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_name_constraints, caPermitted},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}}))
        return failure<Cert>("add the CA's extensions");
    return signedWith(std::move(made.value), key);
}

Result<Cert> makeLeaf(X509* ca, EVP_PKEY* caKey, EVP_PKEY* leafKey, Clock::time_point now,
                      std::string_view altNames) {
    initOpenSsl();
    const auto from = now - clockSkew;
    auto until = from + leafLifetime;
    // A leaf that outlived its CA would stop verifying before its own end date. With 100 days left
    // on the CA, the leaf gets those 100 days, not 397.
    if (const auto caEnds = notAfter(ca); caEnds < until)
        until = caEnds;
    auto made = startCert(leafKey, from, until);
    if (!made)
        return made;
    X509* leaf = made.value.get();
    X509_NAME* name = X509_get_subject_name(leaf);
    if (!addNameEntry(name, "O", "Quorrel Helper") || !addNameEntry(name, "CN", "localhost") ||
        X509_set_issuer_name(leaf, X509_get_subject_name(ca)) != 1)
        return failure<Cert>("name the certificate");
    // With the CA passed as issuer, the authority key identifier is taken from the CA's subject
    // key identifier.
    if (!addExtensions(leaf, ca,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, altNames},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}}))
        return failure<Cert>("add the certificate's extensions");
    return signedWith(std::move(made.value), caKey);
}

std::string certPem(X509* cert) {
    return pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string privateKeyPem(EVP_PKEY* key) {
    return pemOf([&](BIO* bio) {
        // No cipher or passphrase is given, so the key comes out unencrypted and the caller has to
        // protect the text.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

Result<std::vector<Cert>> readCerts(std::string_view pem) {
    initOpenSsl();
    // What ends the loop is told by the last error: none may be left from before.
    ERR_clear_error();
    // The BIO reads pem in place without copying it, so the text must stay alive until the loop is
    // done.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::vector<Cert> certs;
    while (bio) {
        Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        certs.push_back(std::move(cert));
    }
    // The loop ends at the text's end (no start line found) or at a block it cannot read.
    const unsigned long last = ERR_peek_last_error();
    const bool atEnd =
        ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    // A broken block after two good certificates fails the whole text, so a caller does not get a
    // shortened chain. An empty text fails too, although its last error is only the missing start
    // line.
    if (certs.empty() || (last != 0 && !atEnd))
        return failure<std::vector<Cert>>("no certificate could be read");
    ERR_clear_error();
    return Result<std::vector<Cert>>::ok(std::move(certs));
}

Result<Key> readPrivateKey(std::string_view pem) {
    initOpenSsl();
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return failure<Key>("no private key could be read");
    // The decoders may leave the forms they tried and did not take on the queue.
    ERR_clear_error();
    return Result<Key>::ok(std::move(key));
}

bool keyMatches(X509* cert, EVP_PKEY* key) {
    const EVP_PKEY* pub = X509_get0_pubkey(cert);
    // EVP_PKEY_eq can also return a negative number, for instance for keys of different types, so
    // only 1 counts as a match.
    return pub != nullptr && EVP_PKEY_eq(pub, key) == 1;
}

bool signedBy(X509* cert, X509* ca) {
    EVP_PKEY* caPub = X509_get0_pubkey(ca);
    // The names are compared first, which spares the signature check when the issuer is another.
    // X509_verify checks the signature alone; validity dates are left to notBefore and notAfter.
    const bool ok = caPub != nullptr &&
                    X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)) == 0 &&
                    X509_verify(cert, caPub) == 1;
    // A failed check leaves errors on the queue, though here it is an ordinary answer.
    ERR_clear_error();
    return ok;
}

Clock::time_point notBefore(X509* cert) {
    return timeOf(X509_get0_notBefore(cert));
}

Clock::time_point notAfter(X509* cert) {
    return timeOf(X509_get0_notAfter(cert));
}

std::string dayOf(Clock::time_point t) {
    const std::time_t secs = Clock::to_time_t(t);
    struct tm tm {};
    char buf[32];
    // strftime returns 0 when the text does not fit; a four-digit year needs 11 bytes with the
    // NUL.
    if (::gmtime_r(&secs, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0)
        return "an unknown date";
    return buf;
}

}  // namespace qh::tls
