// The token exchange and the project and version lookups.
//
// Each lookup sends one search and walks the items in the order the server
// gave them: an exact (byte for byte) name match wins, otherwise the first
// item stands in with a warning, and no items at all is an error. Neither
// the API token nor the bearer token is put into a log line or an error
// text; only the request headers carry them.
#include "adapter/server_access.h"

#include <string>
#include <vector>

#include "apiclient/url.h"
#include "log/logger.h"
#include "util/format.h"

namespace adapter {

namespace {

// The item whose name (the member `name`) is `wanted`, the first such one;
// else the first item, with *exact false; null when there are no items.
template <class Item>
const Item* PickByName(const std::vector<Item>& items, std::string Item::*name,
                       const std::string& wanted, bool* exact) {
  for (const Item& item : items) {
    if (item.*name == wanted) {
      *exact = true;
      return &item;
    }
  }
  *exact = false;
  return items.empty() ? nullptr : &items.front();
}

// What a name search found: the answer, the refusal, and the item of the
// answer's Items that PickByName picked (null when there were none). `item`
// points into `answer`, so a Found is filled where it stays. The refusal
// tells whether the server sent a message of its own.
template <class Answer, class Item>
struct Found {
  Answer answer;
  quarmondFailureResponse failure;
  const Item* item = nullptr;
  bool exact = false;
};

// Sends `req` with `query` as its "q" and picks the item named `wanted`.
// Gives the error as Fetch words it; the caller logs the outcome.
template <class Answer, class Item>
util::Error SearchByName(Env& env, apiclient::APIClientImpl& client, apiclient::RequestMeta req,
                         const std::string& query, std::string Item::*name,
                         const std::string& wanted, Found<Answer, Item>* found) {
  req.QueryParams["q"] = query;
  if (util::Error err = Fetch(env.DoReqOf(client), req, &found->answer, &found->failure)) {
    return err;
  }
  found->item = PickByName(json::Elems(found->answer.Items), name, wanted, &found->exact);
  return {};
}

}  // namespace

util::Error WrapServerError(const util::Error& err, const quarmondFailureResponse& failure) {
  if (err && !failure.ErrorMessage.empty()) return util::Error::Wrap(err, failure.ErrorMessage);
  return err;
}

apiclient::RequestMeta BearerRequest(const std::string& description, const std::string& path,
                                     const std::string& accept, const std::string& bearer_token) {
  apiclient::RequestMeta req;
  req.Description = description;
  req.Method = "GET";
  req.Path = path;
  req.Headers["Authorization"] = util::Sprintf("Bearer %s", bearer_token);
  req.AcceptContentTypes = {accept};
  return req;
}

util::Error createBearerToken(apiclient::APIClientImpl& client, const std::string& api_token,
                              std::string* bearer_token) {
  bearer_token->clear();
  apiclient::RequestMeta req;
  req.Description = "Get Bearer Token";
  req.Method = "POST";
  req.Path = "/api/tokens/authenticate";
  req.Headers["Authorization"] = util::Sprintf("token %s", api_token);
  req.AcceptContentTypes = {"application/vnd.quarmondsoftware.user-4+json", "application/json"};

  quarmondAuthResponse auth;
  if (util::Error err = Fetch(client, req, &auth)) return err;
  logging::Info("Bearer token retrieved successfully");
  *bearer_token = std::move(auth.BearerToken);
  return {};
}

util::Error getProjectData(Env& env, apiclient::APIClientImpl& client,
                           const std::string& project_name, const std::string& bearer_token,
                           json::List<links>* project_links) {
  project_links->reset();
  Found<getProjectResponse, projectItems> found;
  if (util::Error err = SearchByName(
          env, client,
          BearerRequest("Get Project", "/api/projects",
                        "application/vnd.quarmondsoftware.project-detail-4+json", bearer_token),
          util::Sprintf("name:%s", project_name), &projectItems::Name, project_name, &found)) {
    return err;
  }
  if (const projectItems* item = found.item) {
    if (found.exact) {
      logging::Info("Project data retrieved successfully");
    } else {
      logging::Warnf("Could not find the exactly matched projcect name %q, using %q", project_name,
                     item->Name);
    }
    *project_links = item->Meta.Links;
    return {};
  }
  return util::Errorf(
      "No Quarmond SCA project found in Quarmond SCA server with the given project name: %s Make "
      "sure that the project exists and you have access to it.\n",
      project_name);
}

util::Error getVersionData(Env& env, apiclient::APIClientImpl& client,
                           const std::string& versions_path, const std::string& version_name,
                           const std::string& bearer_token, std::string* version_href) {
  version_href->clear();
  Found<getVersionResponse, versionItems> found;
  if (util::Error err = SearchByName(
          env, client,
          BearerRequest("Get Version Data", versions_path,
                        "application/vnd.quarmondsoftware.project-detail-5+json", bearer_token),
          util::Sprintf("versionName:%s", version_name), &versionItems::VersionName, version_name,
          &found)) {
    if (!found.failure.ErrorMessage.empty()) return err;
    // Only the text of the client's error is kept here, not the error itself.
    return util::Errorf("get version from %s failed: %v", apiclient::RedactUserInfo(versions_path),
                        err.message());
  }
  if (const versionItems* item = found.item) {
    if (found.exact) {
      logging::Info("Version data retrieved successfully");
    } else {
      logging::Warnf("Could not find the exactly matched version name %q from %q, using %q",
                     version_name, apiclient::RedactUserInfo(versions_path), item->VersionName);
    }
    *version_href = item->Meta.Href;
    return {};
  }
  return util::Errorf(
      "No version found in Quarmond SCA server (%s) with the given project version: %s Make sure "
      "that the version exists\n",
      apiclient::RedactUserInfo(versions_path), version_name);
}

}  // namespace adapter
