// The certificates HTTPS on the loopback is served with: what they hold (checked with OpenSSL's
// own parsing and path validation, as a client would), where and how they are stored, when
// the leaf is renewed (the clock is a parameter, so months pass in an instant), and what
// happens to a CA that can no longer be used: it is kept, never silently replaced.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.hpp"
#include "tls/certificates.hpp"
#include "tls/credentials.hpp"

namespace {

namespace tls = qh::tls;
using qh::test::contentOf;
using qh::test::ProcessStateGuard;
using qh::test::TempTree;
using tls::Clock;
using tls::Days;
namespace stdfs = std::filesystem;

// Noon UTC on 2026-06-01; far from the real clock on purpose, so nothing here reads it.
const Clock::time_point t0 = Clock::from_time_t(1780315200);

tls::Cert firstCert(const std::string& pem) {
    auto certs = tls::readCerts(pem);
    EXPECT_TRUE(certs) << (certs.err ? certs.err->message : "");
    return certs ? std::move(certs.value.front()) : tls::Cert();
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

const std::set<std::string> theFour = {"ca-key.pem", "ca.pem", "leaf-key.pem", "leaf.pem"};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Path validation with `ca` as the only trust anchor, for a TLS server, at `at`; `host` is a
// DNS name or an IP address the certificate must be for (none when empty). X509_V_OK or the
// error.
int verify(X509* leaf, X509* ca, Clock::time_point at, const std::string& host = "") {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(param, Clock::to_time_t(at));
    if (!host.empty() && X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    const int ok = X509_verify_cert(ctx);
    const int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok == 1 ? X509_V_OK : err;
}

bool critical(X509* cert, int nid) {
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::string text(const ASN1_OCTET_STRING* s) {
    return s == nullptr ? "" : std::string(reinterpret_cast<const char*>(s->data), s->length);
}

struct TlsCredentials : ::testing::Test {
    TempTree tree;
    const std::string folder = tls::folderUnder(tree.root());
    std::string at(const char* name) const { return folder + "/" + name; }
    // The first certificate the folder's file holds.
    tls::Cert stored(const char* name) const { return firstCert(contentOf(at(name))); }
    void init(Clock::time_point now = t0) {
        const auto made = tls::initializeFolder(folder, now);
        ASSERT_FALSE(made.failure) << *made.failure;
        ASSERT_EQ(made.caPath, at("ca.pem"));
    }
};

TEST(TlsCredentialsFolder, LiesBesideTheCacheRootNeverInsideIt) {
    EXPECT_EQ(tls::folderUnder("/Users/ann"), "/Users/ann/Library/Application Support/Quorrel/TLS");
}

// What each of the two certificates must hold for a Mac to accept it under a root the user
// added, and for the CA to be unable to vouch for anything but the loopback.
TEST_F(TlsCredentials, EachCertificateHoldsWhatClientsRequire) {
    init();
    auto ca = stored("ca.pem");
    auto leaf = stored("leaf.pem");
    ASSERT_TRUE(ca && leaf);

    struct Case {
        const char* what;
        X509* cert;
        bool isCa;
        uint32_t keyUsage;
        Days shortest, longest;
    };
    const Case cases[] = {
        // About ten years; a leaf within the 398 days every client allows.
        {"CA", ca.get(), true, KU_KEY_CERT_SIGN | KU_CRL_SIGN, Days(3600), Days(3660)},
        {"leaf", leaf.get(), false, KU_DIGITAL_SIGNATURE, Days(390), Days(398)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        X509* x = c.cert;
        EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
        EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x)), EVP_PKEY_EC);
        char group[64] = {};
        EVP_PKEY_get_group_name(X509_get0_pubkey(x), group, sizeof group, nullptr);
        EXPECT_STREQ(group, "prime256v1");
        EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

        // A serial no one can guess: at least 64 bits, positive.
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
        EXPECT_GE(BN_num_bits(serial), 64);
        EXPECT_FALSE(BN_is_negative(serial));
        BN_free(serial);

        // Valid from a little before it was made, for no longer than its limit.
        const auto from = tls::notBefore(x);
        const auto until = tls::notAfter(x);
        EXPECT_LT(from, t0);
        EXPECT_LE(t0 - from, std::chrono::hours(24));
        EXPECT_LE(until - from, c.longest);
        EXPECT_GE(until - from, c.shortest);

        EXPECT_TRUE(critical(x, NID_basic_constraints));
        EXPECT_EQ(X509_check_ca(x) != 0, c.isCa);
        EXPECT_TRUE(critical(x, NID_key_usage));
        EXPECT_EQ(X509_get_key_usage(x), c.keyUsage);

        // The leaf's authority key identifier is the CA's subject key identifier.
        ASSERT_NE(X509_get0_subject_key_id(x), nullptr);
        ASSERT_NE(X509_get0_authority_key_id(x), nullptr);
        EXPECT_EQ(text(X509_get0_authority_key_id(x)), text(X509_get0_subject_key_id(ca.get())));
    }

    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_TRUE(critical(ca.get(), NID_name_constraints));
    EXPECT_EQ(X509_get_ext_by_NID(leaf.get(), NID_name_constraints, -1), -1);
    EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), XKU_SSL_SERVER);
    EXPECT_EQ(tls::notAfter(leaf.get()) - tls::notBefore(leaf.get()), tls::leafLifetime);
    // Two certificates never share a serial.
    EXPECT_NE(
        ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(leaf.get())), 0);

    // The user's name is what tells their CA apart in Keychain Access.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn).rfind("Quorrel Helper local CA (", 0), 0u) << cn;
    EXPECT_NE(std::string(cn), "Quorrel Helper local CA ()");

    // The names the leaf is for are in its Subject Alternative Name, and nothing else is.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::multiset<std::string> got;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS)
            got.insert("DNS:" + text(n->d.dNSName));
        else if (n->type == GEN_IPADD)
            got.insert("IP:" + std::to_string(n->d.iPAddress->length) + " bytes");
        else
            got.insert("other");
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(got, (std::multiset<std::string>{"DNS:localhost", "IP:4 bytes", "IP:16 bytes"}));
}

