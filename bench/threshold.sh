#!/usr/bin/env bash
# Picks the floor's copy threshold (kCopyMax in floor_server.cpp): for each body size, the floor
# that reads the body with pread and sends it with its header in one send, against the floor that
# sends the header with MSG_MORE and then the body by sendfile. Keep-alive, whole files.
#
#   bash bench/threshold.sh
#
# Settings (environment):
#   SIZES         body sizes in KB (default "1 2 4 8 16 32 48 64 96 128")
#   ROUNDS        rounds per size, each runs both ways once, alternating (default 3)
#   DURATION      seconds per measurement (default 4); WARMUP seconds before each (default 1)
#   CONNS         wrk connections (default 64)
#   SERVER_CORES  CPUs of the floor, counted from CPU 0 (default: half); wrk gets the rest
#   BUILD_DIR     where the floor is built (default /tmp/build-bench, as bench/run.sh)
#   BENCH_NICE    niceness of every process started here and of their scheduling group
#                 (default 0), as in bench/run.sh
#
# Prints one line per size: the median requests/s and CPU time per request (microseconds, the
# floor's user + system time over the measured run) of each way; "sf/send", the median over the
# rounds of sendfile's CPU time per request over one send's (the two measured seconds apart, under
# the same load; above 1, one send is cheaper); the spread ((max - min) / median) of the noisier
# way's CPU times; and every round's raw figures. It runs in private network, PID and mount
# namespaces, as bench/run.sh does, so the host's port 9000 stays free.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${BUILD_DIR:=/tmp/build-bench}"

if [[ -z ${DASHBENCH_INSIDE:-} ]]; then
  command -v wrk >/dev/null || { echo "wrk is missing (bash bench/run.sh installs it)" >&2; exit 2; }
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target floor_server >&2
  exec nice -n "${BENCH_NICE:-0}" unshare --net --pid --fork --mount-proc --kill-child env DASHBENCH_INSIDE=1 BUILD_DIR="$BUILD_DIR" \
    bash "${BASH_SOURCE[0]}" "$@"
fi

ip link set lo up
ncpu=$(nproc)
: "${SERVER_CORES:=$((ncpu / 2 > 0 ? ncpu / 2 : 1))}"
: "${SIZES:=1 2 4 8 16 32 48 64 96 128}" "${ROUNDS:=3}" "${DURATION:=4}" "${WARMUP:=1}" "${CONNS:=64}"
server_cpus=0-$((SERVER_CORES - 1))
client_cpus=$SERVER_CORES-$((ncpu - 1))
threads=$((ncpu - SERVER_CORES))
floor_bin=$BUILD_DIR/bench/floor_server

T=$(mktemp -d /tmp/floorsweep.XXXXXX)
mkdir -p "$T/videos/dash" "$T/run" "$T/raw"
cp "$repo/bench/wrk/report.lua" "$T/plain.lua"
server_pid=""
group_nice_before=""
cleanup() {
  local rc=$?
  [[ -n $group_nice_before ]] && { echo "$group_nice_before" >/proc/self/autogroup; } 2>/dev/null
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$T"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Where the kernel schedules by session groups, nice counts only within the group: the run's
# group gets BENCH_NICE too, until the end.
if [[ ${BENCH_NICE:-0} != 0 && -w /proc/self/autogroup ]]; then
  group_nice_before=$(awk '{ print $3 }' /proc/self/autogroup)
  { echo "$BENCH_NICE" >/proc/self/autogroup; } 2>/dev/null || group_nice_before=""
fi

for kb in $SIZES; do head -c $((kb * 1024)) /dev/urandom >"$T/videos/dash/body-${kb}k.bin"; done

probe() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1" 2>/dev/null || true; }

# CPU time (user + system, in clock ticks) that a process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One measurement of the floor with the given FLOOR_COPY_MAX: prints its requests/s and the CPU
# time it spent per request in microseconds ("!" after them: socket errors or bad answers).
measure() {  # kb copy-max label
  local url=http://127.0.0.1:9000/body-$1k.bin out=$T/raw/$3.txt before after
  (cd "$T/run" && FLOOR_COPY_MAX=$2 exec taskset -c "$server_cpus" "$floor_bin" 2>"$T/floor.log") &
  server_pid=$!
  for _ in $(seq 100); do
    [[ $(probe "$url") == 200 ]] && break
    sleep 0.1
  done
  ((WARMUP > 0)) && taskset -c "$client_cpus" wrk -t "$threads" -c "$CONNS" -d "${WARMUP}s" "$url" >/dev/null 2>&1
  before=$(cpu_ticks "$server_pid")
  taskset -c "$client_cpus" wrk -t "$threads" -c "$CONNS" -d "${DURATION}s" -s "$T/plain.lua" "$url" >"$out" 2>&1 || true
  after=$(cpu_ticks "$server_pid")
  kill -TERM "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=""
  rm -f "$T/floor.log"
  for _ in $(seq 50); do
    [[ $(probe "$url") == 000 ]] && break
    sleep 0.1
  done
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      err = v["connect"] + v["read"] + v["write"] + v["status"] + v["timeout"]
      printf "%.0f %.2f%s\n", v["requests"] / (v["duration_us"] / 1e6),
        (v["requests"] > 0 ? ticks / hz * 1e6 / v["requests"] : 0), (err ? "!" : ""); found = 1 }
    END { if (!found) print "0 0" }' "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -g | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; printf "%.0f", (m > 0 ? 100 * (v[NR] - v[1]) / m : 0) }'; }
field() {  # n measurement...: the n-th field of each measurement
  local n=$1
  shift
  printf '%s\n' "$@" | awk -v n="$n" '{ sub(/!$/, ""); split($0, f, " "); print f[n] }'
}

# The throughput of a loaded machine swings with the CPU share the floor gets; its CPU time per
# request much less, and is the steadier gauge of the two.
printf 'floor on CPUs %s, wrk on CPUs %s (%d threads), %d conns, %d x %ds per way; load average %s\n' \
  "$server_cpus" "$client_cpus" "$threads" "$CONNS" "$ROUNDS" "$DURATION" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%7s %12s %12s %9s %9s %8s %7s   %s\n' body "send r/s" "sf r/s" "send us" "sf us" "sf/send" spread \
  "rounds: r/s and us per request, send | sendfile"
for kb in $SIZES; do
  copy=() file=() ratios=() rounds=""
  for r in $(seq "$ROUNDS"); do
    c=$(measure "$kb" $((kb * 1024)) "$kb-send-$r")
    f=$(measure "$kb" 0 "$kb-sendfile-$r")
    copy+=("$c") file+=("$f")
    ratios+=("$(awk -v c="${c%!}" -v f="${f%!}" 'BEGIN { split(c, a, " "); split(f, b, " ");
      printf "%.3f", (a[2] > 0 ? b[2] / a[2] : 0) }')")
    rounds+="  ${c// //} | ${f// //}"
  done
  cs=$(field 2 "${copy[@]}" | spread)
  fs=$(field 2 "${file[@]}" | spread)
  printf '%5sKB %12s %12s %9s %9s %8s %6s%%  %s\n' "$kb" "$(field 1 "${copy[@]}" | median)" \
    "$(field 1 "${file[@]}" | median)" "$(field 2 "${copy[@]}" | median)" \
    "$(field 2 "${file[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$((cs > fs ? cs : fs))" "$rounds"
done
printf 'load average %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
