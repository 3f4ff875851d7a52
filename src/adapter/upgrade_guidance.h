// Upgrade guidance of a component version: the short-term and the long-term
// version to move to, asked for either bound to the origin of the component
// version (the package manager it came through) or generic.
//
// Both lookups send one "Get vulnerable BOM upgrade guidance" request by the
// server conventions (bearer header, component-detail-5 media type, server
// message in front of a failure). A 204 or empty success answer gives an
// empty record and no error. On an error the record holds whatever was
// decoded; callers look only at the error.
#ifndef QSR_ADAPTER_UPGRADE_GUIDANCE_H_
#define QSR_ADAPTER_UPGRADE_GUIDANCE_H_

#include <string>

#include "apiclient/client.h"
#include "json/record.h"
#include "util/error.h"

namespace adapter {

struct quarmondUpgradeGuidanceInfo {
  std::string VersionName;  // empty when the server names none
};
JSON_RECORD(quarmondUpgradeGuidanceInfo, JSON_FIELD(VersionName, "versionName"));

struct quarmondUpgradeGuidance {
  std::string ComponentName;
  std::string VersionName;
  quarmondUpgradeGuidanceInfo ShortTerm;
  quarmondUpgradeGuidanceInfo LongTerm;
};
JSON_RECORD(quarmondUpgradeGuidance, JSON_FIELD(ComponentName, "componentName"),
            JSON_FIELD(VersionName, "versionName"), JSON_FIELD(ShortTerm, "shortTerm"),
            JSON_FIELD(LongTerm, "longTerm"));

// The request of either lookup: the generic one when `origin_version_id`
// is empty, else the one bound to that origin.
apiclient::RequestMeta UpgradeGuidanceRequest(const std::string& bearer_token,
                                              const std::string& component_version,
                                              const std::string& origin_version_id);

// Either lookup, chosen as UpgradeGuidanceRequest chooses: the generic one
// when `origin_version_id` is empty, else the one bound to that origin.
util::Error FetchUpgradeGuidance(apiclient::APIClientImpl& client, const std::string& bearer_token,
                                 const std::string& component_version,
                                 const std::string& origin_version_id,
                                 quarmondUpgradeGuidance* guidance);

// Generic guidance: GET <component_version>/upgrade-guidance.
util::Error getUpgradeGuidance(apiclient::APIClientImpl& client, const std::string& bearer_token,
                               const std::string& component_version,
                               quarmondUpgradeGuidance* guidance);

// Guidance bound to an origin: GET <component_version>/ followed by
// "origins/<origin_version_id>/upgrade-guidance" normalised as a path, so an
// id of "." or ".." dissolves.
util::Error getUpgradeGuidanceFromOrigin(apiclient::APIClientImpl& client,
                                         const std::string& bearer_token,
                                         const std::string& component_version,
                                         const std::string& origin_version_id,
                                         quarmondUpgradeGuidance* guidance);

}  // namespace adapter

#endif  // QSR_ADAPTER_UPGRADE_GUIDANCE_H_
