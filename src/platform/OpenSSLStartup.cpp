// The TLS and crypto library is set up by the library's start-up, before
// anything else of the library touches it, without its exit clean-up: that
// clean-up, run by the exit handlers, freed the library's locks, tables and
// default context while a call on another thread (a logon's key agreement,
// a protected message, a TLS handshake) was still using them, and the call
// crashed in the middle of the host's exit. Nothing of the driver runs at
// exit; the process's end returns the memory.
//
// A host that set the library up itself before the first call keeps its own
// choice: the clean-up registered then is the host's, and runs.
#include <openssl/crypto.h>

#include "platform/Startup.h"

namespace qm {
namespace {

void initWithoutExitCleanup() {
  // Base set-up only (no configuration file is read here); the TLS half and
  // the configuration come on first use, with the clean-up left off for good.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

const StartupStep g_stepOpenSSL(StartupStage::Platform, 0, "crypto library without exit clean-up",
                                &initWithoutExitCleanup);

}  // namespace
}  // namespace qm
