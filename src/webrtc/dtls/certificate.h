#pragma once
// The self-signed identity of one stack instance. Peers authenticate each other not by a
// chain but by the certificate digest exchanged in SDP (a=fingerprint), so the certificate
// itself only needs a fresh key.
#include "base/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace oxa::webrtc::dtls {

// A certificate digest as SDP carries it: "sha-256" and the upper-case hex bytes joined by
// colons.
struct Fingerprint {
    std::string algorithm;
    std::vector<std::uint8_t> digest;

    // "AB:CD:..." as in a=fingerprint.
    std::string Text() const;
    // Parses the algorithm token and value of a=fingerprint (hex case-insensitive).
    static base::Result<Fingerprint> Parse(std::string_view algorithm, std::string_view value);
    // The digest of a DER certificate under this fingerprint's algorithm.
    static base::Result<Fingerprint> Of(X509 *cert, std::string_view algorithm);
    bool operator==(const Fingerprint &) const = default;
};

class Certificate {
  public:
    // A new ECDSA P-256 key and a self-signed certificate for it.
    [[nodiscard]] static base::Result<std::shared_ptr<Certificate>> Generate();
    ~Certificate();
    Certificate(const Certificate &) = delete;
    Certificate &operator=(const Certificate &) = delete;

    // SHA-256 of the DER encoding; what this side puts in a=fingerprint.
    const Fingerprint &Sha256() const { return sha256_; }
    X509 *cert() const { return cert_; }
    EVP_PKEY *key() const { return key_; }

  private:
    Certificate() = default;
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
    Fingerprint sha256_;
};

} // namespace oxa::webrtc::dtls
