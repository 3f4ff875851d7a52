# shellcheck shell=bash
# Beside the Go peer: the fix-PR run on loopback, the adapter and a Go client
# of the same work, interleaved. Sourced by bench/run.sh after its other
# scenarios (it uses its measure, median, ratio, verdict, save_results and
# work folder, and the first table's stand-in for the 100,000 entries).
#
# The peer (go-client, in PEER_SRC, by default the team's shared
# peers/go-client beside the repository or beside the worktree folder) is
# net/http and encoding/json with goroutines behind a semaphore of N requests
# in flight; it writes the issues it found as JSON to standard output. It is
# built into BUILD/go-peer when Go is installed (Debian's golang-go), and the
# rows show the adapter alone when it is not.
#
# For each size in PEER_SIZES (entries; over a tenth as many component
# versions) the stand-in serves the data set over HTTPS on loopback, and the
# adapter (sequential, then QUARMOND_SCA_PARALLEL_REQUESTS=16 and 64) and the
# peer (-parallel 1, 16 and 64) run PEER_RUNS times each, in alternating
# order. Rows: wall time, CPU time (user + system), peak RSS, each with the
# ratio adapter/Go, and the requests and connections the stand-in counted.
# The issues of the last run of each pair are compared (jq, keys sorted, one
# line per issue). The 1,000,000 set is skipped when less than
# PEER_1M_MIN_GIB GiB is available: its stand-in holds about 6.6 GB, the peer
# about 3.7 GB at its peak.
#
# Settings (environment): PEER=0 (skip), PEER_SIZES (default "10000 100000
# 1000000"), PEER_RUNS (default 3), PEER_SRC, PEER_1M_MIN_GIB (default 12).

PEER_SIZES=${PEER_SIZES:-10000 100000 1000000}
PEER_RUNS=${PEER_RUNS:-3}
PEER_1M_MIN_GIB=${PEER_1M_MIN_GIB:-12}
PEER_IN_FLIGHT=(1 16 64)

# The peer's source: PEER_SRC, or shared/peers/go-client next to the
# repository (a clone) or next to the folder that holds it (a worktree).
peer_source() {
  local root d
  if [ -n "${PEER_SRC:-}" ]; then echo "$PEER_SRC"; return; fi
  root=$(realpath -m "$(dirname "$0")/..")
  for d in "$root/../shared/peers/go-client" "$root/../../shared/peers/go-client"; do
    [ -f "$d/main.go" ] && { realpath -m "$d"; return; }
  done
  echo "$root/../shared/peers/go-client"
}

# peer_build: builds the peer into BUILD/go-peer (the source folder stays
# untouched; Go's caches go there too, and nothing is downloaded). Sets
# GO_PEER (empty when not built) and GO_PEER_NOTE.
peer_build() {
  local src out
  GO_PEER=""
  src=$(peer_source)
  if ! command -v go >/dev/null; then
    GO_PEER_NOTE="not built (golang-go not installed)"
    return 0
  fi
  if [ ! -f "$src/main.go" ]; then
    GO_PEER_NOTE="not built (no source in $src; set PEER_SRC)"
    return 0
  fi
  out=$(realpath -m "$BUILD/go-peer")
  mkdir -p "$out"
  if (cd "$src" && env GOCACHE="$out/cache" GOPATH="$out/gopath" GOPROXY=off GOTOOLCHAIN=local \
    GO111MODULE=on go build -buildvcs=false -o "$out/go-client" .) >"$out/build.log" 2>&1; then
    GO_PEER=$out/go-client
    GO_PEER_NOTE="built from $src with $(go env GOVERSION) into $GO_PEER"
  else
    GO_PEER_NOTE="not built (go build failed, see $out/build.log)"
  fi
}

mem_available_kib() { awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo; }

