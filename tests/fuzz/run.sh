#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, then runs the
# ThreadSanitizer build (tsan.sh). A crash, a leak, a sanitizer report or a broken property in any
# target fails the run; the input that did it is kept in the build directory's artifacts/.
#   FUZZ_SECONDS  seconds per target (default 30; 0 builds the targets and only replays the seeds)
#   FUZZ_TARGETS  the targets to run, separated by spaces (default: all)
#   FUZZ_BUILD    build directory of the targets (default: build-fuzz); its corpus/ grows run by run
#   TSAN_BUILD    build directory of the ThreadSanitizer build (default: build-tsan)
#   RUN_TSAN=0    leaves the ThreadSanitizer build out
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
all_targets="request_head url clean_path byte_ranges http_date entity_tag chunked_decoder sniff media_types"
targets=${FUZZ_TARGETS:-$all_targets}

# libFuzzer is part of clang's runtime (libclang-rt-14-dev); the rest is what the main build needs.
packages=(clang-14 libclang-rt-14-dev g++ cmake ninja-build libgtest-dev iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

CXX=clang++-14 cmake -S tests/fuzz -B "$build" -G Ninja >/dev/null
cmake --build "$build"

failed=()
for name in $targets; do
  seeds=$root/tests/fuzz/corpus/$name
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/$name.log
  mkdir -p "$corpus" "$artifacts"
  options=(-timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$artifacts/")
  [ -f "tests/fuzz/$name.dict" ] && options+=("-dict=$root/tests/fuzz/$name.dict")
  if [ "$seconds" -gt 0 ]; then
    run=("$build/${name}_fuzz" "${options[@]}" "-max_total_time=$seconds" "$corpus" "$seeds")
  else
    run=("$build/${name}_fuzz" "${options[@]}" -runs=0 "$seeds")
  fi
  start=$SECONDS
  rc=0
  "${run[@]}" >"$log" 2>&1 || rc=$?
  took=$((SECONDS - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  entries=$(find "$corpus" "$seeds" -type f | wc -l)
  # Every sanitizer stops the target at its first report, but a report is a failure even so.
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property broken' "$log"; then
    echo "fuzz $name: FAILED after $took s (exit $rc); input kept in $artifacts"
    grep -E 'property broken|ERROR:|runtime error:|SUMMARY:|^Base64:' "$log" | head -n 20 || true
    failed+=("$name")
  else
    echo "fuzz $name: ran $took s, ${runs:-0} inputs, $entries corpus and seed files"
  fi
done

checks=$(wc -w <<<"$targets")
if [ "${RUN_TSAN:-1}" != 0 ]; then
  checks=$((checks + 1))
  # tsan.sh configures the main project without a preset; its cache keeps warnings as errors.
  { cmake -S . -B "${TSAN_BUILD:-build-tsan}" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DWARNINGS_AS_ERRORS=ON >/dev/null &&
    bash tests/fuzz/tsan.sh; } || failed+=(tsan)
fi

[ ${#failed[@]} -gt 0 ] && echo "failed: ${failed[*]}"
echo "fuzz: $((checks - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
