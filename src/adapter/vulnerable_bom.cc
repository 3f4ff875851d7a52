#include "adapter/vulnerable_bom.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "adapter/server_access.h"
#include "adapter/severity.h"
#include "json/decode.h"
#include "log/logger.h"
#include "log/progress.h"
#include "util/format.h"

namespace adapter {

namespace {

// The listing pages are the bulk of what a run reads; their record is bound
// straight from the parsed tree, which a field that keeps source text
// (json::Raw, json::Any, a float or an unsigned number) would give up.
static_assert(json::detail::kSourceTextOf<vulnerableBOMResponse> == json::SourceText::kNotNeeded);

constexpr int64_t kPageSize = 1000;
// Pages asked for ahead of the one read: enough to keep the connection busy
// while a page is grouped, few enough that the held pages (about 1.3 MB
// each) stay a small part of the listing.
constexpr int64_t kPagesAhead = 8;
constexpr std::string_view kVulnerabilitiesSuffix = "/vulnerabilities";

// The last "/"-separated piece of an origin URL; empty when the URL is
// empty or ends in "/".
std::string OriginVersionID(const std::string& origin_url) {
  size_t slash = origin_url.rfind('/');
  return slash == std::string::npos ? origin_url : origin_url.substr(slash + 1);
}

bool InFilter(const std::vector<std::string>& severities, const std::string& severity) {
  return std::find(severities.begin(), severities.end(), severity) != severities.end();
}

}  // namespace

std::string bomComponentItems::GetOriginURL() const {
  for (const adapter::link& l : json::Elems(Meta.Links)) {
    if (l.Rel != "vulnerabilities") continue;
    std::string_view href = l.Href;
    if (href.size() >= kVulnerabilitiesSuffix.size() && href.ends_with(kVulnerabilitiesSuffix)) {
      return std::string(href.substr(0, href.size() - kVulnerabilitiesSuffix.size()));
    }
    return l.Href;
  }
  return {};
}

apiclient::RequestMeta VulnerableBOMPageRequest(const State& state, const std::string& bearer_token,
                                                int64_t offset, int64_t limit) {
  std::string path =
      util::Sprintf("api/projects/%s/versions/%s/vulnerable-bom-components",
                    state.QuarmondSCA.Project.ID, state.QuarmondSCA.Project.Version.ID);
  apiclient::RequestMeta req =
      BearerRequest("Get vulnerable BOM components", path,
                    "application/vnd.quarmondsoftware.bill-of-materials-6+json", bearer_token);
  req.QueryParams["limit"] = std::to_string(limit);
  req.QueryParams["offset"] = std::to_string(offset);
  return req;
}

util::Error getVulnerableBOMsByPagination(apiclient::APIClientImpl& client, const State& state,
                                          const std::string& bearer_token, int64_t offset,
                                          int64_t limit, std::vector<bomComponentItems>* items,
                                          int64_t* total_count) {
  items->clear();
  apiclient::RequestMeta req = VulnerableBOMPageRequest(state, bearer_token, offset, limit);
  vulnerableBOMResponse page;
  if (util::Error err = Fetch(client, req, &page)) return err;
  if (page.Items) *items = std::move(*page.Items);
  if (total_count) {
    std::optional<int64_t> hint = page.TotalCount.value;
    *total_count = hint && *hint >= 0 ? *hint : -1;
  }
  return {};
}

util::Error ForEachVulnerableBOMPage(apiclient::APIClientImpl& client, const State& state,
                                     const std::string& bearer_token, const PageFn& page) {
  std::vector<bomComponentItems> entries;
  int64_t offset = 0;
  int64_t last_planned = -1;  // the offset of the last page the first page's total implies
  int64_t next_planned = kPageSize;
  while (true) {
    int64_t total = -1;
    if (util::Error err = getVulnerableBOMsByPagination(client, state, bearer_token, offset,
                                                        kPageSize, &entries, &total)) {
      return err;
    }
    int64_t count = static_cast<int64_t>(entries.size());
    if (offset + count > kMaxVulnerableBOMEntries) {
      return util::Errorf("the listing holds more than %d entries, the most read from one version",
                          kMaxVulnerableBOMEntries);
    }
    // A total of T entries means full pages up to the one at T rounded
    // down to a page, which is short or (T a whole number of pages) empty.
    if (offset == 0 && total >= 0) {
      last_planned = std::min(total, kMaxVulnerableBOMEntries) / kPageSize * kPageSize;
    }
    for (; next_planned <= last_planned && next_planned <= offset + kPagesAhead * kPageSize;
         next_planned += kPageSize) {
      client.Expect(VulnerableBOMPageRequest(state, bearer_token, next_planned, kPageSize), {});
    }
    page(std::move(entries));
    entries.clear();
    offset += count;
    // A total the listing has already passed is no use as the line's end.
    logging::ShowProgress("Vulnerable BOM entries read", offset, total >= offset ? total : -1);
    if (count < kPageSize) break;
  }
  client.Forget();  // pages past the end, unread
  logging::Info("Vulnerabilities retrieved successfully");
  return {};
}

struct IssueCollector::Impl {
  // A debug line held back until Finish; `keys_before` is the number of
  // keys met before its entry, which places it among the guidance requests.
  struct HeldLine {
    size_t keys_before;
    std::string line;
  };

