#!/usr/bin/env bash
# Many pipelines, one server: K fix-PR runs started together against the
# stand-in behind nginx as TLS-terminating HTTP/2 front with a request rate
# limit (limit_req, all clients together, 503 beyond the burst; the token
# exchange is limited as every other request: a refused one is sent again).
# Each run makes 1,014 requests (10,000 entries over 1,000 component
# versions), so K runs want far more than the limit at once: at the default
# 2000 r/s, 50 runs are about 5 times and 100 runs about 10 times what the
# front lets through, and a start-up burst of K runs is refused together.
#
#   bash bench/many_runs.sh [BUILD_DIR]      (the end of make bench)
#
# For each K: the K runs one request at a time, then with 16 in flight, both
# with QUARMOND_SCA_RETRIES set. For each row: runs that ended well, whether
# their saved documents are equal, the wall time from the first start to the
# last end against the capacity bound (requests the server answered / rate),
# the 503 answers (from nginx's access log) as a share of the requests sent,
# and the retry lines the runs logged. Targets: every run ends well, the
# wall within 1.1 times the bound, 503 at most 10% of what is sent.
#
# Settings (environment): MANY_RUNS (the K, a list; default "50 100"),
# MANY_RATE (requests a second, default 2000), MANY_BURST (default 100),
# MANY_RETRIES (default 3), MANY_PARALLEL (the requests in flight of the
# second row, default 16), MANY_ROWS (the rows, default "seq par";
# MANY_SEQUENTIAL=0 means "par"), MANY=0 (skip), SEED (default 7), BENCH_KEEP=1
# (keep the work folder), FRONT_FREE_SIGN_IN=1 (the token exchange outside
# the limit).
set -euo pipefail
export LC_ALL=C

BUILD=${1:-build}
KS=${MANY_RUNS:-50 100}
RATE=${MANY_RATE:-2000}
BURST=${MANY_BURST:-100}
RETRIES=${MANY_RETRIES:-3}
PAR=${MANY_PARALLEL:-16}
if [ "${MANY_SEQUENTIAL:-1}" = 0 ]; then ROWS=${MANY_ROWS:-par}; else ROWS=${MANY_ROWS:-seq par}; fi
SEED=${SEED:-7}
ENTRIES=10000
COMPONENTS=1000

log() { echo "many runs: $*" >&2; }
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
if [ "${MANY:-1}" = 0 ]; then log "skipped (MANY=0)"; exit 0; fi

ADAPTER=${ADAPTER:-$BUILD/quarmond-sca-results}
STANDIN=$BUILD/quarmond-standin
NGINX=/usr/sbin/nginx
for bin in "$ADAPTER" "$STANDIN" "$NGINX"; do
  [ -x "$bin" ] || { echo "many runs: $bin is missing (make build; make deps installs nginx-light)" >&2; exit 1; }
done

# The same data set as the latency rows of run.sh, cached by its parameters.
BRISQ_ITEMS=1000
DIRECT=600
DATA=$(data_set $ENTRIES $COMPONENTS)

