// The vulnerable bill-of-materials listing of a project version and its
// grouping into fix-PR issues.
//
// The listing is read in pages of 1000 ("Get vulnerable BOM components");
// each page is decoded into a fresh record and handed on whole, so no page
// text outlives its decoding. An entry pairs one component version with one
// of its vulnerabilities.
//
// IssueCollector groups the entries page by page as they arrive, so only
// one page of entries is held at a time: a hash index finds the issue of a
// key in one lookup, the issue list keeps the issues in the order their keys
// were first met, and both hold the same records. Upgrade guidance is asked
// for once per key in Finish, after the last page, in first-met order and
// through a function value, so the grouping runs without a server in
// benchmarks; the request of a key is fixed once the key is met, so it can
// be planned page by page. The per-entry log lines (the debug line of an entry outside
// the filter, the warning of a key without an origin) come out in Finish in
// the order an entry-by-entry walk would give them: each held debug line
// remembers how many keys had been met before it.
#ifndef QSR_ADAPTER_VULNERABLE_BOM_H_
#define QSR_ADAPTER_VULNERABLE_BOM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/server_access.h"
#include "adapter/state.h"
#include "adapter/upgrade_guidance.h"
#include "apiclient/client.h"
#include "json/record.h"
#include "json/types.h"
#include "util/error.h"

namespace adapter {

// The listing's name for the (rel, href) pair of the project's `links`: the
// same record, read and written through that one field declaration. It is a
// type of its own rather than a `using` so that a reading error still names
// the record as `link`.
struct link : links {};
[[maybe_unused]] inline std::string_view JsonNameOf(const link* /*tag*/) { return "link"; }
[[maybe_unused]] inline const auto& JsonFieldsOf(const link* /*tag*/) {
  return JsonFieldsOf(static_cast<const links*>(nullptr));
}

struct meta {
  json::List<adapter::link> Links;
};
JSON_RECORD(meta, JSON_FIELD(Links, "links"));

struct quarmondVulnerabilityWithRemediation {
  std::string VulnerabilityName;
  std::string Description;
  std::string RemediationStatus;
  std::string Severity;
};
JSON_RECORD(quarmondVulnerabilityWithRemediation,
            JSON_FIELD(VulnerabilityName, "vulnerabilityName"),
            JSON_FIELD(Description, "description"),
            JSON_FIELD(RemediationStatus, "remediationStatus"), JSON_FIELD(Severity, "severity"));

// One entry of the listing.
struct bomComponentItems {
  std::string ComponentVersion;  // absolute URL; base of the guidance requests
  std::string ComponentName;
  std::string ComponentVersionName;
  std::string ComponentVersionOriginName;
  std::string ComponentVersionOriginId;
  adapter::meta Meta;
  quarmondVulnerabilityWithRemediation VulnerabilityWithRemediation;

