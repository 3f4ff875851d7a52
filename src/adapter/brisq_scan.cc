// The Brisq-scan way of working: read the scan report from the newest run
// folder, fetch the scan's results at the address its first element names,
// turn them into the policy-violation table and append that table to the
// commenter's issues. Every failure returns before the state is touched, so
// a failed run adds nothing.
//
// createCommentsFromBrisqScan, at the end, is the list of its steps with the
// error each one's failure gives; the steps it shares with fix-PR (settings,
// scan, client, token) are those of way_start.h.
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
#include "adapter/steps.h"
#include "adapter/way_start.h"
#include "apiclient/client.h"
#include "json/decode.h"
#include "log/logger.h"
#include "util/format.h"

namespace adapter {

namespace {

constexpr int64_t kResultsPageSize = 1000;

// One page of the results; `offset` 0 sends no offset, as the first request
// has none.
util::Error GetBrisqScanServerResultsPage(apiclient::APIClientImpl& client,
                                          const std::string& bearer_token,
                                          const std::string& results_href, int64_t offset,
                                          BrisqScanServerResults* page) {
  apiclient::RequestMeta req =
      BearerRequest("Get brisq scan server results", results_href,
                    "application/vnd.quarmondsoftware.scan-5+json", bearer_token);
  req.QueryParams["limit"] = std::to_string(kResultsPageSize);
  if (offset > 0) req.QueryParams["offset"] = std::to_string(offset);
  return Fetch(client, req, page);
}

util::Error CheckResultCount(int64_t count) {
  if (count <= kMaxBrisqScanResults) return {};
  return util::Errorf("the scan counts %d results, more than the %d one comment is made from",
                      count, kMaxBrisqScanResults);
}

// One review comment in the making: the report found and read, then the
// server's results of the scan it names.
struct BrisqRun : Session {
  using Session::Session;

  std::string report_path;
  std::string report_text;  // held from the read to the decoding only
  json::List<BrisqScanResult> report;
  BrisqScanServerResults results;
};

util::Error FindReport(BrisqRun& run) {
  return run.env.FindScanReport(run.state, &run.report_path);
}

util::Error ReadReport(BrisqRun& run) {
  logging::Debugf("reading report file %q", run.report_path);
  if (util::Error err = run.env.ReadFile(run.report_path, kMaxScanReportBytes, &run.report_text)) {
    return util::Errorf("read report file %s error: %w", run.report_path, err);
  }
  return {};
}

// A report holding null reads as an absent list, which counts as empty.
util::Error ParseReport(BrisqRun& run) {
  util::Error err = json::Decode(run.report_text, &run.report);
  std::string().swap(run.report_text);
  if (err) return util::Errorf("unmarshal report file %s error: %w", run.report_path, err);
  return {};
}

// An empty report ends the run with success, before any request and
// without an issue.
util::Error SkipEmptyReport(BrisqRun& run) {
  if (json::Elems(run.report).empty()) {
    logging::Info("no brisq scan results found, skipping create commenter issue");
    run.done = true;
  }
  return {};
}

// The results at the address of the report's first element, whatever the
// other elements hold.
util::Error FetchResults(BrisqRun& run) {
  return getBrisqScanServerResults(*run.client, run.bearer_token,
                                   json::Elems(run.report).front().Meta.Href, &run.results);
}

// The one issue holding the table, after the issues the list already holds.
util::Error AppendComment(BrisqRun& run) {
  CommenterIssue issue;
  issue.UID = "QuarmondSCAResults";
  issue.From = "Quarmond SCA";
  issue.CommentType = "table";
  issue.CommentTable = std::make_shared<CommentTable>(
      formatBrisqScanComment(*run.client, run.bearer_token, json::Elems(run.results.Items)));
  json::Present(run.state.Commenter.Issues).push_back(std::move(issue));
  return {};
}

}  // namespace

util::Error getBrisqScanServerResults(apiclient::APIClientImpl& client,
                                      const std::string& bearer_token,
                                      const std::string& results_href,
                                      BrisqScanServerResults* results) {
  if (util::Error err =
          GetBrisqScanServerResultsPage(client, bearer_token, results_href, 0, results)) {
    return err;
  }
  const int64_t total = results->TotalCount;
  int64_t received = static_cast<int64_t>(json::Elems(results->Items).size());
  // The bound holds for the results the server sends as well as for those
  // it says it has: one page may hold them all, whatever its total says.
  if (util::Error err = CheckResultCount(std::max(total, received))) return err;
  if (received >= total) return {};
  BrisqScanServerResults page;
  while (received < total) {
    if (util::Error err =
            GetBrisqScanServerResultsPage(client, bearer_token, results_href, received, &page)) {
      return err;
    }
    std::vector<BrisqScanServerResult>& items = json::Present(page.Items);
    if (items.empty()) {
      logging::Warnf("the server sent %d of the scan's %d results; the comment covers those",
                     received, total);
      break;
    }
    received += static_cast<int64_t>(items.size());
    if (util::Error err = CheckResultCount(received)) return err;
    std::vector<BrisqScanServerResult>& all = json::Present(results->Items);
    all.insert(all.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
  }
  return {};
}

util::Error createCommentsFromBrisqScan(Env& env, const RunConfig& config, State& state) {
  // Each row's wording is the error the dispatch logs for a failure there.
  static const std::vector<Step<BrisqRun>> kSteps = {
      {CheckServerSettings, kAsIs},
      {CheckScanCompleted, kAsIs},
      {MakeClient, kAsIs},
      {FindReport, kAsIs},
      {ReadReport, kAsIs},
      {ParseReport, kAsIs},
      {SkipEmptyReport, kAsIs},
      {ExchangeToken, "unable to obtain new access token: %w"},
      {FetchResults, "get brisq scan server results error: %w"},
      {AppendComment, kAsIs},
  };
  BrisqRun run(env, config, state);
  util::Error err;
  RunSteps(kSteps, run, &err);
  return err;
}

}  // namespace adapter
