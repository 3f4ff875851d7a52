# shellcheck shell=bash
# Shared by the package and image tests: the stand-in server on the host's
# loopback, the two ways of working prepared from examples/, and the host
# build's run on the same data to compare with. Sourced after chroot.sh.

qsr_standin=$qsr_build/quarmond-standin
qsr_host_program=$qsr_build/quarmond-sca-results

# qsr_start_standin DIR: starts the stand-in with TLS on a free loopback
# port, its CA written to DIR/ca.pem; sets qsr_base to its address and stops
# it when the script exits.
qsr_start_standin() {
  local dir=$1
  [ -x "$qsr_standin" ] && [ -x "$qsr_host_program" ] ||
    qsr_die "$qsr_standin or $qsr_host_program is missing; build first (make build)"
  "$qsr_standin" --data "$qsr_root/examples/data" --port 0 --tls --ca-out "$dir/ca.pem" \
    --ready-file "$dir/ready" >"$dir/standin.out" 2>"$dir/standin.err" &
  local pid=$!
  qsr_on_exit "kill $pid 2>/dev/null; wait $pid 2>/dev/null"
  local _
  for _ in $(seq 300); do
    [ -s "$dir/ready" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/standin.err" >&2; qsr_die "the stand-in did not start"; }
    sleep 0.1
  done
  [ -s "$dir/ready" ] || qsr_die "the stand-in did not get ready in 30 s"
  qsr_base=$(head -n 1 "$dir/ready")
}

# qsr_prepare_ways DEST: DEST/brisq and DEST/sagewise, the sample state
# documents and run folders with the stand-in's address put in.
qsr_prepare_ways() {
  local dest=$1 way
  for way in brisq sagewise; do
    rm -rf "${dest:?}/$way"
    mkdir -p "$dest"
    cp -R "$qsr_root/examples/$way" "$dest/$way"
    find "$dest/$way" -name '*.json' -exec sed -i "s|{{BASE}}|$qsr_base|g" {} +
  done
}

# qsr_host_runs DIR CA: both ways of working run by the host build in
# DIR/brisq and DIR/sagewise, the reference the packaged program must match.
qsr_host_runs() {
  local dir=$1 ca=$2 way
  qsr_prepare_ways "$dir"
  for way in brisq sagewise; do
    (cd "$dir/$way" && env -u https_proxy -u HTTPS_PROXY -u http_proxy -u all_proxy -u ALL_PROXY \
      SSL_CERT_FILE="$ca" "$qsr_host_program" state.json) >"$dir/$way.log" 2>&1 ||
      { cat "$dir/$way.log" >&2; qsr_die "the host build's $way run failed"; }
  done
}

# qsr_same_documents WHAT REF DIR: the state documents saved under DIR are
# byte for byte those of the host runs under REF.
qsr_same_documents() {
  local what=$1 ref=$2 dir=$3 way
  for way in brisq sagewise; do
    if ! cmp -s "$ref/$way/state.json" "$dir/$way/state.json"; then
      diff -u "$ref/$way/state.json" "$dir/$way/state.json" | head -n 40 >&2 || true
      qsr_die "$what: the $way document differs from the host build's"
    fi
  done
}
