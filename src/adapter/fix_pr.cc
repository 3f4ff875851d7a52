// The Sagewise way of working: find the project version that the Marrick
// scan reported, read its vulnerable BOM entries, keep the new ones of the
// wanted severities, group them into issues with their upgrade guidance and
// write the ordered issues into the state for the fix-PR step.
//
// The state changes at three moments only: the project and version ids once
// the version is found, the severity filter entries while they are
// normalised, and the issues at the very end, only on success. Every failure
// is logged as one line at error level.
#include "adapter/fix_pr.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/run_config.h"
#include "adapter/run_folder.h"
#include "adapter/run_summary.h"
#include "adapter/server_access.h"
#include "adapter/upgrade_guidance.h"
#include "adapter/vulnerable_bom.h"
#include "apiclient/client.h"
#include "apiclient/url.h"
#include "json/decode.h"
#include "json/record.h"
#include "log/logger.h"
#include "util/format.h"
#include "util/path.h"
#include "util/regular_file.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace adapter {

namespace {

const std::vector<std::string>& availableSeverities() {
  static const std::vector<std::string> kAvailable = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
  return kAvailable;
}

const std::vector<std::string>& defaultSeverities() {
  static const std::vector<std::string> kDefault = {"CRITICAL", "HIGH"};
  return kDefault;
}

// Normalises the configured severities in place (trimmed, upper-cased) and
// gives the filter to apply; the defaults when none is configured.
util::Error severityFilter(State& state, std::vector<std::string>* filter) {
  json::List<std::string>& configured = state.QuarmondSCA.FixPR.Filter.Severities;
  if (!configured || configured->empty()) {
    *filter = defaultSeverities();
    logging::Infof("No severity filter is provided using default severities to filter issues: %s",
                   util::Join(*filter, ", "));
    return {};
  }
  const std::vector<std::string>& available = availableSeverities();
  for (std::string& entry : *configured) {
    entry = util::ToUpperUnicode(util::TrimUnicodeSpace(entry));
    if (std::find(available.begin(), available.end(), entry) == available.end()) {
      return util::Errorf("Invalid severity: %s, the available severities are [%s]", entry,
                          util::Join(available, ", "));
    }
  }
  *filter = *configured;
  logging::Infof("Using configured severities to filter issues: %s", util::Join(*filter, ", "));
  return {};
}

// The path of a URL reference with its percent escapes decoded; scheme,
// host, query and fragment are dropped.
util::Error urlPath(const std::string& href, std::string* path) {
  apiclient::URL url;
  if (util::Error err = apiclient::ParseURL(href, &url)) return err;
  util::PercentDecode(url.Path, util::PercentForm::kPath, path);
  return {};
}

}  // namespace

util::Error fetchVulnerabilitiesToQuarmondIssues(apiclient::APIClientImpl& client, State& state,
                                                 const std::string& bearer_token) {
  std::vector<std::string> filter;
  if (util::Error err = severityFilter(state, &filter)) return err;

  // Each page is grouped as it arrives; the guidance requests follow the
  // last page. A client that sends requests ahead is told the next pages
  // early, and the guidance request of each key as soon as the page that
  // first names it is read: its place among the guidance requests
  // (first-met order) and the request itself are fixed then. They wait in
  // the later lane, behind the pages; a listing that fails drops them
  // unread, as the end of this scope drops whatever is still announced.
  apiclient::AnnouncementScope announced(client);
  IssueCollector collector(filter);
  auto add_page = [&](std::vector<bomComponentItems>&& page) {
    const size_t known = collector.Issues();
    collector.Add(std::move(page));
    for (const auto& [component_version, origin_version_id] : collector.PlannedGuidance(known)) {
      client.ExpectLater(
          upgradeGuidanceRequest(bearer_token, component_version, origin_version_id));
    }
  };
  if (util::Error err = forEachVulnerableBOMPage(client, state, bearer_token, add_page)) {
    return util::Errorf("Failed to get vulnerable BOMs: %s", err);
  }

  logging::Info("Fetching upgrade guidance for vulnerable BOMs...");
  GuidanceFn guidance = [&](const std::string& component_version,
                            const std::string& origin_version_id, quarmondUpgradeGuidance* answer) {
    return FetchUpgradeGuidance(client, bearer_token, component_version, origin_version_id, answer);
  };
  std::vector<json::Ref<QuarmondIssue>> issues;
  if (util::Error err = collector.Finish(guidance, &issues)) return err;
  state.QuarmondSCA.Issues = std::move(issues);
  return {};
}

