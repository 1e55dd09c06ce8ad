// Sessions on several threads share the discovery-document cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quelmarksql/idp/IdpTestSupport.h"
#include "quelmarksql/idp/OIDCMetadataCache.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

TEST(OIDCMetadataCacheThreads, ConcurrentSessionsShareEntriesWithoutRaces) {
  idptest::HttpsPeer peer;
  if (!peer.ok()) QM_SKIP_OR_FAIL_MISSING_PEER(peer.Output());
  const std::string doc = "{\"token_endpoint\": \"https://idp/token\"}";
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    urls.push_back(peer.Publish("/threads" + std::to_string(i) + "/.well-known/openid-configuration", doc));
  }
  NetParams params;
  params.m_nOIDCSSLModeLevel = 6;
  params.M_sSSLCAFile = peer.certs().caCert;
  params.M_bSSLOCSP = false;
  params.M_bSSLCRL = false;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      QuelmarkConnection con{ConParams{}};
      for (int i = 0; i < 4; ++i) {
        // Window 0 on some threads: entries are replaced while others read them.
        auto r = getOIDCMetadataResponse(con, params, t % 2 == 0 ? 600 : 0, urls[static_cast<std::size_t>((t + i) % 3)]);
        if (!r.ok() || std::string(r->M_abyBody.begin(), r->M_abyBody.end()) != doc) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quelmarksql
