#!/usr/bin/env bash
# A server that refuses every request once: the fix-PR run of 1,014 requests
# (10,000 entries over 1,000 component versions) against the stand-in
# behind a front that answers the first send of each request 429 (no
# Retry-After) and passes every later one (bench/refused_once.py), with
# QUARMOND_SCA_RETRIES=3, one request at a time and with 16 in flight. Its
# refusals do not follow the rate: the pace must not sink under them, and
# the run with 16 in flight must end within 2 times the sequential run's
# time. Plain HTTP on loopback.
#
#   bash bench/refused_once.sh [BUILD_DIR]
#
# Settings (environment): ADAPTER (the program to run, default
# BUILD_DIR/quarmond-sca-results), REFUSED_STATUS (default 429), SEED (default 7),
# BENCH_KEEP=1 (keep the work folder).
set -euo pipefail
export LC_ALL=C

BUILD=${1:-build}
SEED=${SEED:-7}
STATUS=${REFUSED_STATUS:-429}
log() { echo "refused once: $*" >&2; }
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
ADAPTER=${ADAPTER:-$BUILD/quarmond-sca-results}
STANDIN=$BUILD/quarmond-standin
BRISQ_ITEMS=1000
DIRECT=600
DATA=$(data_set 10000 1000)

W=$(mktemp -d "${TMPDIR:-/tmp}/qsr-refused-XXXXXX")
cleanup() {
  stop_pids "${PIDS[@]}"
  if [ -n "${BENCH_KEEP:-}" ]; then log "work folder kept in $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT

for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
"$STANDIN" --data "$DATA/data" --public-url "http://127.0.0.1:$port" --ready-file "$W/behind.ready" \
  >"$W/behind.out" 2>"$W/behind.err" &
PIDS+=($!)
wait_ready "$W/behind.ready" "$!" || { cat "$W/behind.err" >&2; exit 1; }
upstream=$(sed -E 's#^[a-z]+://##' "$W/behind.ready")
python3 "$(dirname "$0")/refused_once.py" --upstream "$upstream" --port "$port" --status "$STATUS" \
  --ready-file "$W/front.ready" 2>"$W/front.err" &
PIDS+=($!)
wait_ready "$W/front.ready" "$!" || { cat "$W/front.err" >&2; exit 1; }
BASE=$(head -n1 "$W/front.ready")
sed -e "s#{{BASE}}#$BASE#g" "$DATA/sagewise/state.json" >"$W/template.json"

run() {  # ROW PARALLEL
  cp "$W/template.json" "$W/$1.state.json"
  local s t
  s=$EPOCHREALTIME
  set +e
  "${NO_PROXIES[@]}" QUARMOND_SCA_PARALLEL_REQUESTS="$2" QUARMOND_SCA_RETRIES=3 \
    "$ADAPTER" "$W/$1.state.json" >"$W/$1.out" 2>&1
  echo $? >"$W/$1.status"
  set -e
  t=$EPOCHREALTIME
  awk -v a="$s" -v b="$t" 'BEGIN { printf "%.3f\n", b - a }' >"$W/$1.wall"
}
run seq 1
run par 16
echo
echo "=== a front that refuses every request once ($STATUS, no Retry-After), retries 3 ==="
printf '  %-14s %7s %8s %8s\n' "" "status" "wall(s)" "retries"
for row in seq par; do
  printf '  %-14s %7s %8s %8s\n' "$([ $row = seq ] && echo sequential || echo "16 in flight")" \
    "$(cat "$W/$row.status")" "$(cat "$W/$row.wall")" "$(grep -c 'Retrying request in' "$W/$row.out" || true)"
done
equal=$(cmp -s "$W/seq.state.json" "$W/par.state.json" && echo yes || echo NO)
ratio=$(awk -v a="$(cat "$W/par.wall")" -v b="$(cat "$W/seq.wall")" 'BEGIN { printf "%.2f", a / b }')
echo "  documents equal: $equal; 16 in flight / sequential: ${ratio}x (target <= 2x: $(awk -v r="$ratio" 'BEGIN { print (r <= 2 ? "met" : "MISSED") }'))"
for row in seq par; do
  [ "$(cat "$W/$row.status")" = 0 ] || { log "$row failed:"; tail -n 3 "$W/$row.out" >&2; }
done
