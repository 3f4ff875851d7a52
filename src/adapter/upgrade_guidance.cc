/*
 * Builds and sends the request for a component version's upgrade guidance. Both named lookups go
 * through FetchUpgradeGuidance, which takes its request from UpgradeGuidanceRequest and sends it
 * with Fetch. An empty origin id is the only thing that selects the generic path.
 */
#include "adapter/upgrade_guidance.h"

#include "adapter/server_access.h"
#include "util/path.h"

namespace adapter {

namespace {

constexpr const char* kGuidanceDescription = "Get vulnerable BOM upgrade guidance";
constexpr const char* kGuidanceMediaType =
    "application/vnd.quarmondsoftware.component-detail-5+json";

}  // namespace

apiclient::RequestMeta UpgradeGuidanceRequest(const std::string& bearer_token,
                                              const std::string& component_version,
                                              const std::string& origin_version_id) {
  std::string path = component_version + "/upgrade-guidance";
  // "C/1" with the id "7" gives "C/1/origins/7/upgrade-guidance". Only the part after
  // component_version goes through JoinPath, so normalising cannot alter a "//" inside
  // component_version.
  if (!origin_version_id.empty()) {
    path = component_version + "/" +
           util::JoinPath({"origins", origin_version_id, "upgrade-guidance"});
  }
  return BearerRequest(kGuidanceDescription, path, kGuidanceMediaType, bearer_token);
}

util::Error FetchUpgradeGuidance(apiclient::APIClientImpl& client, const std::string& bearer_token,
                                 const std::string& component_version,
                                 const std::string& origin_version_id,
                                 quarmondUpgradeGuidance* guidance) {
  // Fetch resets *guidance before sending, so a record can be reused between calls without keeping
  // old versions.
  return Fetch(client, UpgradeGuidanceRequest(bearer_token, component_version, origin_version_id),
               guidance);
}

util::Error getUpgradeGuidance(apiclient::APIClientImpl& client, const std::string& bearer_token,
                               const std::string& component_version,
                               quarmondUpgradeGuidance* guidance) {
  return FetchUpgradeGuidance(client, bearer_token, component_version, "", guidance);
}

util::Error getUpgradeGuidanceFromOrigin(apiclient::APIClientImpl& client,
                                         const std::string& bearer_token,
                                         const std::string& component_version,
                                         const std::string& origin_version_id,
                                         quarmondUpgradeGuidance* guidance) {
  // An empty origin_version_id is accepted here and gives the same request as getUpgradeGuidance.
  return FetchUpgradeGuidance(client, bearer_token, component_version, origin_version_id, guidance);
}

}  // namespace adapter
