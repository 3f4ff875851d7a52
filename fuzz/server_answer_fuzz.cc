// The server's answers, read as the REST client reads a JSON body (the first
// JSON value, whatever follows it) into each of the nine answer records, so
// one corpus of answer bodies serves them all.
//
// The answers the adapter goes on to use are then used: the Brisq results
// are turned into the review-comment table and the vulnerable BOM entries
// into fix-PR issues, through a real client whose stand-in server answers
// every follow-up request (licence search, component version, upgrade
// guidance) with the same body. The addresses in those requests come from
// the fuzzed answer, and the stand-in checks where the credentials would go.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "adapter/brisq_records.h"
#include "adapter/comment_table.h"
#include "adapter/server_access.h"
#include "adapter/severity.h"
#include "adapter/upgrade_guidance.h"
#include "adapter/vulnerable_bom.h"
#include "answer_server.h"
#include "apiclient/codecs.h"
#include "apiclient/target.h"
#include "fuzz_check.h"

namespace {

template <class R>
bool DecodeAnswer(std::string_view body, R* record) {
  return !apiclient::jsonDecoder().Decode(body, apiclient::Target::Of(record));
}

void CheckTable(const adapter::CommentTable& table, size_t items) {
  fuzz::Check(json::Elems(table.Heads).size() == 6, "the table has six heads");
  fuzz::Check(json::Elems(table.Records).size() <= items, "at most one record per item");
  for (const adapter::Record& r : json::Elems(table.Records)) {
    fuzz::Check(json::Elems(r.Columns).size() == 6, "every record has six cells");
  }
}

void CheckIssues(const std::vector<json::Ref<adapter::QuarmondIssue>>& issues, size_t kept) {
  size_t vulns = 0;
  std::set<std::string> keys;
  for (size_t i = 0; i < issues.size(); ++i) {
    const adapter::QuarmondIssue& issue = *issues[i];
    fuzz::Check(keys.insert(issue.UniqueName()).second, "one issue per key");
    const auto& list = json::Elems(issue.Vulnerabilities);
    fuzz::Check(!list.empty(), "every issue has a vulnerability");
    vulns += list.size();
    int top = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      int rank = adapter::severityRank(list[k].Severity);
      if (k > 0) {
        fuzz::Check(adapter::severityRank(list[k - 1].Severity) >= rank,
                    "vulnerabilities are ordered by severity");
      }
      top = std::max(top, rank);
    }
    fuzz::Check(adapter::severityRank(issue.severity) == top,
                "an issue carries its highest severity", issue.severity);
    if (i > 0) {
      const adapter::QuarmondIssue& prev = *issues[i - 1];
      int rp = adapter::severityRank(prev.severity), ri = adapter::severityRank(issue.severity);
      fuzz::Check(rp > ri || (rp == ri && json::Elems(prev.Vulnerabilities).size() >= list.size()),
                  "issues are ordered by severity, then by number of vulnerabilities");
    }
  }
  fuzz::Check(vulns == kept, "every kept entry lands in one issue");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogging();
  std::string_view body = fuzz::AsText(data, size);

  adapter::quarmondAuthResponse auth;
  adapter::quarmondFailureResponse failure;
  adapter::getProjectResponse project;
  adapter::getVersionResponse version;
  adapter::QuarmondComponentQueryResult query;
  adapter::QuarmondComponentVersionDetail detail;
  adapter::quarmondUpgradeGuidance guidance;
  DecodeAnswer(body, &auth);
  DecodeAnswer(body, &failure);
  DecodeAnswer(body, &project);
  DecodeAnswer(body, &version);
  DecodeAnswer(body, &query);
  DecodeAnswer(body, &detail);
  DecodeAnswer(body, &guidance);
  (void)adapter::WrapServerError(util::Error::New("status"), failure);

  auto server = std::make_shared<fuzz::AnswerServer>();
  server->answer.body = std::string(body);
  auto client = fuzz::NewClient(server);

  adapter::BrisqScanServerResults results;
  if (DecodeAnswer(body, &results)) {
    const auto& items = json::Elems(results.Items);
    CheckTable(adapter::formatBrisqScanComment(*client, "bearer", items), items.size());
  }

  adapter::vulnerableBOMResponse page;
  if (DecodeAnswer(body, &page) && page.Items) {
    const std::vector<std::string> severities = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
    size_t kept = 0;
    for (const auto& e : *page.Items) {
      const auto& v = e.VulnerabilityWithRemediation;
      if (v.RemediationStatus == "NEW" && adapter::severityRank(v.Severity) > 0) ++kept;
    }
    size_t asked = 0;
    adapter::GuidanceFn ask = [&](const std::string& component_version,
                                  const std::string& origin_version_id,
                                  adapter::quarmondUpgradeGuidance* out) {
      ++asked;
      return origin_version_id.empty()
                 ? adapter::getUpgradeGuidance(*client, "bearer", component_version, out)
                 : adapter::getUpgradeGuidanceFromOrigin(*client, "bearer", component_version,
                                                         origin_version_id, out);
    };
    std::vector<json::Ref<adapter::QuarmondIssue>> issues;
    if (!adapter::CollectQuarmondIssues(std::move(*page.Items), severities, ask, &issues)) {
      CheckIssues(issues, kept);
      fuzz::Check(asked == issues.size(), "guidance is asked once per issue");
    }
  }
  return 0;
}
