// The front doors' face of the driver core: catalogue errors and error texts.
//
// The host families and the ODBC driver raise the catalogue's entries 225 to
// 299 (and the connection opener's 375, and 570 for a session given up
// before the call) through NewDriverError, report a
// request their row cursor lost to a cancel or a deadline through
// NewInterruptError, and read the code and SQLSTATE of any error back from
// its text. Every text carries the driver's version text, which the
// connection opener may replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "quelmarksql/errors/ErrorDescriptor.h"  // the entry type and its fill (Rep1 to Rep6)
#include "quelmarksql/errors/FrontDoorEntries.h"

namespace quelmarksql::api {

class Session;

using quelmarksql::ErrorDescriptor;
using quelmarksql::Error1Factory;
using quelmarksql::Error2Factory;
using quelmarksql::Error3Factory;
using quelmarksql::Error4Factory;
using quelmarksql::Error5Factory;
using quelmarksql::Error6Factory;
using quelmarksql::Rep1;
using quelmarksql::Rep2;
using quelmarksql::Rep3;
using quelmarksql::Rep4;
using quelmarksql::Rep5;
using quelmarksql::Rep6;

using quelmarksql::E_225;
using quelmarksql::E_226;
using quelmarksql::E_227;
using quelmarksql::E_228;
using quelmarksql::E_229;
using quelmarksql::E_230;
using quelmarksql::E_231;
using quelmarksql::E_232;
using quelmarksql::E_233;
using quelmarksql::E_234;
using quelmarksql::E_235;
using quelmarksql::E_236;
using quelmarksql::E_237;
using quelmarksql::E_238;
using quelmarksql::E_239;
using quelmarksql::E_240;
using quelmarksql::E_241;
using quelmarksql::E_242;
using quelmarksql::E_243;
using quelmarksql::E_244;
using quelmarksql::E_245;
using quelmarksql::E_246;
using quelmarksql::E_247;
using quelmarksql::E_248;
using quelmarksql::E_249;
using quelmarksql::E_250;
using quelmarksql::E_251;
using quelmarksql::E_252;
using quelmarksql::E_253;
using quelmarksql::E_254;
using quelmarksql::E_255;
using quelmarksql::E_256;
using quelmarksql::E_257;
using quelmarksql::E_258;
using quelmarksql::E_259;
using quelmarksql::E_260;
using quelmarksql::E_261;
using quelmarksql::E_264;
using quelmarksql::E_266;
using quelmarksql::E_267;
using quelmarksql::E_269;
using quelmarksql::E_270;
using quelmarksql::E_271;
using quelmarksql::E_273;
using quelmarksql::E_275;
using quelmarksql::E_277;
using quelmarksql::E_279;
using quelmarksql::E_280;
using quelmarksql::E_281;
using quelmarksql::E_282;
using quelmarksql::E_283;
using quelmarksql::E_284;
using quelmarksql::E_285;
using quelmarksql::E_286;
using quelmarksql::E_287;
using quelmarksql::E_288;
using quelmarksql::E_289;
using quelmarksql::E_290;
using quelmarksql::E_291;
using quelmarksql::E_292;
using quelmarksql::E_294;
using quelmarksql::E_295;
using quelmarksql::E_296;
using quelmarksql::E_297;
using quelmarksql::E_298;
using quelmarksql::E_299;
using quelmarksql::E_375;
using quelmarksql::E_570;
using quelmarksql::E_596;

// "[Version v] [Session n] [Quelmark SQL Driver] [Error c] [SQLState s]
// message" with the call-stack lines; n is the session's number (0 without
// a session). A prior error whose text begins "[Version" (a driver or
// database error) stays in front and this one follows it after "Followed
// by "; any other prior error becomes the cause ("Caused by "). Never fails
// and writes no log line.
qm::Error NewDriverError(const qm::Error& errPrior, const ErrorDescriptor& desc);
qm::Error NewDriverError(const Session& session, const qm::Error& errPrior, const ErrorDescriptor& desc);
// The error of a request whose context ended under it, as the driver's own
// requests report one: entry 530 for a cancel, 317 for a deadline, with the
// context's error as the cause. None when errContext is neither (a front
// door's row cursor closed by its context reports the context's error).
qm::Error NewInterruptError(const Session& session, const qm::Error& errContext);

// The number of the first "[Error <digits>]" group of the error's text; 0
// when there is none or it does not fit.
std::int64_t GetErrorCode(const qm::Error& err);
// The word of the first "[SQLState <word>]" group; "HY000" when there is none.
std::string GetSQLState(const qm::Error& err);

// The answer of a request that committed its transaction and tells only
// the notices of bulk loads that failed executions discarded in it before
// the commit (595): its text says first that it committed. A failure of
// the request, or of the commit, is never one.
bool CommittedWithNotices(const qm::Error& err);

// The driver's version text shown in every error text. A non-empty text
// replaces it for the whole process; an empty one leaves it as it is.
// Readers see the old or the new text whole.
std::string GetVersionNumber();
void SetVersionNumber(std::string_view sVersion);

// Frames of functions in `sNamespace` (a front door's own namespace, say)
// are named by their source file in the program text the driver sends at
// logon, instead of by the namespace. Registered once, at start-up.
void NameStackFramesByFile(std::string_view sNamespace);

}  // namespace quelmarksql::api
