#!/bin/sh
# Builds the server alone (optimised, no tests) in build-server/ and runs it there, so that its
# "../videos/dash" is the sample stream. Needs a C++20 compiler, CMake and Ninja; nothing else.
set -e
cd "$(dirname "$0")"
[ -f build-server/build.ninja ] || cmake --preset server
cmake --build --preset server
cd build-server
exec ./server
