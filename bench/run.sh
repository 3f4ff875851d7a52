#!/usr/bin/env bash
# Benchmarks the adapter against the transfer floor, then runs the micro
# benchmarks.
#
#   bash bench/run.sh [BUILD_DIR]        (make bench: BUILD_DIR=build)
#
# Two scenarios run against the stand-in server over HTTPS on loopback:
#   sagewise  100,000 vulnerable BOM entries over 10,000 component versions,
#             all NEW and CRITICAL or HIGH: 101 pages, 10,000 guidance
#             requests, token, project and version (10,104 requests)
#   brisq     one page of 1,000 scan results, 600 of them direct with a
#             violated policy: 1,200 licence requests (1,202 requests)
#
# The floor of a scenario is the same request sequence, with the same
# headers, replayed by one curl process over one kept-alive connection with
# the answers thrown away: what moving those bytes costs, without decoding
# or deciding anything. The sequence is taken from the stand-in's request
# log of a warm-up run of the adapter. The adapter and the floor then run
# RUNS times each, interleaved; the table shows medians and ratios.
#
# Wall time is taken around each process, CPU time (user + system) from the
# shell's child accounting, peak RSS from GNU time, requests and connections
# from the stand-in's counters before and after each run.
#
# Then the latency scenarios (see "a round trip away" below) run through the
# delaying relay, with nginx as HTTP/2 front for one of their rows, and the
# fix-PR run on loopback beside a Go client of the same work (bench/peer.sh).
#
# It runs in a network namespace of its own where it can make one (see
# BENCH_NETNS below), so the listen overflows it counts are its servers'.
#
# Settings (environment): ADAPTER (the program to run, default
# BUILD_DIR/quarmond-sca-results), RUNS (default 7), SEED (default 7),
# MICRO_MIN_TIME (seconds per micro benchmark, default 0.5), BENCH_KEEP=1
# (keep the work folder: the state documents, the stand-in's request log and
# the floors' curl configurations, for profiling), LATENCY=0 (skip the
# latency scenarios), LATENCY_RUNS (default 3; the sequential latency rows
# LATENCY_SEQ_RUNS, default 1), ROUND_TRIP_MS (default 20), WIDE=0 (skip the
# runs with 64 in flight, see "many in flight" below), WIDE_RUNS (default 3),
# WIDE_ROUND_TRIP_MS (the 10,000-entry wide run's round trip, default 50),
# PEER=0 (skip the runs beside the Go peer), PEER_SIZES (default "10000
# 100000 1000000"; the last skipped when memory is short), PEER_RUNS (default
# 3), PEER_SRC (the peer's source folder; see bench/peer.sh).
# BENCH_NETNS=0 (stay in the current network namespace).
# The raw values of every measured run are left in BUILD_DIR/bench-results/,
# with the kernel's listen overflow count (TcpExtListenOverflows, counted
# for the whole network namespace) over each run.
set -euo pipefail
export LC_ALL=C

# The kernel counts listen overflows per network namespace. In one of its
# own, with only loopback up, the bench counts the drops of its own servers
# alone, not those of whatever else runs on the machine. BENCH_NETNS=0 (or a
# machine where no namespace can be made) runs it in the current one.
if [ "${BENCH_NETNS:-1}" != 0 ] && [ -z "${BENCH_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
  command -v ip >/dev/null; then
  for flags in -n -rn; do
    if unshare $flags true 2>/dev/null; then
      exec env BENCH_IN_NETNS=1 unshare $flags bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
    fi
  done
fi

BUILD=${1:-build}
RUNS=${RUNS:-7}
SEED=${SEED:-7}
MICRO_MIN_TIME=${MICRO_MIN_TIME:-0.5}
ENTRIES=100000
COMPONENTS=10000
BRISQ_ITEMS=1000
DIRECT=600
LATENCY=${LATENCY:-1}
LATENCY_RUNS=${LATENCY_RUNS:-3}
LATENCY_SEQ_RUNS=${LATENCY_SEQ_RUNS:-1}
ROUND_TRIP_MS=${ROUND_TRIP_MS:-20}
LAT_ENTRIES=10000
LAT_COMPONENTS=1000
WIDE=${WIDE:-1}
WIDE_RUNS=${WIDE_RUNS:-3}
WIDE_ROUND_TRIP_MS=${WIDE_ROUND_TRIP_MS:-50}
WIDE_IN_FLIGHT=64

ADAPTER=${ADAPTER:-$BUILD/quarmond-sca-results}
STANDIN=$BUILD/quarmond-standin
RELAY=$BUILD/quarmond-relay
NGINX=/usr/sbin/nginx
for bin in "$ADAPTER" "$STANDIN"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing; build first (make build)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "bench: curl is missing (make deps)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (make deps)" >&2; exit 1; }

log() { echo "bench: $*" >&2; }
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
if [ -n "${BENCH_IN_NETNS:-}" ]; then
  NETNS_NOTE="the bench's own network namespace"
else
  NETNS_NOTE="whole machine"
fi

