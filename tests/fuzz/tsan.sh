#!/usr/bin/env bash
# ThreadSanitizer build of the server, the unit tests (the logger's threaded test among them), the
# end-to-end tests and the concurrent clients test, all run in a private network namespace so that
# port 9000 is this run's own. Any race report, from a test or from a server it started, fails.
#   TSAN_BUILD  build directory (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${TSAN_BUILD:-build-tsan}
case $build in /*) ;; *) build=$root/$build ;; esac

# Address randomisation off: the sanitizer's fixed memory layout does not fit every kernel's. The
# build runs the test binaries too (to list their tests), so it goes without randomisation as well.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
"${norandom[@]}" cmake --build "$build" --target server unit_tests e2e_tests
g++ -std=c++20 -O1 -g $flags -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Werror -I"$root" \
  -DSERVER_BINARY="\"$build/server\"" tests/fuzz/concurrent_clients_test.cpp tests/e2e/server_process.cpp \
  -lgtest -lgtest_main -pthread -o "$build/concurrent_clients_test"

reports=$build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files, one per process: the servers' standard error is what the tests read.
export TSAN_OPTIONS="log_path=$reports/report halt_on_error=0 second_deadlock_stack=1"

isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "${norandom[@]}" "$@"
  else
    echo "tsan: no private network namespace here; running on the host's loopback" >&2
    "${norandom[@]}" "$@"
  fi
}

status=0
for test in tests/unit_tests tests/e2e_tests concurrent_clients_test; do
  start=$SECONDS
  if isolated "$build/$test" >"$build/$test.log" 2>&1; then
    echo "tsan: $test passed in $((SECONDS - start)) s"
  else
    echo "tsan: $test FAILED"
    tail -n 60 "$build/$test.log"
    status=1
  fi
done

if compgen -G "$reports/report.*" >/dev/null; then
  echo "tsan: ThreadSanitizer reports:"
  cat "$reports"/report.*
  status=1
fi
[ "$status" -eq 0 ] && echo "tsan: no race reported"
exit "$status"
