#!/usr/bin/env bash
# make demo: runs the adapter once after a Brisq scan and once after a
# Sagewise scan against the bundled stand-in server and sample data, then
# shows what came out.
#
#   scripts/demo.sh BUILD_DIR
#
# Everything happens in a temporary folder that is removed on exit (kept,
# and named at the end, with DEMO_KEEP=1, so the state documents can be
# looked at afterwards), and the server is stopped on exit, so the demo
# leaves nothing running and changes nothing outside that folder. Exits 0
# only when both adapter runs did.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case $build in
  /*) ;;
  *) build=$PWD/$build ;;
esac
adapter=$build/quarmond-sca-results
standin=$build/quarmond-standin
viewer=$build/quarmond-demo-view
for program in "$adapter" "$standin" "$viewer"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarmond-demo.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
keep=${DEMO_KEEP:-}
finish() {
  stop_server
  if [ "$keep" = 1 ]; then
    echo
    echo "demo: the work folder is kept (DEMO_KEEP=1): $tmp"
    echo "      the state documents: $tmp/brisq/state.json and $tmp/sagewise/state.json"
  else
    rm -rf "$tmp"
  fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

heading() {
  printf '\n=== %s ===\n' "$1"
}

heading "Starting the stand-in SCA server"
"$standin" --data "$root/examples/data" --port 0 --tls --ca-out "$tmp/ca.pem" \
  --ready-file "$tmp/ready" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
# The server writes the ready file once it answers; wait up to a minute.
for _ in $(seq 600); do
  [ -s "$tmp/ready" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the stand-in server did not start:" >&2
    cat "$tmp/server.err" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$tmp/ready" ]; then
  echo "demo: the stand-in server did not get ready in time" >&2
  exit 1
fi
base=$(head -n 1 "$tmp/ready")
echo "serving examples/data at $base (its certificate: SSL_CERT_FILE=$tmp/ca.pem)"

# The sample state documents and scan reports name the server as {{BASE}}.
for example in brisq sagewise; do
  cp -R "$root/examples/$example" "$tmp/$example"
  find "$tmp/$example" -name '*.json' -exec sed -i "s|{{BASE}}|$base|g" {} +
done

# Runs the adapter in one copied folder (its results path is relative) and
# gives the adapter's status. Proxies from the environment would not reach
# the loopback server, so they are left out.
run_adapter() {
  local status=0
  heading "$2"
  echo "\$ quarmond-sca-results state.json   (in $1/)"
  (cd "$tmp/$1" && env -u https_proxy -u HTTPS_PROXY -u http_proxy -u all_proxy -u ALL_PROXY \
    SSL_CERT_FILE="$tmp/ca.pem" "$adapter" state.json) || status=$?
  echo "--- exit status $status"
  return "$status"
}

brisq_status=0
sagewise_status=0
run_adapter brisq "Adapter run after a Brisq scan (pull-request comment)" || brisq_status=$?
run_adapter sagewise "Adapter run after a Sagewise scan (fix-PR issues)" || sagewise_status=$?

heading "What the commenter step receives (brisq/state.json)"
"$viewer" "$tmp/brisq/state.json"
heading "What the fix-PR step receives (sagewise/state.json)"
"$viewer" "$tmp/sagewise/state.json"

stop_server
echo
echo "stand-in server stopped: $(tail -n 1 "$tmp/server.err")"

if [ "$brisq_status" -ne 0 ] || [ "$sagewise_status" -ne 0 ]; then
  echo "demo: an adapter run failed (Brisq: $brisq_status, Sagewise: $sagewise_status)" >&2
  exit 1
fi
