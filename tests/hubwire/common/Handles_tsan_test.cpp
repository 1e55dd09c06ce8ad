// Closes of a connection racing requests on it, over the in-process driver:
// every close returns, every cursor opened is closed exactly once, and a
// request either files its rows (the close then closes them) or answers the
// closed-handle error.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hubwire/FakeRowsDriver.h"
#include "hubwire/c/quelmarksql_hw.h"

namespace {

std::string take(char* p) {
  std::string s = p ? p : "";
  hwFreePointer(0, p);
  return s;
}

TEST(HandlesStress, ClosesRacingRequestsLeaveNothingOpen) {
  fakerows::UseFakeDriver use;
  auto& st = fakerows::state();
  const int nOpenedBefore = st.rowsOpened;
  const int nClosedBefore = st.rowsClosed;
  for (int i = 0; i < 60; ++i) {
    char* e = nullptr;
    std::uint64_t h = 0;
    hwCreateConnection(0, nullptr, "{}", &e, &h);
    ASSERT_EQ(take(e), "");
    const std::uint8_t z = 'Z';
    auto request = std::async(std::launch::async, [h, z] {
      char* pe = nullptr;
      std::uint64_t r = 0;
      hwCreateRows(0, h, "rows 2", 1, &z, &pe, &r);
      return std::make_pair(r, take(pe));
    });
    if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    auto close = std::async(std::launch::async, [h] {
      char* pe = nullptr;
      hwCloseConnection(0, h, &pe);
      return take(pe);
    });
    ASSERT_EQ(close.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close hangs";
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(close.get(), "");
    const auto [r, err] = request.get();
    if (r != 0) {
      EXPECT_EQ(err, "");
      char* pe = nullptr;
      hwCloseRows(0, r, &pe);  // closed with the connection already
      EXPECT_NE(take(pe).find("[Error 297]"), std::string::npos);
    } else if (err.find("[Error 299]") != std::string::npos) {
      // Refused at the start (no cursor), or its cursor closed by the request itself.
    } else {
      ADD_FAILURE() << err;
    }
  }
  // Every cursor that was opened has been closed, once.
  EXPECT_EQ(st.rowsClosed - nClosedBefore, st.rowsOpened - nOpenedBefore);
}

}  // namespace
