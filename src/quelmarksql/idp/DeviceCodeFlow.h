// The device-code flow (logmech CODE, the OAuth device authorization
// grant): the provider hands out a device code and a user code, the user is
// shown where to confirm the code in any browser, and the token endpoint is
// polled until the provider issues the token or refuses.
//
// The polling ends at the latest when the device code expires (the reply's
// expires_in) or the logon's context ends. The device code and the token
// replies are logged by name and length only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

// The provider's device authorization reply; "interval" 5 when absent.
struct DeviceAuthorization {
  std::int64_t nInterval = 5;
  std::int64_t nExpiresIn = 0;
  std::string sDeviceCode;
  std::string sUserCode;
  std::string sVerificationURI;
  std::string sVerificationURIComplete;
};
// Decodes the reply; a decoding error (also a member of the wrong JSON type)
// is returned as it is.
qm::Result<DeviceAuthorization> parseDeviceAuthorization(std::string_view sReply);

// The grant of CODE.
qm::Error doDeviceCodeFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx);

// Writes the thirteen lines of instructions to standard output ("-out" or
// empty), standard error ("-err"; either in any letter case) or appends them
// to the file `sTarget` (created with mode 0600 when missing); error 450
// when the file cannot be opened, 576 when it is a symbolic link, not a
// regular file, not the process's user's, or writable by other users (the
// file is then left as it was), 577 when the lines cannot be written. The
// URL and the code, which come from the provider, are written with their
// control characters escaped.
qm::Error displayCodeToUser(SessionTag con, std::string_view sTarget, std::string_view sDisplayURL,
                            std::string_view sUserCode);

}  // namespace quelmarksql