# peer_adapter SIZE N: one adapter run, sequential for N = 1.
peer_adapter() {
  local d=$P/$1 par=()
  [ "$2" = 1 ] || par=(QUARMOND_SCA_PARALLEL_REQUESTS="$2")
  cp "$d/template.json" "$d/adapter-$2.state.json"
  measure "peer-$1.adapter-$2" "${NO_PROXIES[@]}" SSL_CERT_FILE="$PEER_CA" "${par[@]}" "$ADAPTER" \
    "$d/adapter-$2.state.json"
}

# peer_go SIZE N: one run of the peer; its issues land in $WORK/peer-SIZE.go-N.out.
peer_go() {
  measure "peer-$1.go-$2" "${NO_PROXIES[@]}" SSL_CERT_FILE="$PEER_CA" "$GO_PEER" -parallel "$2" \
    "$PEER_BASE" "$PEER_TOKEN" "$PEER_PROJECT" "$PEER_VERSION"
}

# peer_equal SIZE N: compares the issues of the last adapter and peer runs.
peer_equal() {
  local a=$P/$1/adapter-$2.state.json g=$WORK/peer-$1.go-$2.out na ng nd
  jq -S -c '(.data.quarmondsca.issues // [])[]' "$a" >"$P/$1/adapter-$2.issues"
  jq -S -c '(.issues // [])[]' "$g" >"$P/$1/go-$2.issues" 2>/dev/null || {
    echo "$2 in flight: the peer's output is not JSON"
    return
  }
  na=$(wc -l <"$P/$1/adapter-$2.issues")
  ng=$(wc -l <"$P/$1/go-$2.issues")
  if cmp -s "$P/$1/adapter-$2.issues" "$P/$1/go-$2.issues"; then
    echo "$2 in flight: equal ($na issues)"
  else
    nd=$(diff "$P/$1/adapter-$2.issues" "$P/$1/go-$2.issues" | grep -c '^[<>]' || true)
    echo "$2 in flight: DIFFERENT (adapter $na issues, Go $ng; $nd lines of the diff, in $P/$1 with BENCH_KEEP=1)"
    diff "$P/$1/adapter-$2.issues" "$P/$1/go-$2.issues" | head -n 4 | cut -c1-200 | sed 's/^/      /'
  fi
}

