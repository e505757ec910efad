#!/usr/bin/env bash
# Every test, the same run on a fresh Debian machine as on CI (.ci/run runs this script): installs
# the packages the tests need, builds an -O3 tree that fails on any warning, runs every test in the
# release build and again under AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz
# targets and the ThreadSanitizer build (tests/fuzz/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The fuzz run's packages (clang-14 and its libFuzzer runtime, iproute2) are installed here too.
packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev media-types
  chromium nodejs curl ffmpeg clang-14 libclang-rt-14-dev iproute2)
# A Node.js package from outside Debian carries its own npm and conflicts with Debian's npm package.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# g++ finds some warnings only at -O3, which no preset uses: build every target there, run nothing.
cmake -S . -B build-o3 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-o3

cmake --workflow --preset release
cmake --workflow --preset sanitize
bash tests/fuzz/run.sh
