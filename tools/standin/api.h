// The stand-in's answers to the SCA server requests, independent of the HTTP
// library: a Call (method, decoded path and query, the Authorization and
// Accept headers) goes in, a Reply (status, Content-Type, body) comes out.
//
// Every request but the token exchange needs "Authorization: Bearer <token>"
// with a token that this Api handed out. Each resource has one vendor media
// type; an Accept header that admits none of the resource's types gets 406.
// Failures carry a JSON body {"errorMessage": ..., "errorCode": ...}.
// Handle may be called from several threads at once.
#ifndef QSR_TOOLS_STANDIN_API_H_
#define QSR_TOOLS_STANDIN_API_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/standin/dataset.h"

namespace standin {

inline constexpr std::string_view kUserType = "application/vnd.quarmondsoftware.user-4+json";
inline constexpr std::string_view kProject4Type =
    "application/vnd.quarmondsoftware.project-detail-4+json";
inline constexpr std::string_view kProject5Type =
    "application/vnd.quarmondsoftware.project-detail-5+json";
inline constexpr std::string_view kBomType =
    "application/vnd.quarmondsoftware.bill-of-materials-6+json";
inline constexpr std::string_view kComponentType =
    "application/vnd.quarmondsoftware.component-detail-5+json";
inline constexpr std::string_view kScanType = "application/vnd.quarmondsoftware.scan-5+json";
inline constexpr std::string_view kJsonType = "application/json";

struct Call {
  std::string method;
  std::string path;                               // percent-decoded
  std::multimap<std::string, std::string> query;  // decoded once (form rules)
  std::string authorization;
  std::vector<std::string> accept;  // every Accept header value, as sent
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The JSON error body the stand-in sends on every failure.
std::string ErrorBody(std::string_view message, std::string_view code);

// Decodes `s` once as a form value: "+" is a blank, "%XX" a byte; a "%" not
// followed by two hex digits stays as it is.
std::string FormDecode(std::string_view s);

class Api {
 public:
  // `data` must have its base set and outlive the Api; `base` is the base
  // URL (no trailing "/"); `api_token` the token the exchange accepts.
  Api(const DataSet* data, std::string base, std::string api_token);

  Reply Handle(const Call& call);

 private:
  Reply Authenticate(const Call& call);
  bool Authorized(const Call& call);
  Reply Route(const Call& call, const std::vector<std::string_view>& segs);

  Reply ProjectSearch(const Call& call);
  Reply ProjectDetail(const Project& p);
  Reply VersionSearch(const Call& call, const Project& p);
  Reply VersionDetail(const Project& p, const ProjectVersion& v);
  Reply VulnerableBom(const Call& call, const ProjectVersion& v);
  Reply ComponentSearch(const Call& call);
  Reply ComponentDetail(const ComponentVersion& c);
  Reply UpgradeGuidance(const ComponentVersion& c, const Guidance* g);
  Reply ScanResults(const Call& call, const std::vector<std::string>& items);

  std::string ProjectJson(const Project& p) const;
  std::string VersionJson(const Project& p, const ProjectVersion& v) const;
  std::string ComponentUrl(const ComponentVersion& c) const;

  const DataSet* data_;
  std::string base_;
  std::string api_token_;
  std::mutex mu_;
  std::unordered_set<std::string> bearer_tokens_;
};

}  // namespace standin

#endif  // QSR_TOOLS_STANDIN_API_H_
