// The review comment's table of direct dependencies that violate policy,
// made from the server's results of a Brisq scan, and the component licence
// lookup that fills its licence cells (a component search, then a request
// for the matched component version).
//
// Nothing is cached: each record costs two requests, the component version
// request after the search that names it. The records' lookups are
// announced to the client; with parallel requests its look-ahead runs them
// side by side, while the rows are still made in the records' order. A
// failed lookup is logged and ends as an "N/A" cell, never as an error of
// the table.
#ifndef QSR_ADAPTER_COMMENT_TABLE_H_
#define QSR_ADAPTER_COMMENT_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/brisq_records.h"
#include "adapter/state.h"
#include "apiclient/client.h"
#include "json/record.h"
#include "json/types.h"
#include "util/error.h"

namespace adapter {

// --- Component search ("api/components") ---

struct QuarmondComponentQueryItem {
  std::string ComponentName;
  std::string VersionName;
  std::string Version;  // absolute address of the component version
};
JSON_RECORD(QuarmondComponentQueryItem, JSON_FIELD(ComponentName, "componentName"),
            JSON_FIELD(VersionName, "versionName"), JSON_FIELD(Version, "version"));

struct QuarmondComponentQueryResult {
  int64_t TotalCount = 0;
  json::List<QuarmondComponentQueryItem> Items;
};
JSON_RECORD(QuarmondComponentQueryResult, JSON_FIELD(TotalCount, "totalCount"),
            JSON_FIELD(Items, "items"));

// --- Component version ---

struct QuarmondLicenceDetail {
  std::string Name;
  std::string License;  // absolute address of the licence
  std::string Ownership;
};
JSON_RECORD(QuarmondLicenceDetail, JSON_FIELD(Name, "name"), JSON_FIELD(License, "license"),
            JSON_FIELD(Ownership, "ownership"));

struct QuarmondComponentLicence {
  std::string Type;
  std::string LicenseDisplay;
  json::List<QuarmondLicenceDetail> Licenses;
};
JSON_RECORD(QuarmondComponentLicence, JSON_FIELD(Type, "type"),
            JSON_FIELD(LicenseDisplay, "licenseDisplay"), JSON_FIELD(Licenses, "licenses"));

struct QuarmondComponentVersionDetail {
  std::string VersionName;
  QuarmondComponentLicence License;
};
JSON_RECORD(QuarmondComponentVersionDetail, JSON_FIELD(VersionName, "versionName"),
            JSON_FIELD(License, "license"));

// A licence's name and address; "N/A" and an empty address when none was found.
struct ComponentLicense {
  std::string name;
  std::string href;
};

// The table: the marker description (plus the headline when any item has
// violated policies), six heads, and one record per direct item with a
// policy left after dropping "Not Required" names and "RESOLVED" statuses.
// Items and cell entries keep the server's order. Never fails.
CommentTable formatBrisqScanComment(apiclient::APIClientImpl& client,
                                    const std::string& bearer_token,
                                    const std::vector<BrisqScanServerResult>& items);

// The first licence of the component version that the search for
// `component_identifier` matches. Every failure is logged here.
ComponentLicense getLicenseForComponent(apiclient::APIClientImpl& client,
                                        const std::string& bearer_token,
                                        const std::string& component_identifier);

// The requests of the two lookups.
apiclient::RequestMeta ComponentQueryRequest(const std::string& bearer_token,
                                             const std::string& component_identifier);
apiclient::RequestMeta ComponentVersionRequest(const std::string& bearer_token,
                                               const std::string& version_href);

// The search item whose component version gives the licence: the first one
// named exactly `component_identifier`, else the first one; null when the
// search found nothing (a total count of 0, or no items).
const QuarmondComponentQueryItem* ChosenComponent(const QuarmondComponentQueryResult& found,
                                                  const std::string& component_identifier);

// Searches components by identifier (limit 1000). The identifier is
// form-escaped before the client escapes the query again, so it travels
// escaped twice.
util::Error queryComponent(apiclient::APIClientImpl& client, const std::string& bearer_token,
                           const std::string& component_identifier,
                           QuarmondComponentQueryResult* result);

// Fetches the component version at `version_href`, an absolute address.
util::Error getComponentVersionDetail(apiclient::APIClientImpl& client,
                                      const std::string& bearer_token,
                                      const std::string& version_href,
                                      QuarmondComponentVersionDetail* detail);

}  // namespace adapter

#endif  // QSR_ADAPTER_COMMENT_TABLE_H_
