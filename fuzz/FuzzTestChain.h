// The fuzz targets' fixed test PKI (FuzzTestPKI.inc, made with the seeds
// that it signed by make_pki_seeds.py): the same keys in every process, so
// the seeds' signatures verify and the checks behind them are fuzzed.
//
//   Fuzz Root ── localhost (serial 0x1001), Fuzz OCSP Responder (0x2001),
//             └─ Fuzz Intermediate (0x3001) ── db.example.com (0x4001)
//   Fuzz Root 2 ── Fuzz Intermediate (0x3002, the same key)
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzchain {

#include "FuzzTestPKI.inc"

inline std::vector<std::uint8_t> derOf(const char* sPEM) {
  std::vector<std::uint8_t> v;
  BIO* bio = BIO_new_mem_buf(sPEM, -1);
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  unsigned char* out = nullptr;
  const int n = x ? i2d_X509(x, &out) : 0;
  if (n > 0) v.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  BIO_free(bio);
  return v;
}

// {server certificate, root}, both DER: the chain the CRL and OCSP seeds
// speak of.
inline const std::vector<std::vector<std::uint8_t>>& chain() {
  static const std::vector<std::vector<std::uint8_t>> c = {derOf(FUZZ_LEAF_PEM), derOf(FUZZ_ROOT_PEM)};
  return c;
}

// The two roots in PEM, as a trust source.
inline std::string rootsPEM() { return std::string(FUZZ_ROOT_PEM) + FUZZ_ROOT2_PEM; }

}  // namespace fuzzchain
