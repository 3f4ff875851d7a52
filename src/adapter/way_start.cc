/*
 * These steps read the settings and scan state from one Session and write the client and bearer
 * token back into it, each returning an empty error on success so that a caller can stop at the
 * first failure.
 */
#include "adapter/way_start.h"

#include "adapter/plain_http.h"
#include "adapter/server_access.h"
#include "util/format.h"

namespace adapter {

util::Error CheckServerSettings(Session& session) {
  const quarmondSCA& sca = session.state.QuarmondSCA;
  // One message covers either field being empty, so a URL without a token fails just as two empty
  // fields do.
  if (!sca.URL.empty() && !sca.Token.empty()) return {};
  return util::Error::New(
      "Missing mandatory fields: Please check 'quarmondsca.url' and 'quarmondsca.token'");
}

util::Error CheckScanCompleted(Session& session) {
  if (session.state.Marrick.Completed) return {};
  return util::Error::New("There is no marrick scan to gather results from");
}

util::Error MakeClient(Session& session) {
  if (util::Error err = session.env.NewAPIClient(kServiceName, session.state.QuarmondSCA.URL,
                                                 ClientOptions(session.config), &session.client)) {
    return util::Errorf("Unable to create API Client %v", err);
  }
  // Reached only once the client exists, so a URL that client creation rejects yields its error
  // and no notice.
  std::string warning = PlainHTTPWarning(session.state.QuarmondSCA.URL);
  if (!warning.empty()) session.env.Notice(warning);
  return {};
}

util::Error ExchangeToken(Session& session) {
  // Dereferences the client, so MakeClient must have succeeded on this session first.
  return session.env.CreateBearerToken(*session.client, session.state.QuarmondSCA.Token,
                                       &session.bearer_token);
}

}  // namespace adapter
