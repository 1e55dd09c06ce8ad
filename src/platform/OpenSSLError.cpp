/*
 * Empties OpenSSL's per-thread error queue into one text, which OpenSSLError appends to the
 * caller's description; draining it keeps old entries out of later errors.
 */
#include "platform/OpenSSLError.h"

#include <openssl/err.h>

namespace qm {

std::string OpenSSLErrorText() {
  std::string s;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

Error OpenSSLError(std::string_view sWhat) {
  std::string text(sWhat);
  const std::string why = OpenSSLErrorText();
  if (!why.empty()) {
    text += ": ";
    text += why;
  }
  return Error::New(std::move(text));
}

}  // namespace qm
