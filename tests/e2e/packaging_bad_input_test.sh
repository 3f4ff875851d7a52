#!/usr/bin/env bash
# The packaging scripts refuse bad input before they write anything: an
# unsupported release name, or a missing mmdebstrap, umoci or skopeo, ends
# with a message naming what is supported or what to install, a non-zero
# status, and no build folder.
#   tests/e2e/packaging_bad_input_test.sh SOURCE_DIR
set -uo pipefail
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qsr-packaging-bad-input.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# A PATH holding the basic tools and, of the packaging tools, only those named.
# The packaging tools are stand-ins that do nothing: the scripts must refuse
# before they run any, and the machine running this test need not have them.
tool_path() {
  local dir=$tmp/bin-$RANDOM
  mkdir -p "$dir"
  local t
  for t in dirname id nproc git sed cat mkdir date sha256sum; do
    ln -sf "$(command -v "$t")" "$dir/$t"
  done
  for t in "$@"; do
    printf '#!/bin/sh\nexit 0\n' >"$dir/$t"
    chmod +x "$dir/$t"
  done
  echo "$dir"
}

# expect NAME STATUS MESSAGE PATH SCRIPT ARGS...
expect() {
  local name=$1 want_status=$2 want_message=$3 path=$4
  shift 4
  local build=$tmp/build-$RANDOM out status
  out=$(env PATH="$path" BUILD="$build" "$BASH" "$src/scripts/$1" "${@:2}" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL $name: status $status, want $want_status: $out"
    failures=$((failures + 1))
  elif [[ $out != *"$want_message"* ]]; then
    echo "FAIL $name: message '$out' lacks '$want_message'"
    failures=$((failures + 1))
  elif [ -e "$build" ]; then
    echo "FAIL $name: wrote into $build: $(find "$build" | head -n 5)"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

all=$(tool_path mmdebstrap umoci skopeo)
supported="supported are bookworm (Debian 12) and trixie (Debian 13)"
expect "build-packages, unknown release" 2 "unsupported release 'sid'; $supported" \
  "$all" build-packages bookworm sid
expect "test-packages, unknown release" 2 "unsupported release 'buster'; $supported" \
  "$all" test-packages buster
expect "build-packages, no mmdebstrap" 1 \
  "mmdebstrap is missing; install it with 'apt-get install mmdebstrap'" \
  "$(tool_path)" build-packages trixie
expect "build-image, no umoci" 1 "umoci is missing; install it with 'apt-get install umoci'" \
  "$(tool_path mmdebstrap skopeo)" build-image
expect "build-image, no skopeo" 1 "skopeo is missing; install it with 'apt-get install skopeo'" \
  "$(tool_path mmdebstrap umoci)" build-image
[ "$failures" -eq 0 ]
