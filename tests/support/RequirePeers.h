// Tests that need a real peer (a program, a package, a service the test
// starts) and find it missing: in a developer's partial build the test is
// skipped; when the environment variable QM_REQUIRE_PEERS is 1, as
// scripts/test.sh sets it, the test fails instead, naming what is missing,
// so that a full run cannot pass without the peer ever running.
//
//   if (!realm.ok()) QM_SKIP_OR_FAIL_MISSING_PEER("the Kerberos KDC: " << realm.why);
//
// The macro returns from the calling function (a test body, SetUp or a
// helper returning void), like GTEST_SKIP and GTEST_FAIL.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {

// QM_REQUIRE_PEERS=1: every peer must be present.
inline bool peersRequired() {
  const char* s = std::getenv("QM_REQUIRE_PEERS");
  return s != nullptr && std::string_view(s) == "1";
}

}  // namespace testsupport

#define QM_SKIP_OR_FAIL_MISSING_PEER(what)                                                  \
  do {                                                                                      \
    if (::testsupport::peersRequired()) {                                                   \
      GTEST_FAIL() << "missing peer (QM_REQUIRE_PEERS=1 requires it): " << what;            \
    } else {                                                                                \
      GTEST_SKIP() << "missing peer: " << what;                                             \
    }                                                                                       \
  } while (0)
