#!/usr/bin/env bash
# Counts the user-space instructions the server spends per request (its own code and the library
# code it calls, system calls excluded), the figure the speed work is steered by. The server runs
# under callgrind on one CPU, so one event loop serves, in a private network namespace; wrk keeps
# 4 connections busy with keep-alive GETs of a 2 KB file. The counters are zeroed after the first
# request, so start-up is not counted, and the total is divided by the requests the log shows.
#
#   bash bench/instructions.sh
#
# Settings (environment):
#   HEADERS      "wrk" (default): wrk's own request, a request line and a Host line; "browser":
#                the eleven header lines a browser's video player sends with a segment request
#   DURATION     seconds of load (default 10); CPU: the CPU the server is held to (default 0)
#   BUILD_DIR    the release build (default /tmp/build-instructions: the Release build type, as
#                ./serve.sh builds the server, with debug information for callgrind_annotate)
#   KEEP=1       keep the temporary tree (callgrind's output file for callgrind_annotate)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${BUILD_DIR:=/tmp/build-instructions}" "${HEADERS:=wrk}" "${DURATION:=10}" "${CPU:=0}"

if [[ -z ${INSTRUCTIONS_INSIDE:-} ]]; then
  need=()
  for p in valgrind wrk curl cmake ninja-build g++; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
  if ((${#need[@]})); then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >&2
  fi
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target server >&2
  exec unshare --net --pid --fork --mount-proc --kill-child env INSTRUCTIONS_INSIDE=1 bash "${BASH_SOURCE[0]}" "$@"
fi

ip link set lo up
T=$(mktemp -d)
[[ -n ${KEEP:-} ]] && echo "tree: $T" >&2 || trap 'rm -rf "$T"' EXIT
mkdir -p "$T/work" "$T/videos/dash"
head -c 2048 /dev/zero | tr '\0' 'x' >"$T/videos/dash/manifest.mpd"
url=http://127.0.0.1:9000/manifest.mpd

browser=(
  -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'
  -H 'Accept: */*' -H 'Accept-Language: en-US,en;q=0.9' -H 'Accept-Encoding: gzip, deflate, br'
  -H 'Origin: http://localhost:8080' -H 'Referer: http://localhost:8080/' -H 'Sec-Fetch-Dest: empty'
  -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Site: same-site' -H 'Connection: keep-alive'
)
headers=()
[[ $HEADERS == browser ]] && headers=("${browser[@]}")

cd "$T/work"
taskset -c "$CPU" valgrind --tool=callgrind --callgrind-out-file="$T/callgrind.out" "$BUILD_DIR/server" 2>"$T/err.log" &
server=$!
for _ in $(seq 200); do curl -s -o /dev/null "$url" && break; sleep 0.1; done
callgrind_control -z "$server" >/dev/null 2>&1
before=$(grep -c 'GET /manifest.mpd' "$T/err.log")
wrk -t2 -c4 -d"${DURATION}s" "${headers[@]}" "$url" >"$T/wrk.txt"
kill -INT "$server"
wait "$server" || true
requests=$(($(grep -c 'GET /manifest.mpd' "$T/err.log") - before))
total=$(callgrind_annotate "$T/callgrind.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }')
echo "headers=$HEADERS requests=$requests instructions=$total per_request=$((total / requests))"
