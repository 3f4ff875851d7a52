// The REST client's judging and decoding of a response, driven through the
// adapter's own server requests. The first two bytes give the status code
// (0 to 599), the third picks the request and whether the response
// declares a body length; the rest is the Content-Type value up to the
// first NUL byte and the body after it. Whatever the answer, DoReq must
// give an error for a status outside 200 to 299 (204 aside) and none for
// 204; what the adapter's request then makes of the answer is its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/brisq_records.h"
#include "adapter/brisq_scan.h"
#include "adapter/comment_table.h"
#include "adapter/entry_points.h"
#include "adapter/server_access.h"
#include "adapter/state.h"
#include "adapter/upgrade_guidance.h"
#include "adapter/vulnerable_bom.h"
#include "answer_server.h"
#include "apiclient/client.h"
#include "apiclient/target.h"
#include "fuzz_check.h"
#include "json/types.h"

namespace {

// Forwards to the real client and checks each DoReq's own result.
class CheckedClient : public apiclient::APIClientImpl {
 public:
  CheckedClient(std::shared_ptr<apiclient::APIClientImpl> real, int status)
      : real_(std::move(real)), status_(status) {}
  int calls = 0;

  util::Error DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                    const apiclient::Target& failure, apiclient::ResponsePtr* response) override {
    ++calls;
    util::Error err = real_->DoReq(req, result, failure, response);
    if (status_ == 204) {
      fuzz::Check(!err, "204 is never an error", err.message());
    } else if (status_ < 200 || status_ > 299) {
      fuzz::Check(static_cast<bool>(err), "a status outside 2xx is an error");
    }
    return err;
  }

 private:
  std::shared_ptr<apiclient::APIClientImpl> real_;
  int status_;
};

util::Error Send(int which, apiclient::APIClientImpl& client) {
  const std::string base = std::string("https://") + fuzz::kServerHost + "/";
  switch (which) {
    case 0: {
      std::string bearer;
      return adapter::createBearerToken(client, "api-token", &bearer);
    }
    case 1: {
      json::List<adapter::links> links;
      return adapter::getProjectData(client, "demo", "bearer", &links);
    }
    case 2: {
      std::string href;
      return adapter::getVersionData(client, "/api/projects/p/versions", "main", "bearer", &href);
    }
    case 3: {
      adapter::BrisqScanServerResults results;
      return adapter::getBrisqScanServerResults(client, "bearer", base + "api/scans/s", &results);
    }
    case 4: {
      adapter::QuarmondComponentQueryResult result;
      return adapter::queryComponent(client, "bearer", "npmjs:alpha/1.2.0", &result);
    }
    case 5: {
      adapter::QuarmondComponentVersionDetail detail;
      return adapter::getComponentVersionDetail(client, "bearer", base + "api/components/c",
                                                &detail);
    }
    case 6: {
      adapter::State state;
      state.QuarmondSCA.Project.ID = "p";
      state.QuarmondSCA.Project.Version.ID = "v";
      std::vector<adapter::bomComponentItems> items;
      return adapter::getVulnerableBOMsByPagination(client, state, "bearer", 0, 1000, &items);
    }
    case 7: {
      adapter::quarmondUpgradeGuidance guidance;
      return adapter::getUpgradeGuidance(client, "bearer", base + "api/components/c", &guidance);
    }
    default: {
      // A text target, as for plain-text media types.
      apiclient::RequestMeta req;
      req.Description = "Get text";
      req.Path = "api/text";
      std::string text;
      adapter::quarmondFailureResponse failure;
      return client.DoReq(req, apiclient::Target::Of(&text), apiclient::Target::Of(&failure));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  fuzz::QuietLogging();
  auto server = std::make_shared<fuzz::AnswerServer>();
  fuzz::Answer& a = server->answer;
  a.status = (data[0] << 8 | data[1]) % 600;
  int which = data[2] % 9;
  std::string_view rest = fuzz::AsText(data + 3, size - 3);
  size_t nul = rest.find('\0');
  a.content_type = std::string(rest.substr(0, nul));
  a.body = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
  if (data[2] & 0x80) a.content_length = static_cast<int64_t>(a.body.size());

  CheckedClient client(fuzz::NewClient(server), a.status);
  (void)Send(which, client);
  fuzz::Check(server->requests == client.calls, "one send per request, no retry");
  return 0;
}
