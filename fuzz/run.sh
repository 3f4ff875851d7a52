#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ with clang and runs each one
# for a bounded time over its seed corpus.
#
#   bash fuzz/run.sh [seconds-per-target] [target...]
#
# The default is 60 s per target; CI passes a short time (bash fuzz/run.sh 10).
# New inputs that reach new code are kept in build-fuzz/corpus/<target>/
# (the seeds under fuzz/corpus/ are only read). A crash, a leak, undefined
# behaviour or a failed check stops that target; its input is written to
# build-fuzz/artifacts/<target>/ (emptied when the target starts) and the
# script ends non-zero after running the remaining targets. Reproduce one
# with: build-fuzz/<target>_fuzz build-fuzz/artifacts/<target>/crash-...
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${1:-60}"
shift || true

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/*_fuzz; do
    targets+=("$(basename "$bin" _fuzz)")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for t in "${targets[@]}"; do
  bin="$build/${t}_fuzz"
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  dict=()
  case "$t" in
    state_document | ombrin_options | scan_report | run_summary | server_answer | client_response)
      dict=(-dict="$root/fuzz/json.dict") ;;
    url) dict=(-dict="$root/fuzz/url.dict") ;;
  esac
  echo "== $t: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "${dirs[@]}" \
      >"$build/$t.log" 2>&1; then
    echo "   FAILED: see $build/$t.log and $artifacts/"
    tail -n 40 "$build/$t.log"
    failed+=("$t")
  else
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/$t.log" \
      | sed 's/^/   /' || true
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
echo "all fuzz targets ran without a finding"
