// A small certificate chain (an EC root and a server certificate it signed)
// made in memory once, for fuzz targets that judge outside bytes against a
// chain.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace fuzzchain {

inline std::vector<std::uint8_t> der(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::vector<std::uint8_t> v;
  if (n > 0) v.assign(out, out + n);
  OPENSSL_free(out);
  return v;
}

inline X509* makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const char* subject, const char* issuer, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365 * 20);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
  X509_set_pubkey(x, subjectKey);
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

// {server certificate, root}, both DER.
inline const std::vector<std::vector<std::uint8_t>>& chain() {
  static const std::vector<std::vector<std::uint8_t>> c = [] {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* leafKey = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, caKey, "Fuzz Root", "Fuzz Root", 1);
    X509* leaf = makeCert(leafKey, caKey, "localhost", "Fuzz Root", 0x1001);
    std::vector<std::vector<std::uint8_t>> v = {der(leaf), der(ca)};
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leafKey);
    EVP_PKEY_free(caKey);
    return v;
  }();
  return c;
}

}  // namespace fuzzchain
