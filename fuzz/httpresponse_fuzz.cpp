// Feeds bytes as a peer's answer to the HTTP response reader, the header
// block reader with the proxy-answer check, and the URL and form parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/net/HttpMessage.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/ProxySupport.h"

namespace {

// A socket whose peer sent `data` and closed; reads hand out pieces of
// varying size so that every buffer boundary is crossed.
class MemorySocket : public quelmarksql::Socket {
 public:
  MemorySocket(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
    if (aby.empty()) return std::size_t{0};
    if (pos_ >= size_) return qm::ErrEndOfData();
    std::size_t n = std::min<std::size_t>({aby.size(), size_ - pos_, 1 + (step_++ * 977) % 6000});
    std::copy_n(data_ + pos_, n, aby.begin());
    pos_ += n;
    return n;
  }
  qm::Error Write(std::span<const std::uint8_t>) override { return qm::Error(); }
  void Close() override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    MemorySocket s(data, size);
    quelmarksql::HttpResponse resp;
    (void)quelmarksql::readHttpResponse(s, resp, 1 << 20);
  }
  {
    MemorySocket s(data, size);
    quelmarksql::HttpHeaderBlock b = quelmarksql::readHttpHeaders(s);
    for (const auto& line : b.asSplitHeaders) (void)quelmarksql::parseHttpHeader(line);
    const quelmarksql::socketAddress proxy = quelmarksql::parseSocketAddress("socket", "127.0.0.1", 3128);
    (void)quelmarksql::checkProxyReply(proxy, b);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto url = quelmarksql::parseRequestURL(text);
  if (url.ok()) {
    (void)quelmarksql::buildHttpRequest("GET", *url, {{"Accept", "x"}}, std::vector<std::uint8_t>{});
  }
  (void)quelmarksql::redactURL(text);
  (void)quelmarksql::parseFormData(text);
  return 0;
}
