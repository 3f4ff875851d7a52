// One request/response exchange on a libcurl easy handle, shared by the
// sequential and the concurrent transport: Configure sets every option of a
// freshly reset handle for the request (each result checked), the callbacks
// collect the answer while the transfer runs, and Finish turns the
// transfer's outcome into the transport's error or response.
//
// The answer is collected whole: header lines through the header callback
// (each status line, of a redirect, a 100 Continue or a proxy's CONNECT
// answer, starts a fresh set, so the final response's headers remain) and
// the body, already decompressed, through the write callback, which ends
// the transfer as soon as the body passes the size limit.
//
// Every request libcurl is about to send passes the pre-request callback,
// which stops libcurl's own re-send of a request left unanswered over
// HTTP/1.x, so that an exchange puts its request on the wire once (see
// OnPrereq); libcurl's debug notes are read only for the version of each
// request sent and, for the trace, the proxy variable it takes.
//
// An exchange started ahead also takes its body's bytes from a budget
// shared with the other exchanges started ahead (answer_budget.h), and
// gives them back when it ends without a response or is destroyed.
//
// The exchange must outlive the transfer: the handle points at it.
#ifndef QSR_APICLIENT_CURL_EXCHANGE_H_
#define QSR_APICLIENT_CURL_EXCHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "apiclient/answer_budget.h"
#include "apiclient/transport.h"
#include "util/error.h"

namespace apiclient {

// Initialises libcurl once per process.
void InitCurlOnce();

// libcurl's error text without the numbers of HTTP/2 streams ("HTTP/2
// stream 87 was not closed cleanly" becomes "HTTP/2 stream was not closed
// cleanly"): they follow the order streams were opened in, which differs
// from run to run when several requests are in flight.
std::string WithoutStreamNumbers(std::string_view text);

class CurlExchange {
 public:
  // `budget`, when given, is the budget of answers sent ahead, and must
  // outlive the exchange.
  CurlExchange(const HTTPRequest& req, const TransportOptions& options,
               AnswerBudget* budget = nullptr);
  ~CurlExchange();
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  // Sets the options of `handle` (reset before) for the request.
  util::Error Configure(CURL* handle);
  // After the transfer on `handle` ended with `rc`: the transport error, or
  // the response. Leaves the handle pointing at nothing of this exchange.
  util::Error Finish(CURL* handle, CURLcode rc, HTTPResponsePtr* response);
  // Gives the bytes taken back and takes no more from the budget.
  void LeaveBudget();
  // Before the transfer on `handle` is stopped unfinished: its line of
  // the request trace, when there is a trace.
  void TraceCancelled(CURL* handle) const;

 private:
  struct Options;
  util::Error SetConnectionOptions(Options& set);
  util::Error SetTrustOptions(Options& set);
  util::Error SetMethodAndBody(Options& set);
  util::Error SetHeaders(Options& set);
  util::Error SetCallbacks(Options& set);
  util::Error TransferError(CURL* handle, CURLcode rc) const;
  bool AnswerBegan(CURL* handle) const;
  HTTPResponsePtr TakeResponse(CURL* handle);
  void Trace(CURL* handle, std::string_view failure) const;

  static size_t OnHeader(char* ptr, size_t size, size_t n, void* user);
  static size_t OnData(char* ptr, size_t size, size_t n, void* user);
  static size_t OnRead(char* buf, size_t size, size_t n, void* user);
  static int OnSeek(void* user, curl_off_t offset, int origin);
  static int OnPrereq(void* user, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                      int conn_local_port);
  static int OnDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
  void ReserveAnnounced();

  const HTTPRequest& req_;
  const TransportOptions& options_;
  AnswerBudget* budget_;
  int64_t budgeted_ = 0;  // bytes taken from budget_
  bool sends_body_ = false;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // The requests sent so far (redirects, and libcurl's re-sends over
  // HTTP/2, included), whether the last went over HTTP/2 (or 3), and the
  // re-send of an unanswered request that was stopped, with the failure
  // that left it unanswered.
  int sends_ = 0;
  bool multiplexed_ = false;
  bool resend_stopped_ = false;
  std::string unanswered_failure_;
  // The proxy variable libcurl takes for the connection about to be made,
  // and for the request last sent (the trace).
  std::string next_proxy_;
  std::string proxy_;

  // What arrived.
  util::Error body_error_;
  bool got_status_ = false;  // a status line of an answer to the request last sent
  bool too_large_ = false;
  bool over_budget_ = false;
  bool standard_reason_ = false;  // the status line carries no reason (HTTP/2, HTTP/3)
  std::string reason_;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> header_;
  std::string data_;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_CURL_EXCHANGE_H_