  // The href of the first "vulnerabilities" link without its trailing
  // "/vulnerabilities" (the whole href when it has no such ending); empty
  // when there is no such link.
  std::string GetOriginURL() const;
};
JSON_RECORD(bomComponentItems, JSON_FIELD(ComponentVersion, "componentVersion"),
            JSON_FIELD(ComponentName, "componentName"),
            JSON_FIELD(ComponentVersionName, "componentVersionName"),
            JSON_FIELD(ComponentVersionOriginName, "componentVersionOriginName"),
            JSON_FIELD(ComponentVersionOriginId, "componentVersionOriginId"),
            JSON_FIELD(Meta, "_meta"),
            JSON_FIELD(VulnerabilityWithRemediation, "vulnerabilityWithRemediation"));

// One page of the listing; its entries come from the page's "items".
// "totalCount" is read only as a hint of how long the listing is, for
// planning requests ahead: servers fill it in differently (the whole
// listing, the page's own length, 0, or a number beyond any integer type),
// so it never fails the page and never decides where the listing ends.
struct vulnerableBOMResponse {
  json::LooseInt TotalCount;
  json::List<bomComponentItems> Items;
};
JSON_RECORD(vulnerableBOMResponse, JSON_FIELD(TotalCount, "totalCount"), JSON_FIELD(Items, ""));

// The most entries read from one version's listing: ten times the largest
// listing the benchmarks read (100,000 entries), about 1.3 GB of pages. It
// stops a server that answers full pages without end, whatever total it
// gives.
inline constexpr int64_t kMaxVulnerableBOMEntries = 1'000'000;

// The request of the page at `offset` of the version named by the state's
// project id and version id.
apiclient::RequestMeta VulnerableBOMPageRequest(const State& state, const std::string& bearer_token,
                                                int64_t offset, int64_t limit);

// Reads one page of the version named by the state's project id and version
// id into *items (replaced; empty for an empty page). When `total_count` is
// given it receives the page's "totalCount" hint: -1 when the page gives
// none, or none that is a whole number from 0 up that fits 64 bits.
util::Error getVulnerableBOMsByPagination(apiclient::APIClientImpl& client, const State& state,
                                          const std::string& bearer_token, int64_t offset,
                                          int64_t limit, std::vector<bomComponentItems>* items,
                                          int64_t* total_count = nullptr);

// Reads every page, in the order received, in pages of 1000 until a page
// holds fewer, and hands each page's entries to `page` as it arrives. Logs
// "Vulnerabilities retrieved successfully" after the last page. A failed
// request ends the reading with its error. So does a page that would take
// the listing past kMaxVulnerableBOMEntries; such a page is not handed on.
// The pages' "totalCount" never ends the reading nor fails it. The pages
// after the first are announced to the client (Expect), a few ahead of the
// one read, up to the last the first page's total count implies (none
// ahead when it gives none); those still announced when the listing ends
// are dropped (Forget), and pages past the plan are asked for one by one.
using PageFn = std::function<void(std::vector<bomComponentItems>&& entries)>;
util::Error ForEachVulnerableBOMPage(apiclient::APIClientImpl& client, const State& state,
                                     const std::string& bearer_token, const PageFn& page);

// Gives the guidance of a new issue: `origin_version_id` empty asks for the
// generic guidance of `component_version`, otherwise the guidance bound to
// that origin.
using GuidanceFn = std::function<util::Error(const std::string& component_version,
                                             const std::string& origin_version_id,
                                             quarmondUpgradeGuidance* guidance)>;

// Groups the entries that are "NEW" and whose severity is exactly one of
// `severities` into issues. Add takes the entries of one page at a time
// (consumed) and logs nothing. Finish, called once after the last Add, asks
// `guidance` once per issue in the order their keys were first met, logs
// the per-entry lines in entry order, and orders the vulnerabilities of
// each issue and then the issues by severity rank (highest first; issues of
// equal rank by more vulnerabilities first; ties keep the order received).
// On error (a failed guidance call) *issues is left as it was.
class IssueCollector {
 public:
  explicit IssueCollector(const std::vector<std::string>& severities);
  ~IssueCollector();
  IssueCollector(const IssueCollector&) = delete;
  IssueCollector& operator=(const IssueCollector&) = delete;

  void Add(std::vector<bomComponentItems>&& entries);
  // The guidance Finish will ask for, in its order, from the issue
  // numbered `first` (0 for all): for each issue the entry's
  // ComponentVersion and the origin version id (empty for the generic
  // guidance). Both come from the entry that first met the issue's key, so
  // what is planned for an issue never changes with later pages: a caller
  // may take the plan of the keys each page added (`first` the number of
  // issues before the page) and send those requests early.
  std::vector<std::pair<std::string, std::string>> PlannedGuidance(size_t first = 0) const;
  // The number of issues so far.
  size_t Issues() const;
  util::Error Finish(const GuidanceFn& guidance, std::vector<json::Ref<QuarmondIssue>>* issues);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One IssueCollector over all of `entries` (consumed): Add, then Finish.
util::Error CollectQuarmondIssues(std::vector<bomComponentItems>&& entries,
                                  const std::vector<std::string>& severities,
                                  const GuidanceFn& guidance,
                                  std::vector<json::Ref<QuarmondIssue>>* issues);

}  // namespace adapter

#endif  // QSR_ADAPTER_VULNERABLE_BOM_H_