# --- data sets, cached by their parameters (data_set in lib.sh) ---------------
DATA=$(data_set $ENTRIES $COMPONENTS)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qsr-bench-XXXXXX")
SERVER_PID=""
cleanup() {
  stop_pids "$SERVER_PID" "${PIDS[@]}"
  if [ -n "${BENCH_KEEP:-}" ]; then log "work folder kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# --- the server ----------------------------------------------------------------
"$STANDIN" --data "$DATA/data" --tls --ca-out "$WORK/ca.pem" --ready-file "$WORK/ready" \
  --log-requests "$WORK/requests.log" >"$WORK/standin.out" 2>"$WORK/standin.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/ready" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/standin.err" >&2; exit 1; }
  sleep 0.05
done
[ -s "$WORK/ready" ] || { log "the stand-in did not start"; exit 1; }
BASE=$(head -n1 "$WORK/ready")
CA=$WORK/ca.pem
log "stand-in at $BASE"

# Prints "requests connections" as counted so far by the stand-in at
# STATS_BASE (default: BASE).
stats() {
  curl -sS --cacert "${STATS_CA:-$CA}" "${STATS_BASE:-$BASE}/__standin/stats" |
    sed -E 's/.*"requests":([0-9]+).*"connections":([0-9]+).*/\1 \2/'
}

API_TOKEN=$(sed -nE 's/.*"token": "([^"]*)".*/\1/p' "$DATA/sagewise/state.json" | head -n1)

# State documents with the server's URL, and the Brisq report (which names the
# results' address) copied with it too.
mkdir -p "$WORK/brisq"
cp -r "$DATA/brisq/marrick" "$WORK/brisq/marrick"
find "$WORK/brisq/marrick" -name '*.json' -exec sed -i "s#{{BASE}}#$BASE#g" {} +
sed -e "s#{{BASE}}#$BASE#g" "$DATA/sagewise/state.json" >"$WORK/sagewise.template.json"
sed -e "s#{{BASE}}#$BASE#g" -e "s#\"$DATA/brisq/marrick\"#\"$WORK/brisq/marrick\"#" \
  "$DATA/brisq/state.json" >"$WORK/brisq.template.json"

# --- one measured run ------------------------------------------------------------
# The kernel's count of connection attempts dropped because a listening
# socket's accept queue was full, for the whole network namespace.
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!col) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") col = i }
    else { print $col; exit } }' /proc/net/netstat
}