W=$(mktemp -d "${TMPDIR:-/tmp}/qsr-many-XXXXXX")
RUN_PIDS=()
cleanup() {
  stop_pids "${RUN_PIDS[@]}" "${PIDS[@]}"
  if [ -n "${BENCH_KEEP:-}" ]; then log "work folder kept in $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT

# The stand-in gives each kept-alive connection one of its 64 threads for as
# long as it stays open: the K runs at once keep the front's pool of them
# small, so that new connections are not left waiting behind idle ones.
start_front "$DATA" "$W" "$RATE" "$BURST" 16 || exit 1
BASE=$FRONT_BASE
CA=$FRONT_CA
sed -e "s#{{BASE}}#$BASE#g" "$DATA/sagewise/state.json" >"$W/template.json"
log "nginx at $BASE (limit_req $RATE r/s, burst $BURST), $KS runs, retries $RETRIES"

# many ROW PARALLEL: K runs started together; leaves ROW.* files in $W.
many() {
  local row=$1 parallel=$2 i from t0 t1
  for i in $(seq "$K"); do cp "$W/template.json" "$W/$row.$i.state.json"; done
  sleep 1  # the limit's bucket empties between rows
  from=$(($(wc -l <"$W/nginx/access.log") + 1))
  RUN_PIDS=()
  t0=$EPOCHREALTIME
  for i in $(seq "$K"); do
    ( set +e
      s=$EPOCHREALTIME
      "${NO_PROXIES[@]}" SSL_CERT_FILE="$CA" QUARMOND_SCA_PARALLEL_REQUESTS="$parallel" \
        QUARMOND_SCA_RETRIES="$RETRIES" "$ADAPTER" "$W/$row.$i.state.json" >"$W/$row.$i.out" 2>&1
      echo $? >"$W/$row.$i.status"
      awk -v a="$s" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }' >"$W/$row.$i.wall" ) &
    RUN_PIDS+=($!)
  done
  for pid in "${RUN_PIDS[@]}"; do wait "$pid" || true; done
  RUN_PIDS=()
  t1=$EPOCHREALTIME
  sleep 0.3  # nginx logs a request after its answer has gone
  tail -n +"$from" "$W/nginx/access.log" >"$W/$row.access"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >"$W/$row.wall"
}

report() {  # ROW LABEL
  local row=$1 ok equal wall sent refused answered bound ratio share retries
  ok=$(cat "$W/$row".*.status | grep -cx 0 || true)
  if [ "$(md5sum "$W/$row".*.state.json | awk '{ print $1 }' | sort -u | wc -l)" = 1 ]; then
    equal="yes"
  else
    equal="NO"
  fi
  wall=$(cat "$W/$row.wall")
  sent=$(wc -l <"$W/$row.access")
  refused=$(awk '$4 == 503' "$W/$row.access" | wc -l)
  answered=$((sent - refused))
  bound=$(awk -v n="$answered" -v r="$RATE" 'BEGIN { printf "%.3f", n / r }')
  ratio=$(awk -v w="$wall" -v b="$bound" 'BEGIN { printf "%.2f", w / b }')
  share=$(awk -v f="$refused" -v s="$sent" 'BEGIN { printf "%.1f", 100 * f / s }')
  retries=$(cat "$W/$row".*.out | grep -c 'Retrying request in' || true)
  spread=$(cat "$W/$row".*.wall | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.1f-%.1f", a, b }')
  printf '  %-14s %5s %6s %8.3f %9s %7.3f %6sx %6s %6s%% %8s   %s\n' "$2" "$ok/$K" "$equal" "$wall" "$spread" \
    "$bound" "$ratio" "$refused" "$share" "$retries" \
    "$(awk -v r="$ratio" -v s="$share" -v ok="$ok" -v k="$K" -v e="$equal" 'BEGIN {
      v = (ok == k && e == "yes") ? "all well" : "RUNS FAILED"
      v = v ", wall <= 1.1x: " (r <= 1.1 ? "met" : "MISSED")
      v = v ", 503 <= 10%: " (s <= 10 ? "met" : "MISSED"); print v }')"
}

for K in $KS; do
  LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  for row in $ROWS; do
    case $row in
      seq) many "seq$K" 1 ;;
      par) many "par$K" "$PAR" ;;
      *) log "unknown row $row (seq, par)"; exit 1 ;;
    esac
  done
  echo
  echo "=== many runs, one server: $K fix-PR runs started together behind nginx limit_req ($RATE r/s, burst $BURST), retries $RETRIES ==="
  echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
  printf '  %-14s %5s %6s %8s %9s %7s %7s %6s %7s %8s   %s\n' "" "ended" "equal" "wall(s)" "each run" "bound" "ratio" "503s" "of sent" "retries" "targets"
  for row in $ROWS; do
    case $row in
      seq) report "seq$K" "sequential" ;;
      par) report "par$K" "$PAR in flight" ;;
    esac
  done
  for row in $ROWS; do
    row=$row$K
    for i in $(seq "$K"); do
      if [ "$(cat "$W/$row.$i.status")" != 0 ]; then
        log "$row run $i failed:"
        tail -n 3 "$W/$row.$i.out" >&2
        break
      fi
    done
  done
done