  std::vector<std::string> severities;
  bool debug_enabled = false;
  // Looked up by string_view, without making a key string per entry.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, QuarmondIssue*, KeyHash, std::equal_to<>> index;
  std::vector<json::Ref<QuarmondIssue>> list;
  // The entry's ComponentVersion of each issue of `list`, the base of its
  // guidance request.
  std::vector<std::string> component_versions;
  std::vector<HeldLine> held;
};

IssueCollector::IssueCollector(const std::vector<std::string>& severities)
    : impl_(std::make_unique<Impl>()) {
  impl_->severities = severities;
  impl_->debug_enabled = logging::DefaultLogger().Enabled(logging::Level::kDebug);
}

IssueCollector::~IssueCollector() = default;

void IssueCollector::Add(std::vector<bomComponentItems>&& entries) {
  Impl& s = *impl_;
  for (bomComponentItems& entry : entries) {
    quarmondVulnerabilityWithRemediation& vuln = entry.VulnerabilityWithRemediation;
    if (vuln.RemediationStatus != "NEW") continue;
    if (!InFilter(s.severities, vuln.Severity)) {
      if (s.debug_enabled) {
        s.held.push_back(
            {s.list.size(),
             util::Sprintf("Ignoring vulnerability %s of %s with severity %s",
                           vuln.VulnerabilityName, entry.ComponentName, vuln.Severity)});
      }
      continue;
    }

    // The grouping key (QuarmondIssue::UniqueName of the issue this entry
    // would make) is looked up as a view, so an entry of a known key
    // allocates nothing; the issue's fields are filled only for a new key.
    std::string joined;
    std::string_view key = entry.ComponentVersionOriginId;
    if (key.empty()) {
      joined = entry.ComponentName + "/" + entry.ComponentVersionName;
      key = joined;
    }
    QuarmondIssue* issue;
    if (auto found = s.index.find(key); found != s.index.end()) {
      issue = found->second;
    } else {
      auto slot = s.index.emplace(std::string(key), nullptr).first;
      QuarmondIssue fresh;
      fresh.Component = std::move(entry.ComponentName);
      fresh.Version = std::move(entry.ComponentVersionName);
      fresh.OriginID = std::move(entry.ComponentVersionOriginId);
      fresh.Manager = std::move(entry.ComponentVersionOriginName);
      fresh.ComponentVersionOriginUrl = entry.GetOriginURL();
      s.list.push_back(std::make_shared<QuarmondIssue>(std::move(fresh)));
      s.component_versions.push_back(std::move(entry.ComponentVersion));
      issue = s.list.back().get();
      slot->second = issue;
    }

    issue->severity = maxSeverity(issue->severity, vuln.Severity);
    json::Present(issue->Vulnerabilities)
        .push_back(QuarmondVuln{std::move(vuln.VulnerabilityName), std::move(vuln.Description),
                                std::move(vuln.Severity)});
  }
  std::vector<bomComponentItems>().swap(entries);
}

std::vector<std::pair<std::string, std::string>> IssueCollector::PlannedGuidance(
    size_t first) const {
  std::vector<std::pair<std::string, std::string>> planned;
  if (first >= impl_->list.size()) return planned;
  planned.reserve(impl_->list.size() - first);
  for (size_t i = first; i < impl_->list.size(); ++i) {
    planned.emplace_back(impl_->component_versions[i],
                         OriginVersionID(impl_->list[i]->ComponentVersionOriginUrl));
  }
  return planned;
}

size_t IssueCollector::Issues() const { return impl_->list.size(); }

util::Error IssueCollector::Finish(const GuidanceFn& guidance,
                                   std::vector<json::Ref<QuarmondIssue>>* issues) {
  Impl& s = *impl_;
  size_t next_held = 0;
  // Logs the held lines whose entries came before the key numbered `keys`
  // was first met.
  auto release_held = [&](size_t keys) {
    for (; next_held < s.held.size() && s.held[next_held].keys_before <= keys; ++next_held) {
      logging::Debug(s.held[next_held].line);
    }
  };

  quarmondUpgradeGuidance answer;
  for (size_t i = 0; i < s.list.size(); ++i) {
    release_held(i);
    QuarmondIssue& issue = *s.list[i];
    std::string origin_version_id = OriginVersionID(issue.ComponentVersionOriginUrl);
    if (origin_version_id.empty()) {
      logging::Warnf("Origin ID not found for %q. Generic upgrade guidance will be used.",
                     issue.OriginID);
    }
    answer = quarmondUpgradeGuidance{};
    if (util::Error err = guidance(s.component_versions[i], origin_version_id, &answer)) {
      return util::Errorf("Failed to get upgrade guidance for %s(originVersionID=%q) : %s",
                          issue.OriginID, origin_version_id, err);
    }
    issue.ShortTerm = std::move(answer.ShortTerm.VersionName);
    issue.LongTerm = std::move(answer.LongTerm.VersionName);
    logging::ShowProgress("Upgrade guidance fetched", static_cast<int64_t>(i + 1),
                          static_cast<int64_t>(s.list.size()));
  }
  release_held(s.list.size());
  std::vector<Impl::HeldLine>().swap(s.held);
  std::vector<std::string>().swap(s.component_versions);
  s.index.clear();

  std::vector<json::Ref<QuarmondIssue>> list = std::move(s.list);
  s.list.clear();
  for (const json::Ref<QuarmondIssue>& issue : list) {
    if (!issue->Vulnerabilities) continue;
    std::stable_sort(issue->Vulnerabilities->begin(), issue->Vulnerabilities->end(),
                     [](const QuarmondVuln& a, const QuarmondVuln& b) {
                       return severityRank(a.Severity) > severityRank(b.Severity);
                     });
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const json::Ref<QuarmondIssue>& a, const json::Ref<QuarmondIssue>& b) {
                     int ra = severityRank(a->severity);
                     int rb = severityRank(b->severity);
                     if (ra != rb) return ra > rb;
                     return json::Elems(a->Vulnerabilities).size() >
                            json::Elems(b->Vulnerabilities).size();
                   });
  *issues = std::move(list);
  return {};
}

util::Error CollectQuarmondIssues(std::vector<bomComponentItems>&& entries,
                                  const std::vector<std::string>& severities,
                                  const GuidanceFn& guidance,
                                  std::vector<json::Ref<QuarmondIssue>>* issues) {
  IssueCollector collector(severities);
  collector.Add(std::move(entries));
  return collector.Finish(guidance, issues);
}

}  // namespace adapter
