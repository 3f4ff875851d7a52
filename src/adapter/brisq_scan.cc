// The Brisq-scan way of working: read the scan report from the newest run
// folder, fetch the scan's results at the address its first element names,
// turn them into the policy-violation table and append that table to the
// commenter's issues. Every failure returns before the state is touched, so
// a failed run adds nothing.
#include "adapter/brisq_scan.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "adapter/brisq_records.h"
#include "adapter/comment_table.h"
#include "adapter/run_config.h"
#include "adapter/run_folder.h"
#include "adapter/server_access.h"
#include "apiclient/client.h"
#include "json/decode.h"
#include "log/logger.h"
#include "util/format.h"

namespace adapter {

namespace {

constexpr int64_t kResultsPageSize = 1000;

// One page of the results; `offset` 0 sends no offset, as the first request
// has none.
util::Error getBrisqScanServerResultsPage(apiclient::APIClientImpl& client,
                                          const std::string& bearer_token,
                                          const std::string& results_href, int64_t offset,
                                          BrisqScanServerResults* page) {
  apiclient::RequestMeta req =
      bearerRequest("Get brisq scan server results", results_href,
                    "application/vnd.quarmondsoftware.scan-5+json", bearer_token);
  req.QueryParams["limit"] = std::to_string(kResultsPageSize);
  if (offset > 0) req.QueryParams["offset"] = std::to_string(offset);
  return Fetch(client, req, page);
}

util::Error checkResultCount(int64_t count) {
  if (count <= kMaxBrisqScanResults) return {};
  return util::Errorf("the scan counts %d results, more than the %d one comment is made from",
                      count, kMaxBrisqScanResults);
}

}  // namespace

util::Error getBrisqScanServerResults(apiclient::APIClientImpl& client,
                                      const std::string& bearer_token,
                                      const std::string& results_href,
                                      BrisqScanServerResults* results) {
  if (util::Error err =
          getBrisqScanServerResultsPage(client, bearer_token, results_href, 0, results)) {
    return err;
  }
  const int64_t total = results->TotalCount;
  int64_t received = static_cast<int64_t>(json::Elems(results->Items).size());
  // The bound holds for the results the server sends as well as for those
  // it says it has: one page may hold them all, whatever its total says.
  if (util::Error err = checkResultCount(std::max(total, received))) return err;
  if (received >= total) return {};
  BrisqScanServerResults page;
  while (received < total) {
    if (util::Error err =
            getBrisqScanServerResultsPage(client, bearer_token, results_href, received, &page)) {
      return err;
    }
    std::vector<BrisqScanServerResult>& items = json::Present(page.Items);
    if (items.empty()) {
      logging::Warnf("the server sent %d of the scan's %d results; the comment covers those",
                     received, total);
      break;
    }
    received += static_cast<int64_t>(items.size());
    if (util::Error err = checkResultCount(received)) return err;
    std::vector<BrisqScanServerResult>& all = json::Present(results->Items);
    all.insert(all.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
  }
  return {};
}

util::Error createCommentsFromBrisqScan(State& state) {
  return createCommentsFromBrisqScan(SlotEnv(), state);
}

util::Error createCommentsFromBrisqScan(Env& env, State& state) {
  return createCommentsFromBrisqScan(env, DefaultRunConfig(), state);
}

util::Error createCommentsFromBrisqScan(Env& env, const RunConfig& config, State& state) {
  const quarmondSCA& sca = state.QuarmondSCA;
  if (sca.URL.empty() || sca.Token.empty()) {
    return util::Error::New(
        "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'");
  }
  if (!state.Marrick.Completed) {
    return util::Error::New("There is no marrick scan to gather results from");
  }

  std::shared_ptr<apiclient::APIClientImpl> client;
  if (util::Error err = env.NewAPIClient(kServiceName, sca.URL, clientOptions(config), &client)) {
    return util::Errorf("Unable to create API Client %v", err);
  }

  std::string report_path;
  if (util::Error err = env.FindScanReport(state, &report_path)) return err;

  logging::Debugf("reading report file %q", report_path);
  std::string content;
  if (util::Error err = env.ReadFile(report_path, kMaxScanReportBytes, &content)) {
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
