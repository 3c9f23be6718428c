// Placeholder until the libcurl client lands.
#include "http_client.h"

namespace dh {
namespace {
class UnavailableClient : public HttpClient {
 public:
  Result<HttpResponseHead> Do(const Context&, const HttpRequest&, const HeadHandler&,
                              const BodyHandler&) override {
    return Fail("http client not available");
  }
};
}  // namespace
std::shared_ptr<HttpClient> NewHttpClient() { return std::make_shared<UnavailableClient>(); }
}  // namespace dh
