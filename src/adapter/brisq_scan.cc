// The Brisq-scan way of working: read the scan report from the newest run
// folder, fetch the scan's results at the address its first element names,
// turn them into the policy-violation table and append that table to the
// commenter's issues. Every failure returns before the state is touched, so
// a failed run adds nothing.
#include "adapter/brisq_scan.h"

#include <memory>
#include <string>
#include <vector>

#include "adapter/brisq_records.h"
#include "adapter/comment_table.h"
#include "adapter/server_access.h"
#include "apiclient/client.h"
#include "json/decode.h"
#include "log/logger.h"
#include "util/format.h"

namespace adapter {

util::Error getBrisqScanServerResults(apiclient::APIClientImpl& client,
                                      const std::string& bearer_token,
                                      const std::string& results_href,
                                      BrisqScanServerResults* results) {
  apiclient::RequestMeta req =
      bearerRequest("Get brisq scan server results", results_href,
                    "application/vnd.quarmondsoftware.scan-5+json", bearer_token);
  req.QueryParams["limit"] = std::string("1000");
  *results = BrisqScanServerResults{};
  quarmondFailureResponse failure;
  util::Error err =
      client.DoReq(req, apiclient::Target::Of(results), apiclient::Target::Of(&failure));
  return wrapServerError(err, failure);
}

util::Error createCommentsFromBrisqScan(State& state) {
  return createCommentsFromBrisqScan(SlotEnv(), state);
}

util::Error createCommentsFromBrisqScan(Env& env, State& state) {
  const quarmondSCA& sca = state.QuarmondSCA;
  if (sca.URL.empty() || sca.Token.empty()) {
    return util::Error::New(
        "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'");
  }
  if (!state.Marrick.Completed) {
    return util::Error::New("There is no marrick scan to gather results from");
  }

  std::shared_ptr<apiclient::APIClientImpl> client;
  if (util::Error err = env.NewAPIClient(kServiceName, sca.URL, {}, &client)) {
    return util::Errorf("Unable to create API Client %v", err);
  }

  std::string report_path;
  if (util::Error err = env.FindScanReport(state, &report_path)) return err;

  logging::Debugf("reading report file %q", report_path);
  std::string content;
  if (util::Error err = env.ReadFile(report_path, &content)) {
    return util::Errorf("read report file %s error: %w", report_path, err);
  }
  // A report holding null reads as an absent list, which counts as empty.
  json::List<BrisqScanResult> report;
  if (util::Error err = json::Decode(content, &report)) {
    return util::Errorf("unmarshal report file %s error: %w", report_path, err);
  }
  const std::vector<BrisqScanResult>& elements = json::Elems(report);
  if (elements.empty()) {
    logging::Info("no brisq scan results found, skipping create commenter issue");
    return {};
  }

  std::string bearer_token;
  if (util::Error err = env.CreateBearerToken(*client, sca.Token, &bearer_token)) {
    return util::Errorf("unable to obtain new access token: %w", err);
  }

  BrisqScanServerResults results;
  if (util::Error err =
          getBrisqScanServerResults(*client, bearer_token, elements.front().Meta.Href, &results)) {
    return util::Errorf("get brisq scan server results error: %w", err);
  }

  CommenterIssue issue;
  issue.UID = "QuarmondSCAResults";
  issue.From = "Quarmond SCA";
  issue.CommentType = "table";
  issue.CommentTable = std::make_shared<CommentTable>(
      formatBrisqScanComment(*client, bearer_token, json::Elems(results.Items)));
  json::Present(state.Commenter.Issues).push_back(std::move(issue));
  return {};
}

}  // namespace adapter