// Every client check on the real leaf, against the CA alone: the three names pass, another
// name does not, and the leaf is valid exactly within its dates.
TEST_F(TlsCredentials, TheLeafVerifiesForTheLoopbackAndNothingElse) {
    init();
    auto ca = stored("ca.pem");
    auto leaf = stored("leaf.pem");
    ASSERT_TRUE(ca && leaf);
    struct Case {
        std::string host;
        Clock::time_point at;
        int expected;
    };
    const Case cases[] = {
        {"127.0.0.1", t0, X509_V_OK},
        {"::1", t0, X509_V_OK},
        {"localhost", t0, X509_V_OK},
        {"127.0.0.2", t0, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"example.com", t0, X509_V_ERR_HOSTNAME_MISMATCH},
        {"localhost", t0 - Days(1), X509_V_ERR_CERT_NOT_YET_VALID},
        {"localhost", t0 + tls::leafLifetime, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify(leaf.get(), ca.get(), c.at, c.host), c.expected) << c.host;
}

// Whoever gets hold of the CA's key can sign for the loopback and nothing more: a leaf for any
// other name, signed by the very same CA, fails validation on the CA's name constraints.
TEST_F(TlsCredentials, TheCaCannotVouchForANameOutsideTheLoopback) {
    init();
    auto ca = stored("ca.pem");
    auto caKey = tls::readPrivateKey(contentOf(at("ca-key.pem")));
    ASSERT_TRUE(ca && caKey);
    struct Case {
        const char* altNames;
        int expected;
    };
    const Case cases[] = {
        {"DNS:localhost", X509_V_OK},
        {"IP:127.200.3.4", X509_V_OK},
        {"IP:::1", X509_V_OK},
        {"DNS:example.com", X509_V_ERR_PERMITTED_VIOLATION},
        {"DNS:localhost.example.com", X509_V_ERR_PERMITTED_VIOLATION},
        {"IP:10.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
        {"IP:128.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
        {"IP:::2", X509_V_ERR_PERMITTED_VIOLATION},
        {"DNS:localhost,IP:10.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
    };
    for (const auto& c : cases) {
        auto key = tls::makeKey();
        ASSERT_TRUE(key);
        auto leaf = tls::makeLeaf(ca.get(), caKey.value.get(), key.value.get(), t0, c.altNames);
        ASSERT_TRUE(leaf) << leaf.err->message;
        EXPECT_EQ(verify(leaf.value.get(), ca.get(), t0), c.expected) << c.altNames;
    }
}

// The folder holds private keys: it and the keys are the user's alone, whatever the umask,
// and a folder made earlier with looser rights is tightened.
TEST_F(TlsCredentials, TheFolderAndKeysAreTheUsersAlone) {
    ProcessStateGuard guard;
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        stdfs::remove_all(tree.root() + "/Library");
        stdfs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        ::umask(mask);
        init();
        ::umask(022);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(at("ca-key.pem")), 0600u);
        EXPECT_EQ(modeOf(at("leaf-key.pem")), 0600u);
        EXPECT_EQ(modeOf(at("ca.pem")), 0644u);
        EXPECT_EQ(modeOf(at("leaf.pem")), 0644u);
        EXPECT_EQ(entries(folder), theFour);
    }
}

// The leaf sent is the leaf then the CA; the key is the leaf's.
TEST_F(TlsCredentials, ServingReadsTheChainAndKeyAsStored) {
    init();
    const auto prepared = tls::prepareForServing(folder, t0 + Days(1));
    ASSERT_TRUE(prepared.credentials) << prepared.note;
    EXPECT_EQ(prepared.note, "");
    EXPECT_EQ(prepared.credentials->chainPem, contentOf(at("leaf.pem")));
    EXPECT_EQ(prepared.credentials->keyPem, contentOf(at("leaf-key.pem")));
    auto chain = tls::readCerts(prepared.credentials->chainPem);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain.value.size(), 2u);
    auto ca = stored("ca.pem");
    EXPECT_EQ(X509_cmp(chain.value[1].get(), ca.get()), 0);
    auto key = tls::readPrivateKey(prepared.credentials->keyPem);
    ASSERT_TRUE(key);
    EXPECT_TRUE(tls::keyMatches(chain.value[0].get(), key.value.get()));
}

// Checks that a prepared leaf is stored, is the one returned, is valid at `now` for the
// loopback under the folder's CA, and that the CA is what it was.
void expectStoredLeaf(const TlsCredentials& f, const tls::Prepared& p, Clock::time_point now,
                      const std::string& caBefore, bool madeNow = true) {
    ASSERT_TRUE(p.credentials) << p.note;
    EXPECT_EQ(p.credentials->chainPem, contentOf(f.at("leaf.pem")));
    EXPECT_EQ(p.credentials->keyPem, contentOf(f.at("leaf-key.pem")));
    EXPECT_EQ(contentOf(f.at("ca.pem")), caBefore);
    auto leaf = firstCert(p.credentials->chainPem);
    auto ca = firstCert(caBefore);
    ASSERT_TRUE(leaf && ca);
    EXPECT_EQ(verify(leaf.get(), ca.get(), now, "127.0.0.1"), X509_V_OK);
    if (madeNow) {
        EXPECT_LT(now - tls::notBefore(leaf.get()), Days(1));
    }
    auto key = tls::readPrivateKey(p.credentials->keyPem);
    ASSERT_TRUE(key);
    EXPECT_TRUE(tls::keyMatches(leaf.get(), key.value.get()));
    EXPECT_EQ(entries(f.folder), theFour);
}

// The leaf is kept while 30 days or more remain and renewed once fewer do, or once it has
// expired; a leaf never outlives its CA.
TEST_F(TlsCredentials, TheLeafIsRenewedWhenFewerThanThirtyDaysRemain) {
    struct Case {
        Days after;
        bool renewed;
    };
    // The leaf runs from an hour before t0 for 397 days.
    const Case cases[] = {
        {Days(1), false},  {Days(366), false}, {Days(367), true},
        {Days(400), true}, {Days(3000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        stdfs::remove_all(tree.root() + "/Library");
        init();
        const std::string caBefore = contentOf(at("ca.pem"));
        const std::string leafBefore = contentOf(at("leaf.pem"));
        const auto now = t0 + c.after;
        const auto p = tls::prepareForServing(folder, now);
        if (!c.renewed) {
            ASSERT_TRUE(p.credentials);
            EXPECT_EQ(p.credentials->chainPem, leafBefore);
            EXPECT_EQ(p.note, "");
            continue;
        }
        EXPECT_NE(p.credentials->chainPem, leafBefore);
        EXPECT_NE(p.note.find("renewed the server certificate"), std::string::npos) << p.note;
        expectStoredLeaf(*this, p, now, caBefore);
    }
}

TEST_F(TlsCredentials, ALeafRenewedNearTheCasEndEndsWithIt) {
    init();
    auto ca = stored("ca.pem");
    const auto now = tls::notAfter(ca.get()) - Days(100);
    const auto p = tls::prepareForServing(folder, now);
    expectStoredLeaf(*this, p, now, contentOf(at("ca.pem")));
    EXPECT_EQ(tls::notAfter(firstCert(p.credentials->chainPem).get()), tls::notAfter(ca.get()));
}

// A leaf that is missing, unreadable or no longer the CA's is made again at once, whatever
// its dates; the CA is not touched.
TEST_F(TlsCredentials, ALeafThatNoLongerFitsIsRenewed) {
    TempTree other;
    const std::string otherFolder = tls::folderUnder(other.root());
    ASSERT_EQ(tls::initialize(otherFolder, t0), otherFolder + "/ca.pem");
    auto copyFromOther = [&](const char* from, const char* to) {
        return [=, this] {
            stdfs::copy_file(otherFolder + "/" + from, at(to),
                             stdfs::copy_options::overwrite_existing);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* why;
    };
    const Case cases[] = {
        {"no leaf", [&] { stdfs::remove(at("leaf.pem")); }, "it was missing"},
        {"no key", [&] { stdfs::remove(at("leaf-key.pem")); }, "it was missing"},
        {"garbage", [&] { std::ofstream(at("leaf.pem")) << "not a certificate"; },
         "it was damaged"},
        {"cut short",
         [&] {
             const std::string whole = contentOf(at("leaf.pem"));
             std::ofstream(at("leaf.pem")) << whole.substr(0, whole.size() / 3);
         },
         "it was damaged"},
        {"another key", copyFromOther("leaf-key.pem", "leaf-key.pem"), "its key was not its own"},
        {"another CA's leaf",
         [&] {
             copyFromOther("leaf.pem", "leaf.pem")();
             copyFromOther("leaf-key.pem", "leaf-key.pem")();
         },
         "it no longer matched the local CA"},
        {"the leaf alone, without the CA",
         [&] {
             const std::string whole = contentOf(at("leaf.pem"));
             std::ofstream(at("leaf.pem")) << whole.substr(0, whole.find("-----END") + 26);
         },
         "it no longer matched the local CA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(tree.root() + "/Library");
        init();
        const std::string caBefore = contentOf(at("ca.pem"));
        c.change();
        const auto p = tls::prepareForServing(folder, t0 + Days(2));
        EXPECT_NE(p.note.find(std::string("(") + c.why + ")"), std::string::npos) << p.note;
        expectStoredLeaf(*this, p, t0 + Days(2), caBefore);
    }
}

// The user trusted the CA with their password: one that is there but cannot be used is never
// replaced, by the service or by init. The service goes on with the leaf it has while that
// leaf is valid, and serves plain HTTP only after; the note says why and how to start over.
TEST_F(TlsCredentials, ADamagedCaIsKeptAndTheServiceDoesWhatItStillCan) {
    TempTree other;
    const std::string otherFolder = tls::folderUnder(other.root());
    ASSERT_FALSE(tls::initialize(otherFolder, t0).empty());
    enum Serves { oldLeaf, plainOnly };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        Days after;
        Serves serves;
        const char* problem;
    };
    auto garbage = [](const char* name) {
        return [=](const std::string& f) { std::ofstream(f + "/" + name) << "garbage"; };
    };
    const Case cases[] = {
        {"damaged CA", garbage("ca.pem"), Days(1), plainOnly, "is damaged"},
        {"CA is a directory",
         [](const std::string& f) {
             stdfs::remove(f + "/ca.pem");
             stdfs::create_directory(f + "/ca.pem");
         },
         Days(1), plainOnly, "cannot be read"},
        {"damaged key, leaf fine", garbage("ca-key.pem"), Days(1), oldLeaf, "is damaged"},
        {"no key, leaf due", [](const std::string& f) { stdfs::remove(f + "/ca-key.pem"); },
         Days(380), oldLeaf, "no such file or directory"},
        {"another CA's key, leaf expired",
         [&](const std::string& f) {
             stdfs::copy_file(otherFolder + "/ca-key.pem", f + "/ca-key.pem",
                              stdfs::copy_options::overwrite_existing);
         },
         Days(400), plainOnly, "is not the local CA's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(tree.root() + "/Library");
        init();
        const std::string leafBefore = contentOf(at("leaf.pem"));
        c.change(folder);
        const auto before = entries(folder);
        const std::string caBefore = contentOf(at("ca.pem"));
        const std::string caKeyBefore = contentOf(at("ca-key.pem"));

        const auto p = tls::prepareForServing(folder, t0 + c.after);
        EXPECT_NE(p.note.find(c.problem), std::string::npos) << p.note;
        EXPECT_NE(p.note.find("to start over"), std::string::npos) << p.note;
        if (c.serves == oldLeaf) {
            ASSERT_TRUE(p.credentials);
            EXPECT_EQ(p.credentials->chainPem, leafBefore);
            EXPECT_NE(p.note.find("renewed"), std::string::npos) << p.note;
        } else {
            EXPECT_FALSE(p.credentials);
            EXPECT_NE(p.note.find("serving plain HTTP only"), std::string::npos) << p.note;
        }

        const auto made = tls::initializeFolder(folder, t0 + c.after);
        ASSERT_TRUE(made.failure);
        EXPECT_EQ(made.caPath, "");
        EXPECT_NE(made.failure->find(c.problem), std::string::npos) << *made.failure;
        EXPECT_TRUE(tls::initialize(folder, t0 + c.after).empty());

        // Nothing of the CA was touched, and no file was added.
        EXPECT_EQ(entries(folder), before);
        EXPECT_EQ(contentOf(at("ca.pem")), caBefore);
        EXPECT_EQ(contentOf(at("ca-key.pem")), caKeyBefore);
    }
}

// Without a CA the service serves plain HTTP and says how to get one; it makes nothing.
TEST_F(TlsCredentials, WithoutACaTheServiceServesPlainHttpAndMakesNothing) {
    for (const bool folderExists : {false, true}) {
        SCOPED_TRACE(folderExists);
        if (folderExists)
            stdfs::create_directories(folder);
        const auto p = tls::prepareForServing(folder, t0);
        EXPECT_FALSE(p.credentials);
        EXPECT_NE(p.note.find("quorrel-helper-tls init"), std::string::npos) << p.note;
        EXPECT_NE(p.note.find("serving plain HTTP only"), std::string::npos) << p.note;
        EXPECT_EQ(stdfs::exists(folder), folderExists);
        if (folderExists) {
            EXPECT_TRUE(entries(folder).empty());
        }
    }
}

// init makes only what is missing or due: a second run changes nothing; a CA within 30 days
// of its end is replaced (the installer then asks the user to trust the new one), and the leaf
// with it; a CA certificate without its key is made anew, as a crash between the two writes of
// a first init leaves it.
TEST_F(TlsCredentials, InitMakesWhatIsMissingOrDue) {
    init();
    auto ca = stored("ca.pem");
    const auto caEnds = tls::notAfter(ca.get());
    struct Case {
        const char* what;
        std::function<void()> change;
        Clock::time_point now;
        bool newCa;
        bool newLeaf;
    };
    const Case cases[] = {
        {"nothing due", [] {}, t0 + Days(10), false, false},
        {"leaf due", [] {}, t0 + Days(380), false, true},
        {"CA due", [] {}, caEnds - Days(29), true, true},
        {"CA expired", [] {}, caEnds + Days(1), true, true},
        {"key of a CA never written", [&] { stdfs::remove(at("ca.pem")); }, t0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(tree.root() + "/Library");
        init();
        c.change();
        const std::string caBefore = contentOf(at("ca.pem"));
        const std::string leafBefore = contentOf(at("leaf.pem"));
        const auto made = tls::initializeFolder(folder, c.now);
        ASSERT_FALSE(made.failure) << *made.failure;
        EXPECT_EQ(made.done.size(), static_cast<std::size_t>(c.newCa) + c.newLeaf);
        EXPECT_EQ(contentOf(at("ca.pem")) != caBefore, c.newCa);
        EXPECT_EQ(contentOf(at("leaf.pem")) != leafBefore, c.newLeaf);
        const auto p = tls::prepareForServing(folder, c.now);
        expectStoredLeaf(*this, p, c.now, contentOf(at("ca.pem")), c.newLeaf);
        EXPECT_EQ(p.note, "");
    }
}

// A renewal whose rename fails leaves no file of its own behind, reports the failure, and the
// service serves plain HTTP rather than a certificate it could not store.
TEST_F(TlsCredentials, AFailedRenewalLeavesNoPartialFile) {
    init();
    const std::string caBefore = contentOf(at("ca.pem"));
    stdfs::remove(at("leaf.pem"));
    stdfs::create_directories(at("leaf.pem") + std::string("/in-the-way"));
    const auto p = tls::prepareForServing(folder, t0 + Days(1));
    EXPECT_FALSE(p.credentials);
    EXPECT_NE(p.note.find("could not be renewed"), std::string::npos) << p.note;
    EXPECT_NE(p.note.find("rename "), std::string::npos) << p.note;
    EXPECT_EQ(entries(folder), theFour);
    EXPECT_EQ(contentOf(at("ca.pem")), caBefore);
    EXPECT_TRUE(stdfs::is_directory(at("leaf.pem")));
}

// init and a starting service may renew at once. Each takes the folder in turn: one renews,
// the others find its leaf fresh and serve it, and the leaf stored has its own key beside it.
TEST_F(TlsCredentials, RenewalsAtOnceTakeTurns) {
    init();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const auto now = t0 + Days(380 + 400 * round);
        std::vector<std::thread> threads;
        std::vector<tls::Prepared> got(8);
        for (std::size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] { got[i] = tls::prepareForServing(folder, now); });
        for (auto& t : threads)
            t.join();
        const std::string chain = contentOf(at("leaf.pem"));
        auto key = tls::readPrivateKey(contentOf(at("leaf-key.pem")));
        ASSERT_TRUE(key);
        EXPECT_TRUE(tls::keyMatches(stored("leaf.pem").get(), key.value.get()));
        int renewed = 0;
        for (const auto& p : got) {
            ASSERT_TRUE(p.credentials) << p.note;
            EXPECT_EQ(p.credentials->chainPem, chain);
            renewed += p.note.find("renewed") != std::string::npos;
        }
        EXPECT_EQ(renewed, 1);
    }
}

}  // namespace