# peer_size SIZE: the runs on one data set (skipped, with the reason in
# PEER_SKIPPED, when the machine is short of memory for it).
peer_size() {
  local size=$1 comps=$(($1 / 10)) data d n i own="" status
  if [ "$size" -ge 1000000 ] && [ "$(mem_available_kib)" -lt $((PEER_1M_MIN_GIB * 1048576)) ]; then
    PEER_SKIPPED+="$size entries (memory: $(($(mem_available_kib) / 1048576)) GiB available, $PEER_1M_MIN_GIB needed); "
    log "beside the Go peer: $size entries skipped, short of memory"
    return 0
  fi
  data=$(data_set "$size" "$comps")
  d=$P/$size
  mkdir -p "$d"
  # shellcheck disable=SC2153  # DATA: the first table's data set, from run.sh
  if [ "$data" = "$DATA" ]; then
    PEER_BASE=$BASE PEER_CA=$CA
  else
    # A large set takes the stand-in a while to load (13 s for 1,000,000).
    READY_TRIES=2400 start_direct "$data" "$d" || exit 1
    own=${PIDS[-1]}
    PEER_BASE=$DIRECT_BASE PEER_CA=$DIRECT_CA
  fi
  sed -e "s#{{BASE}}#$PEER_BASE#g" "$data/sagewise/state.json" >"$d/template.json"
  PEER_TOKEN=$(sed -nE 's/.*"token": "([^"]*)".*/\1/p' "$data/sagewise/state.json" | head -n1)
  PEER_PROJECT=$(cat "$data"/sagewise/marrick/runs/*/status/status.json | sed -nE 's/.*"projectName": "([^"]*)".*/\1/p' | head -n1)
  PEER_VERSION=$(cat "$data"/sagewise/marrick/runs/*/status/status.json | sed -nE 's/.*"projectVersion": "([^"]*)".*/\1/p' | head -n1)
  export STATS_BASE=$PEER_BASE STATS_CA=$PEER_CA
  # A warm-up of each, with 64 in flight, not counted.
  peer_adapter "$size" 64
  [ -z "$GO_PEER" ] || peer_go "$size" 64
  for f in "$WORK/peer-$size".*.results; do
    read -r _ _ _ _ _ status _ <"$f"
    [ "$status" = 0 ] || { log "a warm-up run failed:"; tail -n 20 "${f%.results}.out" >&2; exit 1; }
    rm "$f"
  done
  PEER_LOAD[$size]="$(cut -d' ' -f1-3 /proc/loadavg)"
  for i in $(seq "$PEER_RUNS"); do
    for n in "${PEER_IN_FLIGHT[@]}"; do
      if [ -z "$GO_PEER" ]; then peer_adapter "$size" "$n"
      elif [ $((i % 2)) = 1 ]; then peer_adapter "$size" "$n"; peer_go "$size" "$n"
      else peer_go "$size" "$n"; peer_adapter "$size" "$n"; fi
    done
    log "beside the Go peer, $size entries: run $i of $PEER_RUNS done"
  done
  PEER_LOAD[$size]+=", after: $(cut -d' ' -f1-3 /proc/loadavg)"
  unset STATS_BASE STATS_CA
  save_results "peer-$size."
  [ -z "$own" ] || stop_pids "$own"
  PEER_EQUAL[$size]=""
  if [ -n "$GO_PEER" ] && ! command -v jq >/dev/null; then
    PEER_EQUAL[$size]="not compared (jq not installed; make deps installs it)"$'\n'
  elif [ -n "$GO_PEER" ]; then
    for n in "${PEER_IN_FLIGHT[@]}"; do PEER_EQUAL[$size]+="$(peer_equal "$size" "$n")"$'\n'; done
  fi
  # The documents and the peer's output of a large set take a gigabyte and more.
  if [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$d" "$WORK/peer-$size".*.out; fi
  PEER_DONE+=("$size")
}

# peer_cell FILE COLUMN [SCALE]: the median of a column (divided by SCALE), or
# "-" without the runs.
peer_cell() {
  if [ -s "$1" ]; then awk -v v="$(median "$1" "$2")" -v s="${3:-1}" 'BEGIN { printf "%.3f", v / s }'; else echo -; fi
}
peer_ratio() { if [ "$1" = - ] || [ "$2" = - ]; then echo -; else ratio "$1" "$2"; fi; }
peer_half() { if [ "$1" = - ]; then echo -; else awk -v v="$1" 'BEGIN { printf "%.4f", v / 2 }'; fi; }
# peer_check VALUE LIMIT: met when VALUE <= LIMIT, "no Go peer" without either.
peer_check() {
  if [ "$1" = - ] || [ "$2" = - ]; then echo "no Go peer"; else verdict "$(awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) }')"; fi
}

peer_report() {  # size
  local size=$1 f=$WORK/peer-$1 n a g wa wg ca cg ra rg ws rs
  echo
  echo "Sagewise fix PRs on loopback: $size entries over $((size / 10)) component versions — medians of $PEER_RUNS runs"
  echo "  load average before: ${PEER_LOAD[$size]}"
  printf '  %-9s %24s   %24s   %24s   %15s %9s\n' "" "wall (s)" "CPU user+sys (s)" "peak RSS (MiB)" "requests" "conns"
  printf '  %-9s %8s %8s %6s   %8s %8s %6s   %8s %8s %6s   %15s %9s\n' "in flight" adapter Go a/Go adapter Go a/Go \
    adapter Go a/Go "adapter/Go" "adapter/Go"
  for n in "${PEER_IN_FLIGHT[@]}"; do
    a=$f.adapter-$n.results g=$f.go-$n.results
    wa=$(peer_cell "$a" 1) wg=$(peer_cell "$g" 1) ca=$(peer_cell "$a" 2) cg=$(peer_cell "$g" 2)
    ra=$(peer_cell "$a" 3 1024) rg=$(peer_cell "$g" 3 1024)
    printf '  %-9s %8s %8s %6s   %8s %8s %6s   %8.1f %8s %6s   %15s %9s\n' "$n" "$wa" "$wg" "$(peer_ratio "$wa" "$wg")" \
      "$ca" "$cg" "$(peer_ratio "$ca" "$cg")" "$ra" "$([ "$rg" = - ] && echo - || printf '%.1f' "$rg")" \
      "$(peer_ratio "$ra" "$rg")" "$(peer_cell "$a" 4 | sed 's/\.000$//')/$(peer_cell "$g" 4 | sed 's/\.000$//')" \
      "$(peer_cell "$a" 5 | sed 's/\.000$//')/$(peer_cell "$g" 5 | sed 's/\.000$//')"
  done
  local ranges=""
  for n in "${PEER_IN_FLIGHT[@]}"; do
    ranges+="  $n: $(spread "$f.adapter-$n.results" 1)"
    [ -s "$f.go-$n.results" ] && ranges+=" / $(spread "$f.go-$n.results" 1)"
  done
  echo "  wall range (s), adapter / Go:$ranges"
  if [ "$size" -ge 100000 ]; then
    for n in 16 64; do
      wa=$(peer_cell "$f.adapter-$n.results" 1) wg=$(peer_cell "$f.go-$n.results" 1)
      ca=$(peer_cell "$f.adapter-$n.results" 2) cg=$(peer_cell "$f.go-$n.results" 2)
      echo "  $n in flight: wall $(peer_ratio "$wa" "$wg")x Go's (<= 1.00x: $(peer_check "$wa" "$wg")), CPU" \
        "$(peer_ratio "$ca" "$cg")x Go's (<= 0.50x: $(peer_check "$ca" "$(peer_half "$cg")"))"
    done
  fi
  wa=$(peer_cell "$f.adapter-64.results" 1) ws=$(peer_cell "$f.adapter-1.results" 1)
  ra=$(peer_cell "$f.adapter-64.results" 3 1024) rs=$(peer_cell "$f.adapter-1.results" 3 1024)
  if [ "$size" = 10000 ]; then
    echo "  64 in flight: wall ${wa} s, $(ratio "$wa" "$ws")x the sequential run's $ws s (<= 1.00x: $(peer_check "$wa" "$ws"))"
  fi
  if [ "$size" = 100000 ]; then
    echo "  64 in flight: peak RSS $(printf '%.1f' "$ra") MiB (< 100 MiB: $(verdict "$(awk -v r="$ra" 'BEGIN { print (r < 100) }')"))"
  fi
  if [ "$size" -ge 1000000 ]; then
    echo "  64 in flight: peak RSS $(ratio "$ra" "$rs")x the sequential run's (<= 1.10x:" \
      "$(peer_check "$ra" "$(awk -v r="$rs" 'BEGIN { printf "%.3f", 1.1 * r }')"))"
  fi
  if [ -n "$GO_PEER" ]; then
    echo "  issues, adapter's document against the peer's output:"
    printf '%s' "${PEER_EQUAL[$size]}" | sed 's/^/    /'
  fi
}

if [ "${PEER:-1}" = 0 ]; then
  log "runs beside the Go peer skipped (PEER=0)"
else
  P=$WORK/peer
  mkdir -p "$P"
  peer_build
  log "Go peer: $GO_PEER_NOTE"
  declare -A PEER_LOAD PEER_EQUAL
  PEER_DONE=()
  PEER_SKIPPED=""
  for size in $PEER_SIZES; do peer_size "$size"; done
  echo
  echo "=== beside the Go peer: loopback, HTTPS, 1 (sequential), 16 and 64 in flight ==="
  echo "Go peer: $GO_PEER_NOTE"
  echo "$(nproc) CPUs; the adapter with QUARMOND_SCA_PARALLEL_REQUESTS=N, the peer with -parallel N; interleaved"
  for size in "${PEER_DONE[@]}"; do peer_report "$size"; done
  [ -z "$PEER_SKIPPED" ] || echo "  skipped: ${PEER_SKIPPED%; }"
fi
