// The Sagewise way of working: find the project version that the Marrick
// scan reported, read its vulnerable BOM entries, keep the new ones of the
// wanted severities, group them into issues with their upgrade guidance and
// write the ordered issues into the state for the fix-PR step.
//
// The state changes at three moments only: the project and version ids once
// the version is found, the severity filter entries while they are
// normalised, and the issues at the very end, only on success. Every failure
// is logged as one line at error level.
//
// fixPRResults, at the end, is the list of its steps with the line and the
// status of each one's failure; the steps it shares with the review comment
// (settings, scan, client, token) are those of way_start.h.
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
#include "adapter/steps.h"
#include "adapter/upgrade_guidance.h"
#include "adapter/vulnerable_bom.h"
#include "adapter/way_start.h"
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
util::Error SeverityFilter(State& state, std::vector<std::string>* filter) {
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
util::Error URLPath(const std::string& href, std::string* path) {
  apiclient::URL url;
  if (util::Error err = apiclient::ParseURL(href, &url)) return err;
  util::PercentDecode(url.Path, util::PercentForm::kPath, path);
  return {};
}

}  // namespace

util::Error fetchVulnerabilitiesToQuarmondIssues(apiclient::APIClientImpl& client, State& state,
                                                 const std::string& bearer_token) {
  std::vector<std::string> filter;
  if (util::Error err = SeverityFilter(state, &filter)) return err;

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
          UpgradeGuidanceRequest(bearer_token, component_version, origin_version_id));
    }
  };
  if (util::Error err = ForEachVulnerableBOMPage(client, state, bearer_token, add_page)) {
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

namespace {

// One fix-PR run in the making: the run summary of the newest run folder,
// then the project and the version it names.
struct FixPRRun : Session {
  using Session::Session;

  std::string run_path;
  std::string status_text;  // held from the read to the decoding only
  Status status;
  json::List<links> project_links;
  std::string versions_href;
  std::string versions_path;
  std::string version_href;
};

util::Error FindRunFolder(FixPRRun& run) {
  return getQuarmondRunPath(run.env, run.state, &run.run_path);
}

// The error names the path only; a file refused for its kind or size says
// why on a line of its own first.
util::Error ReadRunSummary(FixPRRun& run) {
  std::string path = util::JoinPath({run.run_path, "status", "status.json"});
  if (util::Error err = run.env.ReadFile(path, kMaxRunSummaryBytes, &run.status_text)) {
    if (util::IsRefusedFile(err)) logging::Warn(err.message());
    return util::Errorf("Unable to read status json file from path at %s", path);
  }
  return {};
}

util::Error ParseRunSummary(FixPRRun& run) {
  util::Error err = json::Decode(run.status_text, &run.status);
  std::string().swap(run.status_text);
  return err;
}

util::Error FindProject(FixPRRun& run) {
  return getProjectData(run.env, *run.client, run.status.ProjectName, run.bearer_token,
                        &run.project_links);
}

// The first link whose rel is exactly "versions"; it must have an address.
util::Error FindVersionsLink(FixPRRun& run) {
  for (const links& l : json::Elems(run.project_links)) {
    if (l.Rel != "versions") continue;
    if (l.Href.empty()) break;
    run.versions_href = l.Href;
    return {};
  }
  return util::Error::New("Unable to find version link inside project");
}

util::Error VersionsPath(FixPRRun& run) { return URLPath(run.versions_href, &run.versions_path); }

util::Error FindVersion(FixPRRun& run) {
  return getVersionData(run.env, *run.client, run.versions_path, run.status.ProjectVersion,
                        run.bearer_token, &run.version_href);
}

// .../api/projects/<project id>/versions/<version id>: both ids are written
// into the state before anything is collected.
util::Error WriteIds(FixPRRun& run) {
  std::vector<std::string_view> pieces;
  for (std::string_view rest = run.version_href;;) {
    size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 3) {
    return util::Errorf("Unable to get project and version id from version address %q",
                        run.version_href);
  }
  run.state.QuarmondSCA.Project.ID = std::string(pieces[pieces.size() - 3]);
  run.state.QuarmondSCA.Project.Version.ID = std::string(pieces.back());
  return {};
}

util::Error CollectIssues(FixPRRun& run) {
  return fetchVulnerabilitiesToQuarmondIssues(*run.client, run.state, run.bearer_token);
}

}  // namespace

int fixPRResults(Env& env, const RunConfig& config, State& state) {
  // A failure is the row's line, logged at error level, and the row's
  // status: 1, except for a scan that has not completed.
  static const std::vector<Step<FixPRRun>> kSteps = {
      {CheckServerSettings, kAsIs},
      {CheckScanCompleted, kAsIs, 0},
      {FindRunFolder, kAsIs},
      {ReadRunSummary, kAsIs},
      {ParseRunSummary, "Unable to parse status file %v"},
      {MakeClient, kAsIs},
      {ExchangeToken, "Unable to obtain new access token%v "},
      {FindProject, "Unable to get project id %v"},
      {FindVersionsLink, kAsIs},
      {VersionsPath, "Error while getting url path from version link: %v"},
      {FindVersion, "Unable to get version data %v"},
      {WriteIds, kAsIs},
      {CollectIssues, kAsIs},
  };
  FixPRRun run(env, config, state);
  util::Error err;
  const Step<FixPRRun>* failed = RunSteps(kSteps, run, &err);
  if (failed == nullptr) return 0;
  logging::Error(err.message());
  return failed->status;
}

}  // namespace adapter
