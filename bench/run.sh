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
# delaying relay, with nginx as HTTP/2 front for one of their rows.
#
# Settings (environment): RUNS (default 7), SEED (default 7),
# MICRO_MIN_TIME (seconds per micro benchmark, default 0.5), BENCH_KEEP=1
# (keep the work folder: the state documents, the stand-in's request log and
# the floors' curl configurations, for profiling), LATENCY=0 (skip the
# latency scenarios), LATENCY_RUNS (default 3; the sequential latency rows
# LATENCY_SEQ_RUNS, default 1), ROUND_TRIP_MS (default 20).
# The raw values of every measured run are left in BUILD_DIR/bench-results/.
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
LATENCY=${LATENCY:-1}
LATENCY_RUNS=${LATENCY_RUNS:-3}
LATENCY_SEQ_RUNS=${LATENCY_SEQ_RUNS:-1}
ROUND_TRIP_MS=${ROUND_TRIP_MS:-20}
LAT_ENTRIES=10000
LAT_COMPONENTS=1000

ADAPTER=$BUILD/quarmond-sca-results
STANDIN=$BUILD/quarmond-standin
RELAY=$BUILD/quarmond-relay
NGINX=/usr/sbin/nginx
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
PIDS=()  # the latency scenarios' servers, nginx and relay
BEHIND_PID=""
NGINX_PID=""
cleanup() {
  for pid in "$SERVER_PID" "${PIDS[@]}" "$BEHIND_PID" "$NGINX_PID"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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
  LDATA=$(realpath -m "$BUILD/bench-data/e$LAT_ENTRIES-c$LAT_COMPONENTS-b$BRISQ_ITEMS-d$DIRECT-s$SEED")
  if [ ! -f "$LDATA/.complete" ]; then
    log "generating the latency data set in $LDATA"
    rm -rf "$LDATA"
    "$STANDIN" --generate "$LDATA" --entries $LAT_ENTRIES --components $LAT_COMPONENTS --seed "$SEED" \
      --brisq-items $BRISQ_ITEMS --direct $DIRECT
    touch "$LDATA/.complete"
  fi
  L=$WORK/latency
  mkdir -p "$L"

  # wait_ready FILE PID: waits for a process's ready (or pid) file.
  wait_ready() {
    for _ in $(seq 200); do
      [ -s "$1" ] && return 0
      kill -0 "$2" 2>/dev/null || return 1
      sleep 0.05
    done
    return 1
  }

  # The stand-in on HTTPS, reached directly (through the relay).
  "$STANDIN" --data "$LDATA/data" --tls --ca-out "$L/direct-ca.pem" --ready-file "$L/direct.ready" \
    --log-requests "$L/requests.log" >"$L/direct.out" 2>"$L/direct.err" &
  PIDS+=($!)
  wait_ready "$L/direct.ready" $! || { cat "$L/direct.err" >&2; exit 1; }
  DBASE=$(head -n1 "$L/direct.ready")
  DCA=$L/direct-ca.pem

  # nginx on a free port in front of a plain-HTTP stand-in that names it in
  # its links. A port found free may be taken before nginx binds it: then
  # both start again on another.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" -keyout "$L/front-key.pem" \
    -out "$L/front-ca.pem" 2>/dev/null
  FCA=$L/front-ca.pem
  FBASE=""
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    rm -f "$L/behind.ready" "$L/nginx.pid"
    "$STANDIN" --data "$LDATA/data" --public-url "https://127.0.0.1:$port" --ready-file "$L/behind.ready" \
      >"$L/behind.out" 2>"$L/behind.err" &
    BEHIND_PID=$!
    wait_ready "$L/behind.ready" $BEHIND_PID || { cat "$L/behind.err" >&2; exit 1; }
    bport=$(sed -E 's#.*:([0-9]+)$#\1#' "$L/behind.ready")
    mkdir -p "$L/nginx"
    cat >"$L/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $L/nginx.pid;
error_log $L/nginx/error.log warn;
events { worker_connections 512; }
http {
  client_body_temp_path $L/nginx/client_body;
  proxy_temp_path $L/nginx/proxy;
  fastcgi_temp_path $L/nginx/fastcgi;
  uwsgi_temp_path $L/nginx/uwsgi;
  scgi_temp_path $L/nginx/scgi;
  log_format front '\$connection \$server_protocol \$request_method \$status';
  access_log $L/nginx/access.log front;
  keepalive_requests 1000000;
  upstream standin {
    server 127.0.0.1:$bport;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $FCA;
    ssl_certificate_key $L/front-key.pem;
    location / {
      proxy_pass http://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
    }
  }
}
CONF
    : >"$L/nginx/access.log"
    "$NGINX" -p "$L/nginx" -e "$L/nginx/error.log" -c "$L/nginx/nginx.conf" >"$L/nginx.out" 2>&1 &
    NGINX_PID=$!
    if wait_ready "$L/nginx.pid" $NGINX_PID; then
      FBASE="https://127.0.0.1:$port"
      FSTATS="http://127.0.0.1:$bport"
      break
    fi
    for pid in "$NGINX_PID" "$BEHIND_PID"; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    BEHIND_PID=""
    NGINX_PID=""
  done
  [ -n "$FBASE" ] || { log "nginx did not start:"; cat "$L/nginx.out" "$L/nginx/error.log" >&2; exit 1; }

  "$RELAY" --round-trip-ms "$ROUND_TRIP_MS" --ready-file "$L/relay.ready" --max-connections 256 \
    >"$L/relay.out" 2>"$L/relay.err" &
  PIDS+=($!)
  wait_ready "$L/relay.ready" $! || { cat "$L/relay.err" >&2; exit 1; }
  PROXY=$(head -n1 "$L/relay.ready")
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

  # No proxy settings but the ones a run is given.
  NO_PROXIES=(env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY)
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
  # Appends the number of distinct nginx connections in the access log lines
  # from line $1 on to $2 (a moment's wait: nginx logs after the answer went).
  front_connections() {
    sleep 0.2
    tail -n +"$1" "$L/nginx/access.log" | awk '{ c[$1] = 1; p[$2] = 1 } END {
      n = 0; for (k in c) n++; s = ""; for (k in p) s = s k " "; print n, s }' >>"$2"
  }

  # Warm-up on loopback records each scenario's request sequence for its floor.
  for scen in sagewise brisq; do
    start=$(wc -l <"$L/requests.log")
    STATS_BASE=$DBASE STATS_CA=$DCA lat_adapter "lat-$scen.warmup" "$scen" direct
    read -r _ _ _ reqs _ status <"$WORK/lat-$scen.warmup.results"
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
  for f in "$WORK"/lat-*.results; do
    if awk '$6 != 0 { bad = 1 } END { exit !bad }' "$f"; then
      log "a run in $(basename "$f" .results) failed:"
      tail -n 20 "$WORK/$(basename "$f" .results).out" >&2
      exit 1
    fi
    { echo "wall_s cpu_s maxrss_kib requests connections status"; cat "$f"; } \
      >"$RESULTS/$(basename "$f" .results).txt"
  done

  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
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
  }
  echo
  echo "=== a round trip away: $ROUND_TRIP_MS ms through the relay, HTTPS ==="
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; 16 = QUARMOND_SCA_PARALLEL_REQUESTS=16"
  lat_report sagewise "Sagewise fix PRs: $LAT_ENTRIES entries over $LAT_COMPONENTS component versions" 8
  lat_report brisq "Brisq comment: $BRISQ_ITEMS results, $DIRECT direct with a violated policy" 6
fi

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
