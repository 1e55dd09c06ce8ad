// The cooked data type codes and their traits as the value code sees them:
// the wire protocol's table. The value sources reach it through this header
// (namespace valtypes is where a private copy used to live).
#pragma once

#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql::valtypes {}
