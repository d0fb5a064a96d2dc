/*
 * Makes the self-signed P-256 certificate and converts certificate digests to and from their
 * colon-separated hex form. Generate builds key and certificate, signs, then digests the result
 * through Fingerprint::Of. Parse yields the same structure from text, so a peer's announced digest
 * and one computed from its certificate can be compared with ==. Both take the hash from one
 * lookup table, and failures come back as errors.
 */
#include "webrtc/dtls/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>

namespace oxa::webrtc::dtls {
namespace {

// Browsers accept any validity; a month covers the longest-lived stack instance with
// margin, and starting a day back tolerates a peer whose clock runs behind.
constexpr long kValidBefore = 24 * 3600;
constexpr long kValidAfter = 30L * 24 * 3600;

// Matches lower-case names only, so a caller with free-form input must fold it first, as Parse
// does. Null means unsupported.
const EVP_MD *digestByName(std::string_view name) {
    if (name == "sha-256")
        return EVP_sha256();
    if (name == "sha-384")
        return EVP_sha384();
    if (name == "sha-512")
        return EVP_sha512();
    if (name == "sha-1")
        return EVP_sha1();
    return nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast matters: tolower on a negative char is undefined.
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string Fingerprint::Text() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i)
            s += ':';
        s += kHex[digest[i] >> 4];
        s += kHex[digest[i] & 15];
    }
    return s;
}

base::Result<Fingerprint> Fingerprint::Parse(std::string_view algorithm, std::string_view value) {
    std::string alg;
    for (char c : algorithm)
        alg += char(std::tolower(static_cast<unsigned char>(c)));
    // The folded name is also what gets stored, because equality compares the algorithm string as
    // well as the bytes.
    const EVP_MD *md = digestByName(alg);
    if (!md)
        return base::Errorf("dtls: unsupported fingerprint algorithm {:?}", algorithm);
    Fingerprint f{alg, {}};
    // Pairs of hex digits separated by single colons.
    for (std::size_t i = 0; i < value.size(); i += 3) {
        // Catches a lone last digit before value[i + 1] is read: for "AB:C", i is 3 and 5 > 4.
        if (i + 2 > value.size())
            return base::Error::New("dtls: malformed fingerprint");
        int hi = hexValue(value[i]), lo = hexValue(value[i + 1]);
        if (hi < 0 || lo < 0)
            return base::Error::New("dtls: malformed fingerprint");
        if (i + 2 < value.size() && value[i + 2] != ':')
            return base::Error::New("dtls: malformed fingerprint");
        f.digest.push_back(std::uint8_t(hi << 4 | lo));
    }
    // A trailing colon passes the loop ("AB:" ends at i = 3), so it is caught here. An empty value
    // fails the size test first, which keeps back() off an empty view.
    if (f.digest.size() != std::size_t(EVP_MD_get_size(md)) || value.back() == ':')
        return base::Error::New("dtls: fingerprint length does not match its algorithm");
    return f;
}

base::Result<Fingerprint> Fingerprint::Of(X509 *cert, std::string_view algorithm) {
    const EVP_MD *md = digestByName(algorithm);
    if (!md || !cert)
        return base::Error::New("dtls: cannot digest certificate");
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, md, buf, &n) != 1)
        return base::Error::New("dtls: cannot digest certificate");
    return Fingerprint{std::string(algorithm), std::vector<std::uint8_t>(buf, buf + n)};
}

base::Result<std::shared_ptr<Certificate>> Certificate::Generate() {
    // Owned from the start, so each early return below frees whatever was already made through the
    // destructor.
    std::shared_ptr<Certificate> c(new Certificate());
    c->key_ = EVP_EC_gen("P-256");
    c->cert_ = X509_new();
    if (!c->key_ || !c->cert_)
        return base::Error::New("dtls: cannot generate key");
    std::uint8_t serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return base::Error::New("dtls: no randomness");
    serial[0] &= 0x7f; // a positive serial number
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->cert_));
    BN_free(bn);
    X509_NAME *name = X509_get_subject_name(c->cert_);
    // Signing comes last because the signature covers the other fields; version 2 encodes X.509
    // v3.
    ok =
        ok && X509_set_version(c->cert_, 2) &&
        X509_gmtime_adj(X509_getm_notBefore(c->cert_), -kValidBefore) &&
        X509_gmtime_adj(X509_getm_notAfter(c->cert_), kValidAfter) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("oxa-vpn"), -1, -1, 0) &&
        X509_set_issuer_name(c->cert_, name) && X509_set_pubkey(c->cert_, c->key_) &&
        X509_sign(c->cert_, c->key_, EVP_sha256()) > 0;
    if (!ok)
        return base::Error::New("dtls: cannot make certificate");
    // Taken after signing, since the digest covers the signature too.
    auto fp = Fingerprint::Of(c->cert_, "sha-256");
    if (!fp)
        return fp.err();
    c->sha256_ = std::move(*fp);
    return c;
}

Certificate::~Certificate() {
    // X509_set_pubkey took its own reference to the key, so both are released here; null is
    // accepted.
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

} // namespace oxa::webrtc::dtls
