// Builds the policy-violation table cell by cell from the fetched items; the
// licence cell is the only one that asks the server (search, then version).
#include "adapter/comment_table.h"

#include <limits>
#include <memory>
#include <optional>

#include "adapter/server_access.h"
#include "apiclient/query.h"
#include "apiclient/url.h"
#include "log/logger.h"
#include "log/progress.h"
#include "util/format.h"
#include "util/strings.h"

namespace adapter {

namespace {

constexpr const char* kComponentDetailType =
    "application/vnd.quarmondsoftware.component-detail-5+json";

constexpr const char* kCommentMarker =
    "<!-- Comment managed by quarmond-sca-results, do not modify!";
constexpr const char* kHeadline = "### &#10060; Found dependencies violating policy!\r\n";

// Server text as a cell shows it as written: "|" would end the cell, a line
// break the row, and "<", ">" would open markup, so they are escaped. The
// program's own markup around such text is left as it is.
std::string CellText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '|':
        out += "\\|";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A server address as the target of a link in a cell: the bytes that would
// end the cell, the row or the link percent-encoded, which leaves the
// address the same.
std::string LinkTarget(std::string_view href) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(href.size());
  for (char c : href) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '|' || c == '<' || c == '>' || c == '(' || c == ')') {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UpgradeCell(const BrisqScanUpgradeGuidance& guidance) {
  if (guidance.VersionName.empty()) return {};
  const BrisqScanVulnerabilityRisk& r = guidance.VulnerabilityRisk;
  // The counts come from the server; a sum beyond the range of int64 stops
  // at its end instead of overflowing.
  int64_t known = 0;
  for (int64_t n : {r.Critical, r.High, r.Medium, r.Low}) {
    if (__builtin_add_overflow(known, n, &known)) {
      known = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      break;
    }
  }
  return util::Sprintf("%s (%d known vulnerabilities)", CellText(guidance.VersionName), known);
}

std::string VulnerabilitiesCell(const BrisqScanServerResult& item) {
  std::vector<std::string> texts;
  for (const BrisqScanPolicyViolationVulnerability& v :
       json::Elems(item.PolicyViolationVulnerabilities)) {
    std::string text =
        util::Sprintf("[%s](%s) %s CVSS %.1f", CellText(v.Name), LinkTarget(v.Meta.Href),
                      CellText(v.VulnSeverity), v.OverallScore);
    if (!json::Elems(v.ViolatingPolicies).empty()) text = "&#10060; &nbsp; " + text;
    texts.push_back(std::move(text));
  }
  return util::Join(texts, "<br/>");
}

// The names of the policies still in force, in the server's order.
std::vector<std::string> RemainingPolicies(const BrisqScanServerResult& item) {
  std::vector<std::string> names;
  for (const BrisqScanViolatingPolicy& p : json::Elems(item.ViolatingPolicies)) {
    if (p.PolicyName == "Not Required" || p.PolicyStatus == "RESOLVED") continue;
    names.push_back(CellText(p.PolicyName));
  }
  return names;
}

// A row to make: a direct dependency with a policy still violated, and the
// policies it shows.
struct Row {
  const BrisqScanServerResult* item;
  std::vector<std::string> policies;
};

// The rows to make, in the order of the results.
std::vector<Row> RowsToMake(const std::vector<BrisqScanServerResult>& items) {
  std::vector<Row> rows;
  for (const BrisqScanServerResult& item : items) {
    if (item.IsTransitiveDependence()) continue;
    std::vector<std::string> policies = RemainingPolicies(item);
    if (!policies.empty()) rows.push_back(Row{&item, std::move(policies)});
  }
  return rows;
}

// The table before its records: the marker description, the headline when
// any item has violated policies, and the six heads.
CommentTable TableHead(const std::vector<BrisqScanServerResult>& items) {
  CommentTable table;
  table.Description = std::string(kCommentMarker) + "--> \n";
  for (const BrisqScanServerResult& item : items) {
    if (!json::Elems(item.ViolatingPolicies).empty()) {
      table.Description += kHeadline;
      break;
    }
  }
  table.Heads = std::vector<std::string>{"Policies Violated",
                                         "Dependency",
                                         "License(s)",
                                         "Vulnerabilities",
                                         "Short Term Recommended Upgrade",
                                         "Long Term Recommended Upgrade"};
  return table;
}

// The record of one row, its licence found.
Record RecordOf(const Row& row, const ComponentLicense& licence) {
  const BrisqScanServerResult& item = *row.item;
  std::string licence_cell =
      licence.href.empty()
          ? CellText(licence.name)
          : util::Sprintf("[%s](%s)", CellText(licence.name), LinkTarget(licence.href));
  Record record;
  record.Columns = std::vector<std::string>{util::Join(row.policies, "<br/>"),
                                            CellText(item.ComponentName),
                                            licence_cell,
                                            VulnerabilitiesCell(item),
                                            UpgradeCell(item.ShortTermUpgradeGuidance),
                                            UpgradeCell(item.LongTermUpgradeGuidance)};
  return record;
}

}  // namespace

apiclient::RequestMeta ComponentQueryRequest(const std::string& bearer_token,
                                             const std::string& component_identifier) {
  apiclient::RequestMeta req = BearerRequest("Get vulnerable BOM upgrade guidance",
                                             "api/components", kComponentDetailType, bearer_token);
  req.QueryParams["q"] = apiclient::FormEscape(component_identifier);
  req.QueryParams["limit"] = std::string("1000");
  return req;
}

apiclient::RequestMeta ComponentVersionRequest(const std::string& bearer_token,
                                               const std::string& version_href) {
  return BearerRequest("Get component version detail", version_href, kComponentDetailType,
                       bearer_token);
}

const QuarmondComponentQueryItem* ChosenComponent(const QuarmondComponentQueryResult& found,
                                                  const std::string& component_identifier) {
  const std::vector<QuarmondComponentQueryItem>& items = json::Elems(found.Items);
  if (found.TotalCount == 0 || items.empty()) return nullptr;
  for (const QuarmondComponentQueryItem& item : items) {
    if (item.ComponentName == component_identifier) return &item;
  }
  return &items.front();
}

util::Error queryComponent(apiclient::APIClientImpl& client, const std::string& bearer_token,
                           const std::string& component_identifier,
                           QuarmondComponentQueryResult* result) {
  return Fetch(client, ComponentQueryRequest(bearer_token, component_identifier), result);
}

util::Error getComponentVersionDetail(apiclient::APIClientImpl& client,
                                      const std::string& bearer_token,
                                      const std::string& version_href,
                                      QuarmondComponentVersionDetail* detail) {
  return Fetch(client, ComponentVersionRequest(bearer_token, version_href), detail);
}

ComponentLicense getLicenseForComponent(apiclient::APIClientImpl& client,
                                        const std::string& bearer_token,
                                        const std::string& component_identifier) {
  const ComponentLicense not_found{"N/A", ""};

  QuarmondComponentQueryResult found;
  if (util::Error err = queryComponent(client, bearer_token, component_identifier, &found)) {
    logging::Errorf("query component %s error: %s", component_identifier, err);
    return not_found;
  }
  if (found.TotalCount == 0) {
    // The identifier may hold a per-cent sign, so this line is no format.
    logging::Warn("Search for component " + component_identifier + " returned no results");
    return not_found;
  }
  const QuarmondComponentQueryItem* match = ChosenComponent(found, component_identifier);
  if (!match) {
    logging::Warnf("Search for component %s returned a total count of %d but no items",
                   component_identifier, found.TotalCount);
    return not_found;
  }
  if (match->ComponentName != component_identifier) {
    logging::Warnf("Could not find the exactly matched component name %q, using %q",
                   component_identifier, match->ComponentName);
  }

  QuarmondComponentVersionDetail detail;
  if (util::Error err = getComponentVersionDetail(client, bearer_token, match->Version, &detail)) {
    logging::Errorf("get component %s version by url %s error: %s", component_identifier,
                    apiclient::RedactUserInfo(match->Version), err);
    return not_found;
  }
  const std::vector<QuarmondLicenceDetail>& licences = json::Elems(detail.License.Licenses);
  if (licences.empty()) {
    logging::Errorf("get component %s licenses returned no results", component_identifier);
    return not_found;
  }
  return {licences.front().Name, licences.front().License};
}

CommentTable formatBrisqScanComment(apiclient::APIClientImpl& client,
                                    const std::string& bearer_token,
                                    const std::vector<BrisqScanServerResult>& items) {
  CommentTable table = TableHead(items);
  std::vector<Record>& records = json::Present(table.Records);
  const std::vector<Row> rows = RowsToMake(items);
  const auto lookups = static_cast<int64_t>(rows.size());

  // The lookups are announced, for a client that sends requests ahead:
  // each record's component search may go early, and its component version
  // request as soon as the search's answer names it.
  apiclient::AnnouncementScope announced(client);
  for (const Row& row : rows) {
    const std::string& id = row.item->ComponentIdentifier;
    client.Expect(ComponentQueryRequest(bearer_token, id),
                  [&bearer_token,
                   id](const apiclient::Response& answer) -> std::optional<apiclient::RequestMeta> {
                    QuarmondComponentQueryResult found;
                    if (apiclient::PreviewResult(answer, apiclient::Target::Of(&found))) {
                      return std::nullopt;
                    }
                    const QuarmondComponentQueryItem* match = ChosenComponent(found, id);
                    if (!match) return std::nullopt;
                    return ComponentVersionRequest(bearer_token, match->Version);
                  });
  }

  for (const Row& row : rows) {
    const BrisqScanServerResult& item = *row.item;
    ComponentLicense licence =
        getLicenseForComponent(client, bearer_token, item.ComponentIdentifier);
    logging::ShowProgress("Licence lookups", static_cast<int64_t>(records.size()) + 1, lookups);
    records.push_back(RecordOf(row, licence));
  }
  return table;
}

}  // namespace adapter
