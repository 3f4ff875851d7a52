// How many threads carry the transfers of a concurrent transport. A run
// with many requests in flight on a fast network spends most of its time in
// TLS, HTTP and decompression; spread over a few threads that work goes on
// beside the caller's own (decoding, judging, saving). More threads than the
// cores the process may run on only take turns, and more than a handful
// gain little: the caller's thread is then the limit, and each thread holds
// connections of its own. Eight rather than four spread a burst of new
// TLS connections (64 in flight over HTTP/1.1) over more cores.
#ifndef QSR_APICLIENT_TRANSFER_THREADS_H_
#define QSR_APICLIENT_TRANSFER_THREADS_H_

#include <chrono>

namespace apiclient {

// The most transfer threads a transport starts by itself.
inline constexpr int kMostTransferThreads = 8;

// The cores this process may run on (its CPU affinity), at least 1.
int UsableCores();

// The transfer threads for `parallel` exchanges in flight on `cores` cores:
// one per core, at most one per exchange and at most kMostTransferThreads;
// 1 (the transfers on the caller's thread) for one core or one exchange.
// `requested` above 0 replaces the choice by the cores (still at most one
// per exchange).
int TransferThreads(int parallel, int cores, int requested = 0);

// What one answer costs a thread that carries its transfer (TLS, HTTP,
// decompression) and takes it: about twice the 50 us measured on loopback.
inline constexpr std::chrono::microseconds kAnswerCost{100};

// Whether the exchanges to an HTTP/1.1 server whose fastest round trip
// (request sent to first byte back) is `round_trip` go over every transfer
// thread: only when `parallel` answers a round trip come faster than one
// thread carries them. From a server further away they all run on one
// thread: spread over more they cost the same work and more wakeups.
bool SpreadOverThreads(int parallel, std::chrono::nanoseconds round_trip);

}  // namespace apiclient

#endif  // QSR_APICLIENT_TRANSFER_THREADS_H_
