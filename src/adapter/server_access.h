// How the adapter reaches the SCA server: the records of its answers, the
// request conventions every call keeps, the token exchange, the project and
// version lookups. The lookups send through the Env they are given; their
// forms over a client alone, and the operation slots, are in
// entry_points.h.
//
// Conventions: every request carries exactly one header, "Authorization"
// ("Bearer %s" with the bearer token; the token exchange sends "token %s"
// with the API token); no body and no Content-Type; one vendor media type in
// AcceptContentTypes; a fresh result record and a fresh
// quarmondFailureResponse as targets; a non-empty "errorMessage" of the
// failure record is put in front of the request's error. Neither token is
// ever logged.
#ifndef QSR_ADAPTER_SERVER_ACCESS_H_
#define QSR_ADAPTER_SERVER_ACCESS_H_

#include <cstdint>
#include <string>

#include "adapter/env.h"
#include "adapter/state.h"
#include "apiclient/client.h"
#include "json/record.h"
#include "json/types.h"
#include "util/error.h"

namespace adapter {

struct quarmondAuthResponse {
  std::string BearerToken;
  int64_t ExpiresInMilliseconds = 0;
};
JSON_RECORD(quarmondAuthResponse, JSON_FIELD(BearerToken, "bearerToken"),
            JSON_FIELD(ExpiresInMilliseconds, "expiresInMilliseconds"));

struct quarmondFailureArguments {};
JSON_EMPTY_RECORD(quarmondFailureArguments);

// The server's error record: the failure target of every server request.
struct quarmondFailureResponse {
  std::string LogRef;
  std::string ErrorMessage;
  quarmondFailureArguments Arguments;
  std::string ErrorCode;
  json::List<json::Any> Errors;
  json::List<json::Any> Links;
};
JSON_RECORD(quarmondFailureResponse, JSON_FIELD(LogRef, "logRef"),
            JSON_FIELD(ErrorMessage, "errorMessage"), JSON_FIELD(Arguments, "arguments"),
            JSON_FIELD(ErrorCode, "errorCode"), JSON_FIELD(Errors, "errors"),
            JSON_FIELD(Links, "links"));

struct links {
  std::string Rel;
  std::string Href;
};
JSON_RECORD(links, JSON_FIELD(Rel, "rel"), JSON_FIELD(Href, "href"));

struct metaData {
  json::List<std::string> Allow;
  std::string Href;
  json::List<adapter::links> Links;
};
JSON_RECORD(metaData, JSON_FIELD(Allow, "allow"), JSON_FIELD(Href, "href"),
            JSON_FIELD(Links, "links"));

struct projectItems {
  std::string Name;
  metaData Meta;
};
JSON_RECORD(projectItems, JSON_FIELD(Name, "name"), JSON_FIELD(Meta, "_meta"));

struct getProjectResponse {
  json::List<projectItems> Items;
};
JSON_RECORD(getProjectResponse, JSON_FIELD(Items, "items"));

struct versionItems {
  std::string VersionName;
  metaData Meta;
};
JSON_RECORD(versionItems, JSON_FIELD(VersionName, "versionName"), JSON_FIELD(Meta, "_meta"));

struct getVersionResponse {
  json::List<versionItems> Items;
};
JSON_RECORD(getVersionResponse, JSON_FIELD(Items, "items"));

// The error after the request conventions: `err` with the server's message
// in front ("<message>: <err>", cause kept) when the failure record has one;
// `err` unchanged otherwise. The message is used as it stands (a per-cent
// sign in it is no placeholder).
util::Error WrapServerError(const util::Error& err, const quarmondFailureResponse& failure);

// Sends `req` by the conventions: *result made fresh and filled from a 2xx
// answer, a fresh failure record filled from any other, and the error with
// the server's message in front (WrapServerError). `failure`, when given,
// receives that failure record, for a caller whose wording depends on
// whether the server sent a message. The request goes through the client's
// own DoReq, or through `do_req` (a DoReq handed out by the Env).
template <class T>
util::Error Fetch(apiclient::APIClientImpl& client, const apiclient::RequestMeta& req, T* result,
                  quarmondFailureResponse* failure = nullptr);
template <class T>
util::Error Fetch(const apiclient::DoReqFn& do_req, const apiclient::RequestMeta& req, T* result,
                  quarmondFailureResponse* failure = nullptr);

// A GET request by the conventions: the bearer header, one Accept type.
apiclient::RequestMeta BearerRequest(const std::string& description, const std::string& path,
                                     const std::string& accept, const std::string& bearer_token);

// Exchanges the API token for a bearer token ("Get Bearer Token").
util::Error createBearerToken(apiclient::APIClientImpl& client, const std::string& api_token,
                              std::string* bearer_token);

// Finds the project by name ("Get Project") and gives its links. The
// search is sent through env.DoReqOf(client).
util::Error getProjectData(Env& env, apiclient::APIClientImpl& client,
                           const std::string& project_name, const std::string& bearer_token,
                           json::List<links>* project_links);

// Finds the version by name in the project's versions list ("Get Version
// Data") and gives the version's own address. Sent as getProjectData sends.
util::Error getVersionData(Env& env, apiclient::APIClientImpl& client,
                           const std::string& versions_path, const std::string& version_name,
                           const std::string& bearer_token, std::string* version_href);

// The service name of the adapter's one client per run.
inline constexpr const char* kServiceName = "Quarmond SCA API";

namespace internal {

// Fetch without the sending: `send` takes the result and failure targets.
template <class T, class Send>
util::Error FetchVia(const Send& send, T* result, quarmondFailureResponse* failure) {
  *result = T{};
  quarmondFailureResponse fresh;
  quarmondFailureResponse& refusal = failure ? *failure : fresh;
  refusal = quarmondFailureResponse{};
  util::Error err = send(apiclient::Target::Of(result), apiclient::Target::Of(&refusal));
  return WrapServerError(err, refusal);
}

}  // namespace internal

template <class T>
util::Error Fetch(apiclient::APIClientImpl& client, const apiclient::RequestMeta& req, T* result,
                  quarmondFailureResponse* failure) {
  return internal::FetchVia(
      [&](const apiclient::Target& answer, const apiclient::Target& refusal) {
        return client.DoReq(req, answer, refusal);
      },
      result, failure);
}

template <class T>
util::Error Fetch(const apiclient::DoReqFn& do_req, const apiclient::RequestMeta& req, T* result,
                  quarmondFailureResponse* failure) {
  return internal::FetchVia(
      [&](const apiclient::Target& answer, const apiclient::Target& refusal) {
        return do_req(req, answer, refusal, nullptr);
      },
      result, failure);
}

}  // namespace adapter

#endif  // QSR_ADAPTER_SERVER_ACCESS_H_