int fixPRResults(State& state) { return fixPRResults(SlotEnv(), state); }

int fixPRResults(Env& env, State& state) { return fixPRResults(env, DefaultRunConfig(), state); }

int fixPRResults(Env& env, const RunConfig& config, State& state) {
  quarmondSCA& sca = state.QuarmondSCA;
  if (sca.URL.empty() || sca.Token.empty()) {
    logging::Error(
        "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'");
    return 1;
  }
  if (!state.Marrick.Completed) {
    logging::Error("There is no marrick scan to gather results from");
    return 0;
  }

  std::string run_path;
  if (util::Error err = getQuarmondRunPath(env, state, &run_path)) {
    logging::Error(err.message());
    return 1;
  }
  std::string status_path = util::JoinPath({run_path, "status", "status.json"});
  std::string status_text;
  if (util::Error err = env.ReadFile(status_path, kMaxRunSummaryBytes, &status_text)) {
    // The error line names the path only; a file refused for its kind or
    // size says why on a line of its own first.
    if (util::IsRefusedFile(err)) logging::Warn(err.message());
    logging::Errorf("Unable to read status json file from path at %s", status_path);
    return 1;
  }
  Status status;
  if (util::Error err = json::Decode(status_text, &status)) {
    logging::Errorf("Unable to parse status file %v", err);
    return 1;
  }

  std::shared_ptr<apiclient::APIClientImpl> client;
  if (util::Error err = env.NewAPIClient(kServiceName, sca.URL, clientOptions(config), &client)) {
    logging::Errorf("Unable to create API Client %v", err);
    return 1;
  }
  std::string bearer_token;
  if (util::Error err = env.CreateBearerToken(*client, sca.Token, &bearer_token)) {
    logging::Errorf("Unable to obtain new access token%v ", err);
    return 1;
  }
  json::List<links> project_links;
  if (util::Error err =
          getProjectData(env, *client, status.ProjectName, bearer_token, &project_links)) {
    logging::Errorf("Unable to get project id %v", err);
    return 1;
  }

  const links* versions_link = nullptr;
  for (const links& l : json::Elems(project_links)) {
    if (l.Rel == "versions") {
      versions_link = &l;
      break;
    }
  }
  if (!versions_link || versions_link->Href.empty()) {
    logging::Error("Unable to find version link inside project");
    return 1;
  }
  std::string versions_path;
  if (util::Error err = urlPath(versions_link->Href, &versions_path)) {
    logging::Errorf("Error while getting url path from version link: %v", err);
    return 1;
  }

  std::string version_href;
  if (util::Error err = getVersionData(env, *client, versions_path, status.ProjectVersion,
                                       bearer_token, &version_href)) {
    logging::Errorf("Unable to get version data %v", err);
    return 1;
  }

  // .../api/projects/<project id>/versions/<version id>
  std::vector<std::string_view> pieces;
  for (std::string_view rest = version_href;;) {
    size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 3) {
    logging::Errorf("Unable to get project and version id from version address %q", version_href);
    return 1;
  }
  sca.Project.ID = std::string(pieces[pieces.size() - 3]);
  sca.Project.Version.ID = std::string(pieces.back());

  if (util::Error err = fetchVulnerabilitiesToQuarmondIssues(*client, state, bearer_token)) {
    logging::Error(err.message());
    return 1;
  }
  return 0;
}

}  // namespace adapter
