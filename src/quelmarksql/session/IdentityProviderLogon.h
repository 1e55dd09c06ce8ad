// The session's side of the identity-provider logon: its view for the flows
// (parameters, the gateway's provider facts, and the fields the flows write),
// the flows of a logon, and the replay of a token finder.
#pragma once

#include <optional>
#include <string_view>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"
#include "quelmarksql/net/NetParams.h"

namespace quelmarksql {

class QuelmarkConnection;
struct ConParams;

// The network settings of every exchange that carries a credential of the
// identity provider (the flows, and token mode's web requests with the
// bearer token): without oidc_sslmode the peer's certificate and host name
// are verified in full, whatever sslmode says.
NetParams oidcNetParams(const ConParams& p);

// The flows' view of `con`; valid while `con` lives and its fields stay put.
OIDCSession oidcSessionOf(QuelmarkConnection& con);

// Called by the logon after the configuration exchange; every exchange with
// the provider runs under `ctx` (the logon's, bounded by logon_timeout).
qm::Error doAllNeededOIDCFlows(QuelmarkConnection& con, const qm::ContextPtr& ctx = nullptr);

// The scope and token of one token finder of `con` (none when no token came);
// a grant it runs waits under `ctx` (a request's) when one is given.
qm::Result<std::optional<ScopeToken>> findToken(QuelmarkConnection& con, std::string_view sFinder,
                                                const qm::ContextPtr& ctx = nullptr);

}  // namespace quelmarksql
