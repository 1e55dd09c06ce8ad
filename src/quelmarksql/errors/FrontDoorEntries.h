// The catalogue entries the front doors raise (225 to 299, the connection
// opener's 375, 570 for a connection whose session was given up before the
// call, and 596 for rows closed with their connection); the rest of the
// catalogue is in Messages.h.
#pragma once

#include "quelmarksql/errors/ErrorDescriptor.h"

namespace quelmarksql {

// Declares the catalogue entries that the connection, statement and rows entry points raise, so
// that their sources need not include the whole catalogue. The objects are built in Messages.cpp,
// and each declaration must repeat the exact type used there. The digit in a factory's type is the
// number of arguments it takes, matching $1 to $n in the message templates. Because the references
// are bound during static initialisation, code in another source must not use them from its own
// static initialisers, whose order relative to Messages.cpp is not fixed.
extern const Error3Factory& E_225;
extern const Error4Factory& E_226;
extern const Error5Factory& E_227;
extern const Error4Factory& E_228;
extern const Error3Factory& E_229;
extern const Error3Factory& E_230;
extern const Error3Factory& E_231;
extern const Error2Factory& E_232;
extern const Error2Factory& E_233;
extern const Error2Factory& E_234;
extern const Error2Factory& E_235;
extern const Error1Factory& E_236;
extern const Error1Factory& E_237;
extern const Error2Factory& E_238;
extern const Error2Factory& E_239;
extern const Error4Factory& E_240;
extern const Error3Factory& E_241;
extern const Error2Factory& E_242;
extern const Error2Factory& E_243;
extern const Error5Factory& E_244;
extern const Error1Factory& E_245;
extern const Error2Factory& E_246;
extern const Error3Factory& E_247;
extern const Error3Factory& E_248;
extern const Error3Factory& E_249;
extern const Error2Factory& E_250;
extern const Error2Factory& E_251;
extern const Error2Factory& E_252;
extern const Error3Factory& E_253;
extern const Error3Factory& E_254;
extern const Error2Factory& E_255;
extern const Error4Factory& E_256;
extern const Error3Factory& E_257;
extern const Error5Factory& E_258;
// Six arguments, the largest count declared here, shared with E_267. Adding or removing a
// placeholder in a template changes the factory type, so this declaration and the definition have
// to change together.
extern const Error6Factory& E_259;
extern const Error2Factory& E_260;
extern const Error3Factory& E_261;
extern const Error2Factory& E_264;
extern const Error3Factory& E_266;
extern const Error6Factory& E_267;
extern const Error2Factory& E_269;
extern const Error3Factory& E_270;
extern const Error3Factory& E_271;
extern const Error2Factory& E_273;
extern const Error2Factory& E_275;
extern const Error2Factory& E_277;
extern const Error2Factory& E_279;
extern const Error4Factory& E_280;
extern const Error2Factory& E_281;
extern const Error4Factory& E_282;
extern const Error5Factory& E_283;
extern const Error3Factory& E_284;
extern const Error2Factory& E_285;
extern const Error3Factory& E_286;
extern const Error3Factory& E_287;
extern const Error3Factory& E_288;
extern const Error3Factory& E_289;
extern const Error3Factory& E_290;
extern const Error5Factory& E_291;
extern const Error4Factory& E_292;
extern const Error1Factory& E_294;
extern const Error1Factory& E_295;
extern const Error1Factory& E_296;
extern const Error1Factory& E_297;
extern const Error1Factory& E_298;
extern const Error1Factory& E_299;
extern const Error1Factory& E_375;
// The message has no placeholders, so this is a finished ErrorDescriptor and takes no arguments,
// unlike the factories around it.
extern const ErrorDescriptor& E_570;
extern const Error2Factory& E_596;

}  // namespace quelmarksql
