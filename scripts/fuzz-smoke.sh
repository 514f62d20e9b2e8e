#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one briefly over its
# committed seed corpus. Exits non-zero when a fuzzer finds a crash, a hang or a broken check;
# the input that did it is left in build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz-smoke.sh                   # every target, FUZZ_SECONDS (default 20) each
#   FUZZ_SECONDS=600 scripts/fuzz-smoke.sh settings realtime_message   # longer, by hand
#
# Debian 12's clang 14 cannot compile libstdc++ 12's <expected>; clang 16 can once it announces
# the concepts level that it implements (conditionally trivial special members), which the
# library checks through __cpp_concepts before it offers std::expected.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$here/build/fuzz}"
seconds="${FUZZ_SECONDS:-20}"

cxx="${FUZZ_CXX:-clang++-16}"
cc="${FUZZ_CC:-clang-16}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz-smoke: $cxx not found (scripts/setup.sh installs clang-16)" >&2
  exit 1
fi

all_targets=(settings command_arguments contract_list interval_reply upload_reply realtime_message)
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=("${all_targets[@]}"); fi

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined" \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link" \
  -DTALLYFERN_SANITIZE=ON -DTALLYFERN_FUZZ=ON \
  -DTALLYFERN_TESTS=OFF -DTALLYFERN_BENCHMARKS=OFF -DTALLYFERN_SHELL=OFF >/dev/null
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

run_one() {
  local name="$1" scratch="$build/scratch/$1" artifacts="$build/artifacts/$1"
  rm -rf "$scratch"
  mkdir -p "$scratch" "$artifacts"
  # New inputs go to the scratch directory (first), so the committed corpus stays as it is.
  "$build/fuzz/fuzz_$name" "$scratch" "$here/fuzz/corpus/$name" \
    -dict="$here/fuzz/json.dict" -max_total_time="$seconds" -timeout=10 -max_len=8192 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$build/logs/$name.log" 2>&1
}

# Inputs far longer than the runs below try: values nested 100000 deep, which once exhausted the
# stack where a reader copied them. Each target reads its own once.
nested() { head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; }
deep_input() {
  local fields='"api_base":"a","interval_secs":1,"screenshot_max_width":1,"capture_screenshots":true'
  case "$1" in
    settings) printf '{"x":%s,%s}' "$(nested)" "$fields" ;;
    command_arguments) printf 'set_settings\0{"settings":{"x":%s,%s}}' "$(nested)" "$fields" ;;
    contract_list) printf '{"data":[{"id":"a","x":%s}]}\0\0{"data":[%s]}' "$(nested)" "$(nested)" ;;
    interval_reply) printf '200\0{"results":[{"client_interval_id":"a","log":%s}]}' "$(nested)" ;;
    upload_reply) printf '200\0{"id":"a","x":%s}' "$(nested)" ;;
    realtime_message) printf '{"type":"event","x":%s}' "$(nested)" ;;
  esac
}
mkdir -p "$build/logs" "$build/deep"
for name in "${targets[@]}"; do
  deep_input "$name" >"$build/deep/$name"
  if ! "$build/fuzz/fuzz_$name" "$build/deep/$name" >"$build/logs/$name-deep.log" 2>&1; then
    echo "fuzz $name: FAILED on deeply nested input, log $build/logs/$name-deep.log:" >&2
    tail -n 20 "$build/logs/$name-deep.log" >&2
    exit 1
  fi
done
# All at once: each run is bounded in time, whatever the number of cores.
declare -A pids
for name in "${targets[@]}"; do
  run_one "$name" &
  pids[$name]=$!
done

failed=()
for name in "${targets[@]}"; do
  if wait "${pids[$name]}"; then
    execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'cov: [0-9]*' "$build/logs/$name.log" | tail -1 || true)"
    echo "fuzz $name: ok (${execs:-?} runs, ${cov:-cov: ?})"
  else
    failed+=("$name")
    echo "fuzz $name: FAILED, log $build/logs/$name.log:" >&2
    tail -n 40 "$build/logs/$name.log" >&2
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz-smoke: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-smoke: ${#targets[@]} target(s) ran ${seconds}s each without a finding"