# measure NAME CMD...: runs CMD with its output in $WORK/NAME.out and appends
# "wall cpu rss_kib requests connections status listen_overflows" to
# $WORK/NAME.results.
measure() {
  local name=$1
  shift
  local before after t0 t1 status cpu overflows
  read -r -a before <<<"$(stats)"
  overflows=$(listen_overflows)
  t0=$EPOCHREALTIME
  # A subshell of its own, so that `times` reports this command alone.
  ( set +e
    /usr/bin/time -f "%M" -o "$WORK/$name.rss" "$@" >"$WORK/$name.out" 2>&1
    echo $? >"$WORK/$name.status"
    times >"$WORK/$name.times" )
  t1=$EPOCHREALTIME
  overflows=$(($(listen_overflows) - overflows))
  read -r -a after <<<"$(stats)"
  status=$(cat "$WORK/$name.status")
  # The second line of `times`: the children's user and system time.
  cpu=$(tail -n1 "$WORK/$name.times" | awk '{
    s = 0
    for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%.3f", s }')
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $cpu $(tail -n1 "$WORK/$name.rss") \
$((after[0] - before[0])) $((after[1] - before[1])) $status $overflows" >>"$WORK/$name.results"
}

adapter_run() {  # scenario
  cp "$WORK/$1.template.json" "$WORK/$1.state.json"
  measure "$1.adapter" env SSL_CERT_FILE="$CA" "$ADAPTER" "$WORK/$1.state.json"
}

floor_run() {  # scenario
  measure "$1.floor" curl -K "$WORK/$1.curl"
}

bearer_token() {
  curl -sS --cacert "$CA" -X POST -H "Authorization: token $API_TOKEN" -H "Accept: application/json" \
    "$BASE/api/tokens/authenticate" | sed -E 's/.*"bearerToken":"([^"]*)".*/\1/'
}

# curl_config LOG [EXTRA]: one transfer per logged request with its method,
# its Accept values and its Authorization, each on its own options group.
curl_config() {
  awk -v base="$BASE" -v token="$(bearer_token)" -v apitoken="$API_TOKEN" -v ca="$CA" -v extra="${2:-}" '
    BEGIN { FS = "\t" }
    {
      if (NR > 1) print "next"
      printf "url = \"%s%s\"\n", base, $2
      if ($1 != "GET") printf "request = \"%s\"\n", $1
      for (i = 3; i <= NF; i++) printf "header = \"Accept: %s\"\n", $i
      if ($2 ~ /^\/api\/tokens\/authenticate/) printf "header = \"Authorization: token %s\"\n", apitoken
      else printf "header = \"Authorization: Bearer %s\"\n", token
      printf "output = \"/dev/null\"\ncacert = \"%s\"\ncompressed\nhttp1.1\nsilent\nshow-error\n", ca
      if (extra != "") print extra
    }' "$1"
}

# --- warm-up: record each scenario's request sequence ----------------------------
for scen in sagewise brisq; do
  start=$(wc -l <"$WORK/requests.log")
  adapter_run "$scen"
  read -r _ _ _ reqs conns status _ <"$WORK/$scen.adapter.results"
  if [ "$status" != 0 ]; then
    log "the adapter failed on $scen (status $status):"
    tail -n 20 "$WORK/$scen.adapter.out" >&2
    exit 1
  fi
  tail -n +$((start + 1)) "$WORK/requests.log" >"$WORK/$scen.requests"
  curl_config "$WORK/$scen.requests" >"$WORK/$scen.curl"
  log "$scen: $reqs requests over $conns connection(s) recorded"
  rm "$WORK/$scen.adapter.results"
done

# What the adapter produced, to show the runs did the whole job.
ISSUES=$(grep -c '"originId"' "$WORK/sagewise.state.json" || true)
RECORDS=$(grep -c '"columns"' "$WORK/brisq.state.json" || true)

# The total size of the listing pages as served (the answers' bodies).
grep -F 'vulnerable-bom-components' "$WORK/sagewise.requests" >"$WORK/pages.requests"
curl_config "$WORK/pages.requests" 'write-out = "%{size_download}\n"' | sed '/^compressed$/d' >"$WORK/pages.curl"
PAGES_BYTES=$(curl -K "$WORK/pages.curl" | awk '{ s += $1 } END { print s }')
PAGES_COUNT=$(wc -l <"$WORK/pages.requests")

# The floors once before measuring, so both sides start warm.
for scen in sagewise brisq; do
  floor_run "$scen"
  read -r _ _ _ reqs _ status _ <"$WORK/$scen.floor.results"
  expected=$(wc -l <"$WORK/$scen.requests")
  if [ "$status" != 0 ] || [ "$reqs" != "$expected" ]; then
    log "the $scen floor failed (status $status, $reqs of $expected requests):"
    tail -n 20 "$WORK/$scen.floor.out" >&2
    exit 1
  fi
  rm "$WORK/$scen.floor.results"
done

# --- measured runs ---------------------------------------------------------------
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for i in $(seq "$RUNS"); do
  for scen in sagewise brisq; do
    if [ $((i % 2)) = 1 ]; then adapter_run "$scen"; floor_run "$scen"
    else floor_run "$scen"; adapter_run "$scen"; fi
  done
  log "run $i of $RUNS done"
done

for f in "$WORK"/*.adapter.results "$WORK"/*.floor.results; do
  if awk '$6 != 0 { bad = 1 } END { exit !bad }' "$f"; then
    log "a run in $(basename "$f" .results) failed"
    exit 1
  fi
done

RESULTS=$BUILD/bench-results
mkdir -p "$RESULTS"
RESULTS_HEADER="wall_s cpu_s maxrss_kib requests connections status listen_overflows"
for f in "$WORK"/*.results; do
  { echo "$RESULTS_HEADER"; cat "$f"; } >"$RESULTS/$(basename "$f" .results).txt"
done

# save_results PREFIX: ends the bench, with the tail of the run's output,
# when a run in one of $WORK/PREFIX*.results failed; otherwise writes each of
# them with its header to $RESULTS.
save_results() {
  local f name
  for f in "$WORK/$1"*.results; do
    name=$(basename "$f" .results)
    if awk '$6 != 0 { bad = 1 } END { exit !bad }' "$f"; then
      log "a run in $name failed:"
      tail -n 20 "$WORK/$name.out" >&2
      exit 1
    fi
    { echo "$RESULTS_HEADER"; cat "$f"; } >"$RESULTS/$name.txt"
  done
}

# --- table -------------------------------------------------------------------------
# median FILE COLUMN
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
column_sum() { awk -v c="$2" '{ s += $c } END { print s + 0 }' "$1"; }
column_max() { awk -v c="$2" 'NR == 1 || $c > m { m = $c } END { print m }' "$1"; }
column_min() { awk -v c="$2" 'NR == 1 || $c < m { m = $c } END { print m }' "$1"; }
spread() { echo "$(column_min "$1" "$2")-$(column_max "$1" "$2")"; }
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "met" : "MISSED") }'; }

report() {  # scenario title
  local scen=$1 a=$WORK/$1.adapter.results f=$WORK/$1.floor.results
  local aw fw ac fc ar fr aq fq acn fcn acmax
  aw=$(median "$a" 1); fw=$(median "$f" 1)
  ac=$(median "$a" 2); fc=$(median "$f" 2)
  ar=$(median "$a" 3); fr=$(median "$f" 3)
  aq=$(median "$a" 4); fq=$(median "$f" 4)
  acn=$(median "$a" 5); fcn=$(median "$f" 5); acmax=$(column_max "$a" 5)
  local wr cr
  wr=$(awk -v a="$aw" -v b="$fw" 'BEGIN { printf "%.2f", a / b }')
  cr=$(awk -v a="$ac" -v b="$fc" 'BEGIN { printf "%.2f", a / b }')
  echo
  echo "$2 — medians of $RUNS runs"
  printf '  %-22s %12s %12s %7s   %s\n' "" "adapter" "floor(curl)" "ratio" "target"
  printf '  %-22s %12.3f %12.3f %7s   %s\n' "wall time (s)" "$aw" "$fw" "$wr" \
    "<= 1.15x: $(verdict "$(awk -v r="$wr" 'BEGIN { print (r <= 1.15) }')")"
  printf '  %-22s %12.3f %12.3f %7s   %s\n' "CPU user+sys (s)" "$ac" "$fc" "$cr" \
    "<= 1.30x: $(verdict "$(awk -v r="$cr" 'BEGIN { print (r <= 1.30) }')")"
  local rss_target=""
  if [ "$scen" = sagewise ]; then
    rss_target="< pages' JSON ($(awk -v b="$PAGES_BYTES" 'BEGIN { printf "%.1f", b / 1048576 }') MiB): $(verdict \
"$(awk -v r="$ar" -v b="$PAGES_BYTES" 'BEGIN { print (r * 1024 < b) }')")"
  fi
  printf '  %-22s %12.1f %12.1f %7s   %s\n' "peak RSS (MiB)" "$(awk -v r="$ar" 'BEGIN { print r / 1024 }')" \
    "$(awk -v r="$fr" 'BEGIN { print r / 1024 }')" "" "$rss_target"
  printf '  %-22s %12s %12s\n' "requests" "$aq" "$fq"
  printf '  %-22s %12s %12s %7s   %s\n' "connections" "$acn" "$fcn" "" \
    "exactly 1 per adapter run: $(verdict "$(awk -v m="$acmax" -v n="$(awk '$5 != 1' "$a" | wc -l)" 'BEGIN { print (m == 1 && n == 0) }')")"
  printf '  %-22s %12s %12s %7s   %s\n' "listen overflows" "$(column_sum "$a" 7)" "$(column_sum "$f" 7)" "" \
    "all runs, $NETNS_NOTE; 0: $(verdict "$(awk -v a="$(column_sum "$a" 7)" -v f="$(column_sum "$f" 7)" 'BEGIN { print (a + f == 0) }')")"
  printf '  %-22s %12s %12s\n' "wall range (s)" "$(spread "$a" 1)" "$(spread "$f" 1)"
  printf '  %-22s %12s %12s\n' "CPU range (s)" "$(spread "$a" 2)" "$(spread "$f" 2)"
}

echo
echo "=== adapter against the transfer floor ($BASE, HTTPS, HTTP/1.1 keep-alive) ==="
echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
report sagewise "Sagewise fix PRs: $ENTRIES entries over $COMPONENTS component versions, $ISSUES issues written, $PAGES_COUNT pages of $(awk -v b="$PAGES_BYTES" 'BEGIN { printf "%.1f", b / 1048576 }') MiB"
report brisq "Brisq comment: $BRISQ_ITEMS results, $DIRECT direct with a violated policy, $RECORDS table records"

# --- helpers of the scenarios a round trip away -------------------------------------
# (start_direct, start_relay and start_front are in lib.sh.)

# Appends the number of distinct nginx connections in the access log $3
# (default: the latency front's) from line $1 on to $2, with the protocol
# and TLS version pairs seen (a moment's wait: nginx logs after the answer
# went).
front_connections() {
  sleep 0.2
  tail -n +"$1" "${3:-$L/nginx/access.log}" | awk '{ c[$1] = 1; p[$2 "+" $5] = 1 } END {
    n = 0; for (k in c) n++; s = ""; for (k in p) s = s k " "; print n, s }' >>"$2"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- a round trip away ------------------------------------------------------------
# The same program and floor, with every connection taken through the
# delaying relay (quarmond-relay, a CONNECT proxy used as https_proxy, so the
# servers keep their origins), on a smaller data set so the sequential runs
# stay short: 10,000 entries over 1,000 component versions (1,014 requests)
# and the same Brisq scan of 1,000 results (1,202 requests). Rows:
#   floor       curl replaying the recorded requests, one connection
#   sequential  the adapter as it runs by default
#   16 direct   QUARMOND_SCA_PARALLEL_REQUESTS=16 against the stand-in's
#               HTTPS (HTTP/1.1: one connection per request in flight)
#   16 nginx    the same through nginx as TLS-terminating HTTP/2 front of a
#               plain-HTTP stand-in (one connection, requests as streams)
#   floor 16    curl --parallel with 16 at once, directly and through nginx:
#               the best any client with 16 in flight can do on that path
#   loopback    the adapter without the relay, for the ideal below
# The ideal is ceil(requests/16) round trips plus the loopback run time.
if [ "$LATENCY" = 0 ]; then
  log "latency scenarios skipped (LATENCY=0)"
else
  for bin in "$RELAY" "$NGINX"; do
    [ -x "$bin" ] || { echo "bench: $bin is missing (make build; make deps installs nginx-light)" >&2; exit 1; }
  done
  LDATA=$(data_set $LAT_ENTRIES $LAT_COMPONENTS)
  L=$WORK/latency
  mkdir -p "$L"
  start_direct "$LDATA" "$L" || exit 1
  DBASE=$DIRECT_BASE
  DCA=$DIRECT_CA
  start_front "$LDATA" "$L" || exit 1
  FBASE=$FRONT_BASE
  FSTATS=$FRONT_STATS
  FCA=$FRONT_CA
  start_relay "$ROUND_TRIP_MS" "$L" || exit 1
  PROXY=$RELAY_URL
  log "latency: stand-in at $DBASE, nginx at $FBASE, relay at $PROXY (${ROUND_TRIP_MS} ms round trip)"

  # Templates for both servers: the state documents, and the Brisq report
  # that names the results' address.
  for side in direct front; do
    if [ $side = direct ]; then b=$DBASE; else b=$FBASE; fi
    mkdir -p "$L/$side/brisq"
    cp -r "$LDATA/brisq/marrick" "$L/$side/brisq/marrick"
    find "$L/$side/brisq/marrick" -name '*.json' -exec sed -i "s#{{BASE}}#$b#g" {} +
    sed -e "s#{{BASE}}#$b#g" "$LDATA/sagewise/state.json" >"$L/sagewise.$side.template.json"
    sed -e "s#{{BASE}}#$b#g" -e "s#\"$LDATA/brisq/marrick\"#\"$L/$side/brisq/marrick\"#" \
      "$LDATA/brisq/state.json" >"$L/brisq.$side.template.json"
  done
  LAPI_TOKEN=$(sed -nE 's/.*"token": "([^"]*)".*/\1/p' "$LDATA/sagewise/state.json" | head -n1)

  # lat_adapter NAME SCENARIO SIDE [VAR=VALUE...]: one adapter run.
  lat_adapter() {
    local name=$1 scen=$2 side=$3 ca
    shift 3
    if [ "$side" = direct ]; then ca=$DCA; else ca=$FCA; fi
    cp "$L/$scen.$side.template.json" "$L/$name.state.json"
    measure "$name" "${NO_PROXIES[@]}" SSL_CERT_FILE="$ca" "$@" "$ADAPTER" "$L/$name.state.json"
  }
  lat_floor() {  # scenario
    measure "lat-$1.floor" "${NO_PROXIES[@]}" https_proxy="$PROXY" curl -K "$L/$1.curl"
  }
  # The floor with 16 transfers at once and no order among them: what any
  # client with 16 in flight can reach at best on this path.
  lat_parallel_floor() {  # scenario side
    measure "lat-$1.pfloor-$2" "${NO_PROXIES[@]}" https_proxy="$PROXY" curl --parallel --parallel-max 16 \
      -K "$L/$1.$2.curl"
  }
  # Warm-up on loopback records each scenario's request sequence for its floor.
  for scen in sagewise brisq; do
    start=$(wc -l <"$L/requests.log")
    STATS_BASE=$DBASE STATS_CA=$DCA lat_adapter "lat-$scen.warmup" "$scen" direct
    read -r _ _ _ reqs _ status _ <"$WORK/lat-$scen.warmup.results"
    [ "$status" = 0 ] || { log "the adapter failed on $scen:"; tail -n 20 "$WORK/lat-$scen.warmup.out" >&2; exit 1; }
    tail -n +$((start + 1)) "$L/requests.log" >"$L/$scen.requests"
    BASE=$DBASE CA=$DCA API_TOKEN=$LAPI_TOKEN curl_config "$L/$scen.requests" >"$L/$scen.curl"
    cp "$L/$scen.curl" "$L/$scen.direct.curl"
    # Through the front curl offers HTTP/2 and multiplexes.
    BASE=$FBASE CA=$FCA API_TOKEN=$LAPI_TOKEN curl_config "$L/$scen.requests" | sed '/^http1.1$/d' \
      >"$L/$scen.front.curl"
    eval "LREQS_$scen=$reqs"
    rm "$WORK/lat-$scen.warmup.results"
  done

  # The sequential rows are a chain of round trips, as steady as the delay
  # (under 1% apart from run to run), and take 20 s and more each: they run
  # LATENCY_SEQ_RUNS times, the rest LATENCY_RUNS times.
  for i in $(seq "$LATENCY_SEQ_RUNS"); do
    for scen in sagewise brisq; do
      export STATS_BASE=$DBASE STATS_CA=$DCA
      if [ $((i % 2)) = 1 ]; then
        lat_floor "$scen"
        lat_adapter "lat-$scen.seq" "$scen" direct https_proxy="$PROXY"
      else
        lat_adapter "lat-$scen.seq" "$scen" direct https_proxy="$PROXY"
        lat_floor "$scen"
      fi
      unset STATS_BASE STATS_CA
    done
    log "sequential latency run $i of $LATENCY_SEQ_RUNS done"
  done
  for i in $(seq "$LATENCY_RUNS"); do
    for scen in sagewise brisq; do
      export STATS_BASE=$DBASE STATS_CA=$DCA
      lat_adapter "lat-$scen.par" "$scen" direct https_proxy="$PROXY" QUARMOND_SCA_PARALLEL_REQUESTS=16
      lat_parallel_floor "$scen" direct
      lat_adapter "lat-$scen.loopback" "$scen" direct
      export STATS_BASE=$FSTATS STATS_CA=$FCA
      from=$(($(wc -l <"$L/nginx/access.log") + 1))
      lat_adapter "lat-$scen.front" "$scen" front https_proxy="$PROXY" QUARMOND_SCA_PARALLEL_REQUESTS=16
      front_connections "$from" "$WORK/lat-$scen.front.conns"
      from=$(($(wc -l <"$L/nginx/access.log") + 1))
      lat_parallel_floor "$scen" front
      front_connections "$from" "$WORK/lat-$scen.pfloor-front.conns"
      unset STATS_BASE STATS_CA
    done
    log "latency run $i of $LATENCY_RUNS done"
  done
  save_results lat-

  lat_report() {  # scenario title need_speedup
    local scen=$1 need=$3 reqs
    eval "reqs=\$LREQS_$scen"
    local fw sw pw nw lw fc sc pc nc
    fw=$(median "$WORK/lat-$scen.floor.results" 1); fc=$(median "$WORK/lat-$scen.floor.results" 2)
    sw=$(median "$WORK/lat-$scen.seq.results" 1); sc=$(median "$WORK/lat-$scen.seq.results" 2)
    pw=$(median "$WORK/lat-$scen.par.results" 1); pc=$(median "$WORK/lat-$scen.par.results" 2)
    nw=$(median "$WORK/lat-$scen.front.results" 1); nc=$(median "$WORK/lat-$scen.front.results" 2)
    lw=$(median "$WORK/lat-$scen.loopback.results" 1)
    local ideal
    ideal=$(awk -v r="$reqs" -v t="$ROUND_TRIP_MS" -v l="$lw" 'BEGIN { n = int((r + 15) / 16); printf "%.3f", n * t / 1000 + l }')
    local fconn_max fconn_bad protos
    fconn_max=$(awk 'NR == 1 || $1 > m { m = $1 } END { print m }' "$WORK/lat-$scen.front.conns")
    fconn_bad=$(awk '$1 != 1' "$WORK/lat-$scen.front.conns" | wc -l)
    protos=$(awk '{ $1 = ""; print }' "$WORK/lat-$scen.front.conns" | tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
    echo
    echo "$2 — medians of $LATENCY_SEQ_RUNS (sequential) and $LATENCY_RUNS runs"
    printf '  %-28s %9s %8s %9s %6s   %s\n' "" "wall (s)" "CPU (s)" "requests" "conns" \
      "target (requests and conns as the stand-in counts them)"
    row() {  # label file [target text]
      printf '  %-28s %9.3f %8.3f %9g %6g   %s\n' "$1" "$(median "$2" 1)" "$(median "$2" 2)" "$(median "$2" 4)" \
        "$(median "$2" 5)" "${3:-}"
    }
    row "floor (curl, sequential)" "$WORK/lat-$scen.floor.results"
    row "adapter, sequential" "$WORK/lat-$scen.seq.results" \
      "$(ratio "$sw" "$fw")x the floor, <= 1.05x: $(verdict "$(awk -v a="$sw" -v b="$fw" 'BEGIN { print (a <= 1.05 * b) }')")"
    row "adapter, 16, HTTP/1.1 direct" "$WORK/lat-$scen.par.results" \
      "$(ratio "$fw" "$pw")x faster, >= ${need}x: $(verdict "$(awk -v a="$pw" -v b="$fw" -v n="$need" 'BEGIN { print (b >= n * a) }')"); CPU $(ratio "$pc" "$sc")x sequential, <= 1.3x: $(verdict "$(awk -v a="$pc" -v b="$sc" 'BEGIN { print (a <= 1.3 * b) }')")"
    row "adapter, 16, HTTP/2 nginx" "$WORK/lat-$scen.front.results" \
      "$(ratio "$fw" "$nw")x faster, >= ${need}x: $(verdict "$(awk -v a="$nw" -v b="$fw" -v n="$need" 'BEGIN { print (b >= n * a) }')"); CPU $(ratio "$nc" "$sc")x sequential, <= 1.3x: $(verdict "$(awk -v a="$nc" -v b="$sc" 'BEGIN { print (a <= 1.3 * b) }')")"
    printf '  %-28s %9s %8s %9s %6s   %s\n' "  at nginx" "" "" "" "$fconn_max" \
      "client connections (${protos% }), 1 per run: $(verdict "$([ "$fconn_bad" = 0 ] && [ "$fconn_max" = 1 ] && echo 1 || echo 0)")"
    row "floor, 16, HTTP/1.1 direct" "$WORK/lat-$scen.pfloor-direct.results" "no order among requests"
    row "floor, 16, HTTP/2 nginx" "$WORK/lat-$scen.pfloor-front.results" \
      "$(awk '{ print $1 }' "$WORK/lat-$scen.pfloor-front.conns" | sort -u | tr '\n' ' ')client connection(s) at nginx"
    row "adapter on loopback" "$WORK/lat-$scen.loopback.results"
    printf '  %-28s %9.3f %8s %9s %6s   %s\n' "ideal with 16 in flight" "$ideal" "" "$reqs" "" \
      "ceil($reqs/16) x $ROUND_TRIP_MS ms + loopback run"
    local over
    over=$(cat "$WORK"/lat-"$scen".*.results | awk '{ s += $7 } END { print s + 0 }')
    printf '  %-28s %9s %8s %9s %6s   %s\n' "listen overflows" "$over" "" "" "" \
      "all these runs, $NETNS_NOTE; 0: $(verdict "$([ "$over" = 0 ] && echo 1 || echo 0)")"
  }
  echo
  echo "=== a round trip away: $ROUND_TRIP_MS ms through the relay, HTTPS ==="
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; 16 = QUARMOND_SCA_PARALLEL_REQUESTS=16"
  lat_report sagewise "Sagewise fix PRs: $LAT_ENTRIES entries over $LAT_COMPONENTS component versions" 8
  lat_report brisq "Brisq comment: $BRISQ_ITEMS results, $DIRECT direct with a violated policy" 6
fi

# --- many in flight ---------------------------------------------------------------------
# The fix-PR run with 64 requests in flight (QUARMOND_SCA_PARALLEL_REQUESTS=64)
# through the delaying relay, on two data sets: the 100,000 entries of the
# first table at ROUND_TRIP_MS (10,104 requests), and the 10,000 entries of
# the latency scenarios at WIDE_ROUND_TRIP_MS (1,014 requests). Rows, each
# run WIDE_RUNS times, interleaved:
#   64 direct    the adapter against the stand-in's HTTPS (HTTP/1.1: a
#                connection per request in flight)
#   curl 64      curl --parallel --parallel-max 64 replaying the run's
#                recorded requests (the floor's list) with no order among
#                them, on the same path
#   64 nginx     the adapter through nginx (HTTP/2, one connection), and
#                curl the same way
#   loopback     the adapter with 64 in flight without the relay: the
#                reference for its CPU time, and part of the ideal
# The round-trip bound is ceil(requests/64) round trips, at the round trip
# that a kept-alive request takes through the relay (measured before the
# runs: a little above the nominal one); the ideal adds the loopback run.
# The dependent bound is what any client that keeps the adapter's request
# order pays: the tunnel through the relay, the TLS handshake (TLS 1.3: one
# round trip), the token exchange, the project, the version and the first
# listing page one after another (none can be asked for before the answer
# to the one before: the first page names the first guidance keys and the
# listing's length), then ceil(rest/64) round trips for the rest; it leaves
# out the CPU time and the connections opened for the parallel part. The
# dependent ideal adds the loopback run, as the ideal does.
if [ "$WIDE" = 0 ]; then
  log "runs with 64 in flight skipped (WIDE=0)"
else
  for bin in "$RELAY" "$NGINX"; do
    [ -x "$bin" ] || { echo "bench: $bin is missing (make build; make deps installs nginx-light)" >&2; exit 1; }
  done
  W=$WORK/wide
  mkdir -p "$W"
  WIDE_SCENARIOS=(w100k w10k)
  declare -A W_DATA W_RTT W_DBASE W_DCA W_FBASE W_FCA W_FSTATS W_PROXY W_REQS W_MRTT
  W_DATA[w100k]=$DATA
  W_RTT[w100k]=$ROUND_TRIP_MS
  W_DATA[w10k]=$(data_set $LAT_ENTRIES $LAT_COMPONENTS)
  W_RTT[w10k]=$WIDE_ROUND_TRIP_MS

  # rtt_probe PROXY BASE CA: the median time in ms of 20 kept-alive requests
  # through the relay (after one that opens the tunnel and the TLS session).
  rtt_probe() {
    local i cfg=$W/rtt.curl
    : >"$cfg"
    for i in $(seq 21); do
      [ "$i" = 1 ] || echo next >>"$cfg"
      printf 'url = "%s/__standin/stats"\noutput = "/dev/null"\ncacert = "%s"\nsilent\nshow-error\n' \
        "$2" "$3" >>"$cfg"
      echo 'write-out = "%{time_total}\n"' >>"$cfg"
    done
    "${NO_PROXIES[@]}" https_proxy="$1" curl -K "$cfg" | tail -n +2 | sort -g |
      awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] * 1000 }'
  }

  for scen in "${WIDE_SCENARIOS[@]}"; do
    d=$W/$scen
    data=${W_DATA[$scen]}
    mkdir -p "$d"
    if [ "$scen" = w100k ]; then
      # The first table's stand-in, and the request list its floor replays.
      W_DBASE[$scen]=$BASE
      W_DCA[$scen]=$CA
      cp "$WORK/sagewise.requests" "$d/requests"
    else
      start_direct "$data" "$d" || exit 1
      W_DBASE[$scen]=$DIRECT_BASE
      W_DCA[$scen]=$DIRECT_CA
    fi
    start_front "$data" "$d" || exit 1
    W_FBASE[$scen]=$FRONT_BASE
    W_FCA[$scen]=$FRONT_CA
    W_FSTATS[$scen]=$FRONT_STATS
    start_relay "${W_RTT[$scen]}" "$d" || exit 1
    W_PROXY[$scen]=$RELAY_URL
    sed -e "s#{{BASE}}#${W_DBASE[$scen]}#g" "$data/sagewise/state.json" >"$d/direct.template.json"
    sed -e "s#{{BASE}}#${W_FBASE[$scen]}#g" "$data/sagewise/state.json" >"$d/front.template.json"
    token=$(sed -nE 's/.*"token": "([^"]*)".*/\1/p' "$data/sagewise/state.json" | head -n1)
    if [ "$scen" != w100k ]; then
      # A run on loopback records the request list.
      cp "$d/direct.template.json" "$d/warmup.state.json"
      STATS_BASE=${W_DBASE[$scen]} STATS_CA=${W_DCA[$scen]} measure "wide-$scen.warmup" \
        "${NO_PROXIES[@]}" SSL_CERT_FILE="${W_DCA[$scen]}" "$ADAPTER" "$d/warmup.state.json"
      read -r _ _ _ _ _ status _ <"$WORK/wide-$scen.warmup.results"
      [ "$status" = 0 ] || { log "the adapter failed on $scen:"; tail -n 20 "$WORK/wide-$scen.warmup.out" >&2; exit 1; }
      rm "$WORK/wide-$scen.warmup.results"
      cp "$d/requests.log" "$d/requests"
    fi
    BASE=${W_DBASE[$scen]} CA=${W_DCA[$scen]} API_TOKEN=$token curl_config "$d/requests" >"$d/direct.curl"
    # Through the front curl offers HTTP/2 and multiplexes.
    BASE=${W_FBASE[$scen]} CA=${W_FCA[$scen]} API_TOKEN=$token curl_config "$d/requests" |
      sed '/^http1.1$/d' >"$d/front.curl"
    W_REQS[$scen]=$(wc -l <"$d/requests")
    W_MRTT[$scen]=$(rtt_probe "${W_PROXY[$scen]}" "${W_DBASE[$scen]}" "${W_DCA[$scen]}")
    log "$scen: ${W_REQS[$scen]} requests; stand-in at ${W_DBASE[$scen]}, nginx at ${W_FBASE[$scen]}," \
      "relay at ${W_PROXY[$scen]} (${W_RTT[$scen]} ms, measured ${W_MRTT[$scen]} ms)"
  done

  # wide_adapter SCENARIO ROW SIDE [VAR=VALUE...]: one adapter run with 64 in
  # flight against the stand-in (direct) or the front.
  wide_adapter() {
    local scen=$1 row=$2 side=$3 ca
    shift 3
    if [ "$side" = direct ]; then ca=${W_DCA[$scen]}; else ca=${W_FCA[$scen]}; fi
    cp "$W/$scen/$side.template.json" "$W/$scen/$row.state.json"
    measure "wide-$scen.$row" "${NO_PROXIES[@]}" SSL_CERT_FILE="$ca" \
      QUARMOND_SCA_PARALLEL_REQUESTS=$WIDE_IN_FLIGHT "$@" "$ADAPTER" "$W/$scen/$row.state.json"
  }
  wide_curl() {  # scenario side
    measure "wide-$1.curl-$2" "${NO_PROXIES[@]}" https_proxy="${W_PROXY[$1]}" curl --parallel \
      --parallel-max $WIDE_IN_FLIGHT -K "$W/$1/$2.curl"
  }
  # wide_pair SCENARIO SIDE ORDER: the adapter and curl on one path, in
  # either order, with the front's client connections noted for each.
  wide_pair() {
    local scen=$1 side=$2 from access=$W/$1/nginx/access.log
    local -a steps=("wide_adapter $scen $side $side https_proxy=${W_PROXY[$scen]}" "wide_curl $scen $side")
    [ "$3" = 1 ] || steps=("${steps[1]}" "${steps[0]}")
    for step in "${steps[@]}"; do
      from=$(($(wc -l <"$access") + 1))
      $step
      if [ "$side" = front ]; then
        case $step in
          wide_adapter*) front_connections "$from" "$WORK/wide-$scen.front.conns" "$access" ;;
          *) front_connections "$from" "$WORK/wide-$scen.curl-front.conns" "$access" ;;
        esac
      fi
    done
  }
  WIDE_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  for i in $(seq "$WIDE_RUNS"); do
    for scen in "${WIDE_SCENARIOS[@]}"; do
      export STATS_BASE=${W_DBASE[$scen]} STATS_CA=${W_DCA[$scen]}
      wide_pair "$scen" direct $((i % 2))
      wide_adapter "$scen" loopback direct
      export STATS_BASE=${W_FSTATS[$scen]} STATS_CA=${W_FCA[$scen]}
      wide_pair "$scen" front $((i % 2))
      unset STATS_BASE STATS_CA
    done
    log "run with 64 in flight $i of $WIDE_RUNS done"
  done
  save_results wide-

  wide_report() {  # scenario title
    local scen=$1 f=$WORK/wide-$1 reqs=${W_REQS[$1]} rtt=${W_MRTT[$1]}
    local rounds bound lw lc ideal over
    rounds=$(((reqs + WIDE_IN_FLIGHT - 1) / WIDE_IN_FLIGHT))
    bound=$(awk -v n="$rounds" -v t="$rtt" 'BEGIN { printf "%.3f", n * t / 1000 }')
    lw=$(median "$f.loopback.results" 1)
    lc=$(median "$f.loopback.results" 2)
    ideal=$(awk -v b="$bound" -v l="$lw" 'BEGIN { printf "%.3f", b + l }')
    local chain=6 drounds dbound dideal
    drounds=$((chain + (reqs - 4 + WIDE_IN_FLIGHT - 1) / WIDE_IN_FLIGHT))
    dbound=$(awk -v n="$drounds" -v t="$rtt" 'BEGIN { printf "%.3f", n * t / 1000 }')
    dideal=$(awk -v b="$dbound" -v l="$lw" 'BEGIN { printf "%.3f", b + l }')
    echo
    echo "$2 — medians of $WIDE_RUNS runs"
    printf '  %-30s %9s %8s %9s %9s %6s %9s   %s\n' "" "wall (s)" "CPU (s)" "RSS (MiB)" "requests" \
      "conns" "overflows" "(requests and conns as the stand-in counts them)"
    wrow() {  # label file
      printf '  %-30s %9.3f %8.3f %9.1f %9g %6g %9s\n' "$1" "$(median "$2" 1)" "$(median "$2" 2)" \
        "$(awk -v r="$(median "$2" 3)" 'BEGIN { print r / 1024 }')" "$(median "$2" 4)" \
        "$(median "$2" 5)" "$(column_sum "$2" 7)"
    }
    front_conns() {  # file
      echo "$(awk '$1 > m { m = $1 } END { print m + 0 }' "$1") client connection(s) at most, as" \
        "$(awk '{ $1 = ""; print }' "$1" | tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')"
    }
    wrow "adapter, 64, HTTP/1.1 direct" "$f.direct.results"
    wrow "curl --parallel 64, direct" "$f.curl-direct.results"
    wrow "adapter, 64, HTTP/2 nginx" "$f.front.results"
    printf '  %-30s %s\n' "  at nginx" "$(front_conns "$f.front.conns")"
    wrow "curl --parallel 64, nginx" "$f.curl-front.results"
    printf '  %-30s %s\n' "  at nginx" "$(front_conns "$f.curl-front.conns")"
    wrow "adapter, 64, loopback" "$f.loopback.results"
    printf '  %-30s %9.3f   %s\n' "round-trip bound" "$bound" \
      "ceil($reqs/$WIDE_IN_FLIGHT) = $rounds round trips of $rtt ms (measured; nominal ${W_RTT[$scen]} ms)"
    printf '  %-30s %9.3f   %s\n' "ideal" "$ideal" "the bound + the loopback run"
    printf '  %-30s %9.3f   %s\n' "dependent bound" "$dbound" \
      "$chain round trips in a row (tunnel, TLS, token, project, version, first page) + ceil($((reqs - 4))/$WIDE_IN_FLIGHT) = $drounds"
    printf '  %-30s %9.3f   %s\n' "dependent ideal" "$dideal" "the dependent bound + the loopback run"
    local side label w c r cw
    for side in direct front; do
      if [ "$side" = direct ]; then label="direct"; else label="nginx "; fi
      w=$(median "$f.$side.results" 1)
      c=$(median "$f.$side.results" 2)
      r=$(median "$f.$side.results" 3)
      cw=$(median "$f.curl-$side.results" 1)
      if [ "$scen" = w100k ]; then
        echo "  $label: wall $(ratio "$w" "$cw")x curl's (<= 1.00x: $(verdict "$(awk -v a="$w" -v b="$cw" 'BEGIN { print (a <= b) }')"))," \
          "$(ratio "$w" "$bound")x the bound (<= 1.15x: $(verdict "$(awk -v a="$w" -v b="$bound" 'BEGIN { print (a <= 1.15 * b) }')"))," \
          "CPU $(ratio "$c" "$lc")x loopback's (<= 1.30x: $(verdict "$(awk -v a="$c" -v b="$lc" 'BEGIN { print (a <= 1.3 * b) }')"))," \
          "peak RSS < 100 MiB: $(verdict "$(awk -v r="$r" 'BEGIN { print (r < 100 * 1024) }')")"
      else
        echo "  $label: wall $(ratio "$w" "$ideal")x the ideal (<= 1.05x: $(verdict "$(awk -v a="$w" -v b="$ideal" 'BEGIN { print (a <= 1.05 * b) }')"))," \
          "$(ratio "$w" "$bound")x the bound, $(ratio "$w" "$dideal")x the dependent ideal, $(ratio "$w" "$cw")x curl's," \
          "CPU $(ratio "$c" "$lc")x loopback's"
      fi
    done
    if [ "$scen" != w100k ]; then
      # The dependent bound alone is a floor for any client in request
      # order (its CPU time may overlap the waits, so the dependent ideal is
      # not); the ideal grows with the loopback run, so on a busy machine
      # 1.05x the ideal may rise above it.
      echo "  1.05x the ideal ($(awk -v i="$ideal" 'BEGIN { printf "%.3f", 1.05 * i }') s) is" \
        "$(awk -v i="$ideal" -v d="$dbound" 'BEGIN { print (1.05 * i >= d ? "above" : "below") }')" \
        "the dependent bound ($dbound s, $(ratio "$dbound" "$ideal")x the ideal):" \
        "$(awk -v i="$ideal" -v d="$dbound" 'BEGIN { print (1.05 * i >= d ? "not ruled out" : "out of reach") }') in request order"
    fi
    over=$(cat "$f".*.results | awk '{ s += $7 } END { print s + 0 }')
    echo "  listen overflows in these runs ($NETNS_NOTE): $over, 0: $(verdict "$([ "$over" = 0 ] && echo 1 || echo 0)")"
  }
  echo
  echo "=== many in flight: $WIDE_IN_FLIGHT requests at once through the relay, HTTPS ==="
  echo "load average before: $WIDE_LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
  wide_report w100k "Sagewise fix PRs: $ENTRIES entries over $COMPONENTS component versions, ${ROUND_TRIP_MS} ms round trip"
  wide_report w10k "Sagewise fix PRs: $LAT_ENTRIES entries over $LAT_COMPONENTS component versions, ${WIDE_ROUND_TRIP_MS} ms round trip"
fi

# --- beside the Go peer ------------------------------------------------------------------
# shellcheck source=bench/peer.sh
. "$(dirname "$0")/peer.sh"

# --- micro benchmarks ----------------------------------------------------------------
echo
echo "=== micro benchmarks ==="
for b in fix_pr_bench state_write_bench; do
  if [ -x "$BUILD/bench/$b" ]; then
    "$BUILD/bench/$b" --benchmark_min_time="$MICRO_MIN_TIME" 2>&1 | grep -v '^\*\*\*WARNING'
  else
    log "$BUILD/bench/$b is missing (configure with -DQSR_BENCH=ON)"
  fi
done

bash "$(dirname "$0")/many_runs.sh" "$BUILD"
