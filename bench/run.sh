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
# Settings (environment): RUNS (default 7), SEED (default 7),
# MICRO_MIN_TIME (seconds per micro benchmark, default 0.5), BENCH_KEEP=1
# (keep the work folder: the state documents, the stand-in's request log and
# the floors' curl configurations, for profiling). The raw values of every
# measured run are left in BUILD_DIR/bench-results/.
set -euo pipefail
export LC_ALL=C

BUILD=${1:-build}
RUNS=${RUNS:-7}
SEED=${SEED:-7}
MICRO_MIN_TIME=${MICRO_MIN_TIME:-0.5}
ENTRIES=100000
COMPONENTS=10000
BRISQ_ITEMS=1000
DIRECT=600

ADAPTER=$BUILD/quarmond-sca-results
STANDIN=$BUILD/quarmond-standin
for bin in "$ADAPTER" "$STANDIN"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing; build first (make build)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "bench: curl is missing (make deps)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (make deps)" >&2; exit 1; }

log() { echo "bench: $*" >&2; }

# --- data set, cached by its parameters --------------------------------------
DATA=$(realpath -m "$BUILD/bench-data/e$ENTRIES-c$COMPONENTS-b$BRISQ_ITEMS-d$DIRECT-s$SEED")
if [ ! -f "$DATA/.complete" ]; then
  log "generating the data set in $DATA"
  rm -rf "$DATA"
  "$STANDIN" --generate "$DATA" --entries $ENTRIES --components $COMPONENTS --seed "$SEED" \
    --brisq-items $BRISQ_ITEMS --direct $DIRECT
  touch "$DATA/.complete"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qsr-bench-XXXXXX")
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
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

# Prints "requests connections" as counted so far.
stats() {
  curl -sS --cacert "$CA" "$BASE/__standin/stats" |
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
# measure NAME CMD...: runs CMD with its output in $WORK/NAME.out and appends
# "wall cpu rss_kib requests connections status" to $WORK/NAME.results.
measure() {
  local name=$1
  shift
  local before after t0 t1 status cpu
  read -r -a before <<<"$(stats)"
  t0=$EPOCHREALTIME
  # A subshell of its own, so that `times` reports this command alone.
  ( set +e
    /usr/bin/time -f "%M" -o "$WORK/$name.rss" "$@" >"$WORK/$name.out" 2>&1
    echo $? >"$WORK/$name.status"
    times >"$WORK/$name.times" )
  t1=$EPOCHREALTIME
  read -r -a after <<<"$(stats)"
  status=$(cat "$WORK/$name.status")
  # The second line of `times`: the children's user and system time.
  cpu=$(tail -n1 "$WORK/$name.times" | awk '{
    s = 0
    for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%.3f", s }')
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $cpu $(tail -n1 "$WORK/$name.rss") \
$((after[0] - before[0])) $((after[1] - before[1])) $status" >>"$WORK/$name.results"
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
  read -r _ _ _ reqs conns status <"$WORK/$scen.adapter.results"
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
  read -r _ _ _ reqs _ status <"$WORK/$scen.floor.results"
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
for f in "$WORK"/*.results; do
  { echo "wall_s cpu_s maxrss_kib requests connections status"; cat "$f"; } \
    >"$RESULTS/$(basename "$f" .results).txt"
done

# --- table -------------------------------------------------------------------------
# median FILE COLUMN
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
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
  printf '  %-22s %12s %12s\n' "wall range (s)" "$(spread "$a" 1)" "$(spread "$f" 1)"
  printf '  %-22s %12s %12s\n' "CPU range (s)" "$(spread "$a" 2)" "$(spread "$f" 2)"
}

echo
echo "=== adapter against the transfer floor ($BASE, HTTPS, HTTP/1.1 keep-alive) ==="
echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
report sagewise "Sagewise fix PRs: $ENTRIES entries over $COMPONENTS component versions, $ISSUES issues written, $PAGES_COUNT pages of $(awk -v b="$PAGES_BYTES" 'BEGIN { printf "%.1f", b / 1048576 }') MiB"
report brisq "Brisq comment: $BRISQ_ITEMS results, $DIRECT direct with a violated policy, $RECORDS table records"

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
