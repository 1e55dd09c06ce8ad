// A Kerberos realm on loopback for one test (krb5_realm.py in a child
// process): an MIT KDC in a temporary directory with the service principal
// QUELMARK/localhost and its keytab, and the user principal kuser with a
// ticket in the directory's credential cache. While the realm lives, this
// process (and the simulated servers it starts) find the realm, the cache
// and the keytab through KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME and
// KRB5RCACHEDIR; nothing system-wide is touched.
//
//   KerberosRealm realm;
//   if (!realm.skip.empty()) QM_SKIP_OR_FAIL_MISSING_PEER(realm.skip);
//   ASSERT_TRUE(realm.ok()) << realm.error;
#pragma once

#include <cstdlib>
#include <string>

#include "hwquelgss/QmrkTestSupport.h"

namespace hwquelgss::testing {

class KerberosRealm {
 public:
  static constexpr const char* kRealm = "QUELMARK.TEST";
  static constexpr const char* kUser = "kuser";
  static constexpr const char* kPassword = "Kerb-pw!7secret";
  static constexpr const char* kService = "QUELMARK/localhost";

  KerberosRealm() : peer_("krb5_realm.py", {}) {
    const std::string answer = peer_.Ask("START");
    if (answer.rfind("SKIP ", 0) == 0) {
      skip = answer.substr(5);
      return;
    }
    if (answer.rfind("OK ", 0) != 0) {
      error = "the realm did not start: " + answer;
      return;
    }
    dir = answer.substr(3);
    Set("KRB5_CONFIG", dir + "/krb5.conf");
    Set("KRB5CCNAME", "FILE:" + dir + "/ccache");
    Set("KRB5_KTNAME", "FILE:" + dir + "/service.keytab");
    Set("KRB5RCACHEDIR", dir);
    if (!Kinit()) error = "kinit failed";
  }
  ~KerberosRealm() {
    for (const char* name : {"KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHEDIR"}) ::unsetenv(name);
  }
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  bool ok() const { return skip.empty() && error.empty(); }
  // A ticket for `user` (kuser by default) in the realm's credential cache.
  bool Kinit(const std::string& user = kUser, const std::string& password = kPassword) {
    return peer_.Ask("KINIT " + user + " " + password) == "OK";
  }
  // Empties the credential cache: no ticket at all.
  bool Kdestroy() { return peer_.Ask("KDESTROY") == "OK"; }
  bool AddPrincipal(const std::string& user, const std::string& password) {
    return peer_.Ask("ADDPRINC " + user + " " + password) == "OK";
  }

  std::string skip;   // why the realm cannot be made here (the Kerberos programs are missing)
  std::string error;  // why it failed
  std::string dir;

 private:
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  PythonPeer peer_;
};

}  // namespace hwquelgss::testing
