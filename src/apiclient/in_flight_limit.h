// How many requests sent ahead may be in flight at once, between 1 and a
// most: additive increase, multiplicative decrease. Every answer the server
// gives to a request sent ahead raises the limit by one, up to the most; a
// sign that the server takes fewer at once (it answers 429 or 503, refuses
// the connection, or lets the request time out) halves it, down to 1. So a
// server that limits how many requests it serves at once is soon sent
// about as many as it serves.
#ifndef QSR_APICLIENT_IN_FLIGHT_LIMIT_H_
#define QSR_APICLIENT_IN_FLIGHT_LIMIT_H_

namespace apiclient {

class InFlightLimit {
 public:
  // Starts at `most` (at least 1).
  explicit InFlightLimit(int most) : most_(most < 1 ? 1 : most), current_(most_) {}

  int current() const { return current_; }
  int most() const { return most_; }

  // The server answered a request sent ahead.
  void OnAnswer() {
    if (current_ < most_) ++current_;
  }
  // The server turned a request sent ahead away, or let it time out.
  void OnOverload() { current_ = current_ / 2 < 1 ? 1 : current_ / 2; }

 private:
  int most_;
  int current_;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_IN_FLIGHT_LIMIT_H_
