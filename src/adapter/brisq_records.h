// Records of a Brisq scan: the scan report that Marrick leaves in its run
// folder (a JSON array of BrisqScanResult), and the server's answer at the
// address that the report's first element names (BrisqScanServerResults).
// Keys are the senders' own; unknown keys are ignored when reading.
#ifndef QSR_ADAPTER_BRISQ_RECORDS_H_
#define QSR_ADAPTER_BRISQ_RECORDS_H_

#include <cstdint>
#include <string>

#include "json/record.h"
#include "json/types.h"
#include "util/error.h"

namespace adapter {

// The "_meta" object of the report and of the server's answer: the address
// of the resource on the server.
struct BrisqScanMeta {
  std::string Href;
};
JSON_RECORD(BrisqScanMeta, JSON_FIELD(Href, "href"));

// --- The scan report ---

struct BrisqScanVulnerability {
  std::string Name;
};
JSON_RECORD(BrisqScanVulnerability, JSON_FIELD(Name, "name"));

struct BrisqScanLicense {
  std::string LicenseName;
  BrisqScanMeta Meta;
};
JSON_RECORD(BrisqScanLicense, JSON_FIELD(LicenseName, "licenseName"), JSON_FIELD(Meta, "_meta"));

// One element of the report. Only Meta.Href of the first element is used:
// the address of the scan's full results.
struct BrisqScanResult {
  std::string ComponentName;
  std::string ComponentIdentifier;
  std::string VersionName;
  json::List<std::string> ViolatingPolicyNames;
  json::List<BrisqScanVulnerability> PolicyViolationVulnerabilities;
  json::List<BrisqScanLicense> PolicyViolationLicenses;
  BrisqScanMeta Meta;
};
JSON_RECORD(BrisqScanResult, JSON_FIELD(ComponentName, "componentName"),
            JSON_FIELD(ComponentIdentifier, "componentIdentifier"),
            JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(ViolatingPolicyNames, "violatingPolicyNames"),
            JSON_FIELD(PolicyViolationVulnerabilities, "policyViolationVulnerabilities"),
            JSON_FIELD(PolicyViolationLicenses, "policyViolationLicenses"),
            JSON_FIELD(Meta, "_meta"));

// --- The server's results ---

struct BrisqScanViolatingPolicy {
  std::string PolicyName;
  std::string Description;
  std::string PolicySeverity;
  std::string PolicyStatus;
};
JSON_RECORD(BrisqScanViolatingPolicy, JSON_FIELD(PolicyName, "policyName"),
            JSON_FIELD(Description, "description"), JSON_FIELD(PolicySeverity, "policySeverity"),
            JSON_FIELD(PolicyStatus, "policyStatus"));

struct BrisqScanPolicyViolationVulnerability {
  std::string Name;
  std::string VulnSeverity;
  float OverallScore = 0;
  json::List<BrisqScanViolatingPolicy> ViolatingPolicies;
  BrisqScanMeta Meta;
};
JSON_RECORD(BrisqScanPolicyViolationVulnerability, JSON_FIELD(Name, "name"),
            JSON_FIELD(VulnSeverity, "vulnSeverity"), JSON_FIELD(OverallScore, "overallScore"),
            JSON_FIELD(ViolatingPolicies, "violatingPolicies"), JSON_FIELD(Meta, "_meta"));

// Known vulnerabilities of each severity in a recommended version.
struct BrisqScanVulnerabilityRisk {
  int64_t Critical = 0;
  int64_t High = 0;
  int64_t Medium = 0;
  int64_t Low = 0;
  int64_t Unscored = 0;
};
JSON_RECORD(BrisqScanVulnerabilityRisk, JSON_FIELD(Critical, "critical"), JSON_FIELD(High, "high"),
            JSON_FIELD(Medium, "medium"), JSON_FIELD(Low, "low"), JSON_FIELD(Unscored, "unscored"));

struct BrisqScanUpgradeGuidance {
  std::string VersionName;
  BrisqScanVulnerabilityRisk VulnerabilityRisk;
  std::string ExternalId;
};
JSON_RECORD(BrisqScanUpgradeGuidance, JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(VulnerabilityRisk, "vulnerabilityRisk"),
            JSON_FIELD(ExternalId, "externalId"));

// One component of the scan.
struct BrisqScanServerResult {
  std::string ComponentName;
  std::string VersionName;
  std::string ComponentIdentifier;
  std::string ExternalId;
  std::string OriginId;
  json::List<BrisqScanViolatingPolicy> ViolatingPolicies;
  json::List<BrisqScanViolatingPolicy> ComponentViolatingPolicies;
  json::List<BrisqScanPolicyViolationVulnerability> PolicyViolationVulnerabilities;
  BrisqScanUpgradeGuidance ShortTermUpgradeGuidance;
  BrisqScanUpgradeGuidance LongTermUpgradeGuidance;
  json::List<json::List<std::string>> DependencyTrees;

  // True unless some dependency path has exactly two entries (the project
  // and this component); a result without paths counts as transitive.
  bool IsTransitiveDependence() const;
};
JSON_RECORD(BrisqScanServerResult, JSON_FIELD(ComponentName, "componentName"),
            JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(ComponentIdentifier, "componentIdentifier"),
            JSON_FIELD(ExternalId, "externalId"), JSON_FIELD(OriginId, "originId"),
            JSON_FIELD(ViolatingPolicies, "violatingPolicies"),
            JSON_FIELD(ComponentViolatingPolicies, "componentViolatingPolicies"),
            JSON_FIELD(PolicyViolationVulnerabilities, "policyViolationVulnerabilities"),
            JSON_FIELD(ShortTermUpgradeGuidance, "shortTermUpgradeGuidance"),
            JSON_FIELD(LongTermUpgradeGuidance, "longTermUpgradeGuidance"),
            JSON_FIELD(DependencyTrees, "dependencyTrees"));

struct BrisqScanServerResults {
  int64_t TotalCount = 0;
  json::List<BrisqScanServerResult> Items;
};
JSON_RECORD(BrisqScanServerResults, JSON_FIELD(TotalCount, "totalCount"),
            JSON_FIELD(Items, "items"));

// The most scan results one comment is made from: a hundred pages, far
// more components than a real scan has, and with every result held at once
// still about 150 MB. It stops a server whose total count would have the
// pages read without end, and one that sends more results than that.
inline constexpr int64_t kMaxBrisqScanResults = 100'000;

}  // namespace adapter

#endif  // QSR_ADAPTER_BRISQ_RECORDS_H_
