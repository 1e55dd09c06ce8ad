// CREATE and REPLACE PROCEDURE requests, sent in passes of a multi-segment
// request.
#pragma once

#include "platform/Context.h"
#include "platform/Error.h"

namespace quelmarksql {

class QuelmarkRows;

// Whether the rows object's translated text defines a stored procedure.
bool isCreateProcedure(const QuelmarkRows& rows);
// Sends the definition in passes and dispatches the answer of the last one.
qm::Error executeCreateProcedure(QuelmarkRows& rows, const qm::ContextPtr& ctx);

}  // namespace quelmarksql
