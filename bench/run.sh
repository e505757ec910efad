#!/usr/bin/env bash
# Measures the server side by side with the servers people use for video (nginx, lighttpd, h2o)
# on the same generated content, and prints one table: workloads by servers, requests/s (and MB/s
# where the body dominates), and our ratios to the floor and to nginx in each row.
#
#   bash bench/run.sh
#
# Settings (environment):
#   SERVER_CORES  CPUs given to the server under test, counted from CPU 0 (default: half of them);
#                 wrk gets the rest. Peers run as many workers as the server gets cores.
#   SMALL_CORES   CPUs of the extra small-file row (default 2; skipped where it does not fit)
#   DURATION      seconds per measurement (default 5); WARMUP seconds before each (default 1)
#   REPEATS       measurements per cell, the median is shown (default 3)
#   SERVERS       which servers, in order (default "ours floor nginx lighttpd h2o"); "floor" is
#                 bench/floor_server.cpp, a yardstick and not a peer: only the system calls that
#                 every request of ours must make (read, log write, open, fstat, the answer sent
#                 the cheapest way for its size, close), with no HTTP work. Ours over the floor
#                 is the cost of our own code; the floor over a peer is what the peer saves with
#                 its caches.
#   ROWS          which rows, by name (default: all): small64 small512 small10k small2 seg100k seg1m
#                 range close idle
#   IDLE_CONNS    idle keep-alive connections of the memory row (default 10000)
#   RANGE_BYTES   the longest random range (default 65536): each request asks a random length
#                 of 1 byte to RANGE_BYTES at a random offset
#   BUILD_DIR     our release build (default /tmp/build-bench)
#   PROFILE_DIR   when set, one more run of ours per workload under `perf record -g`, saved there
#   KEEP=1        keep the temporary tree (content, configurations, logs, raw wrk output)
#   BENCH_NICE    niceness of every process started here (default 0); a negative value keeps
#                 background jobs of a shared machine from blurring the numbers. Where the kernel
#                 schedules by session groups (autogroup), nice only ranks processes within their
#                 group, so the value goes to the run's group as well (restored at the end) and
#                 to lighttpd's, which runs in a session of its own.
#
# Everything runs in private network, PID and mount namespaces: the servers' port 9000 is
# invisible to the host and to other namespaces, and every process started here ends with the
# namespace, even when the script itself is killed. Stop it with Ctrl-C, or with SIGKILL: the
# namespace's outer process (unshare) holds SIGTERM back until the run ends.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$repo/bench
: "${BUILD_DIR:=/tmp/build-bench}"

if [[ -z ${DASHBENCH_INSIDE:-} ]]; then
  # ---- outside the namespaces: packages (they need the network) and the release build ----
  need=()
  for p in nginx lighttpd h2o wrk cmake ninja-build g++ libbenchmark-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  if ((${#need[@]})); then
    echo "installing ${need[*]}" >&2
    apt-get update -qq
    # The packages must not start their system-wide services (nginx would take port 80): a
    # policy-rc.d that denies every start is put in place for this install only, where none is.
    own_policy=0
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && own_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >&2 || rc=$?
    ((own_policy)) && rm -f /usr/sbin/policy-rc.d
    ((${rc:-0} == 0)) || exit "$rc"
  fi
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target server idle_clients floor_server >&2
  exec nice -n "${BENCH_NICE:-0}" unshare --net --pid --fork --mount-proc --kill-child env DASHBENCH_INSIDE=1 BUILD_DIR="$BUILD_DIR" \
    bash "${BASH_SOURCE[0]}" "$@"
fi

# ---- inside the namespaces ----
ip link set lo up
# Per-namespace settings only: more ephemeral ports for the connection-per-request row, and a
# listen queue that 10,000 simultaneous connects do not overflow.
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.core.somaxconn=16384 || true
# Every connection is a descriptor on both ends. The hard limit may not be raised here (no
# CAP_SYS_RESOURCE in a container), so the soft one goes up to it; configurations follow it.
ulimit -Hn 200000 2>/dev/null || true
fd_limit=$(ulimit -Hn)
[[ $fd_limit == unlimited ]] && fd_limit=200000
ulimit -n "$fd_limit"

ncpu=$(nproc)
: "${SERVER_CORES:=$((ncpu / 2 > 0 ? ncpu / 2 : 1))}"
: "${SMALL_CORES:=2}" "${DURATION:=5}" "${WARMUP:=1}" "${REPEATS:=3}" "${IDLE_CONNS:=10000}" "${RANGE_BYTES:=65536}"
: "${SERVERS:=ours floor nginx lighttpd h2o}" "${PROFILE_DIR:=}" "${KEEP:=0}"
: "${ROWS:=small64 small512 small10k small2 seg100k seg1m range close idle}"
wanted() { [[ " $ROWS " == *" $1 "* ]]; }
if ((fd_limit < (IDLE_CONNS > 10000 ? IDLE_CONNS : 10000) + 100)); then
  echo "warning: descriptor limit $fd_limit is too low for $IDLE_CONNS idle or 10,000 wrk connections" >&2
fi
if ((SERVER_CORES >= ncpu)); then
  echo "SERVER_CORES=$SERVER_CORES leaves no CPU for wrk on $ncpu CPUs" >&2
  exit 2
fi
server_cpus=0-$((SERVER_CORES - 1))
client_cpus=$SERVER_CORES-$((ncpu - 1))
client_threads=$((ncpu - SERVER_CORES))
# The extra row needs fewer cores than the main rows, or it would repeat the first row.
small_fits=0
((SMALL_CORES < SERVER_CORES)) && small_fits=1

server_bin=$BUILD_DIR/server
idle_bin=$BUILD_DIR/bench/idle_clients
floor_bin=$BUILD_DIR/bench/floor_server
T=$(mktemp -d /tmp/dashbench.XXXXXX)
mkdir -p "$T/videos/dash" "$T/run" "$T/conf" "$T/logs" "$T/wrk" "$T/raw" "$T/nginx"

server_pid=""
idle_pid=""
group_nice_before=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $group_nice_before ]] && { echo "$group_nice_before" >/proc/self/autogroup; } 2>/dev/null
  exec 7>&- 2>/dev/null || true
  for pid in $idle_pid $server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $idle_pid $server_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ $KEEP == 1 ]]; then echo "kept $T" >&2; else rm -rf "$T"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Gives BENCH_NICE to the scheduling group of a process, where the kernel has such groups; without
# it, other sessions' jobs would take an equal share of the servers' CPUs whatever their niceness.
group_nice() {  # pid
  if [[ ${BENCH_NICE:-0} != 0 && -w /proc/$1/autogroup ]]; then
    { echo "$BENCH_NICE" >"/proc/$1/autogroup"; } 2>/dev/null || true
  fi
}
if [[ ${BENCH_NICE:-0} != 0 && -w /proc/self/autogroup ]]; then
  group_nice_before=$(awk '{ print $3 }' /proc/self/autogroup)
  group_nice $$
fi

# ---- content ----
# The manifest is text (2 KB); the media files are incompressible bytes.
manifest_body() {
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011"'
  echo '     type="static" mediaPresentationDuration="PT634.566S" minBufferTime="PT2.0S">'
  echo ' <Period id="0" start="PT0.0S">'
  for r in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18; do
    echo "  <AdaptationSet id=\"$r\" contentType=\"video\"><Representation id=\"v$r\" bandwidth=\"${r}00000\"/></AdaptationSet>"
  done
}
manifest_end=$' </Period>\n</MPD>\n'
manifest=$(manifest_body)
printf '%s%s' "${manifest:0:$((2048 - ${#manifest_end}))}" "$manifest_end" >"$T/videos/dash/manifest.mpd"
head -c 102400 /dev/urandom >"$T/videos/dash/segment-100k.m4s"
head -c 1048576 /dev/urandom >"$T/videos/dash/segment-1m.m4s"
big_size=$((20 * 1024 * 1024))
head -c $big_size /dev/urandom >"$T/videos/dash/recording-20m.mp4"
docroot=$T/videos/dash

cp "$bench/wrk/report.lua" "$T/wrk/plain.lua"
cat "$bench/wrk/report.lua" "$bench/wrk/range.lua" >"$T/wrk/range.lua"

# ---- peers' configurations ----
# Every peer: access log to a file with its default buffering, the cross-origin header that our
# server adds, the same media types, a listen queue as long as ours, and no cap on requests per
# keep-alive connection or on connections (ours has neither), and idle keep-alive connections
# kept for longer than the idle row holds them.
write_nginx_conf() {  # workers
  cat >"$T/conf/nginx.conf" <<EOF
daemon off;
user root root;
worker_processes $1;
pid $T/nginx/nginx.pid;
error_log $T/logs/nginx-error.log;
events { worker_connections $fd_limit; }
http {
  types { application/dash+xml mpd; video/iso.segment m4s; video/mp4 mp4; }
  default_type application/octet-stream;
  access_log $T/logs/nginx-access.log;
  sendfile on;
  # tcp_nopush stays off (nginx's own default, though Debian's sample turns it on): with it,
  # every range answer waits ~40 ms for the corked tail and nginx falls to ~2,000 ranges/s.
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $T/nginx/body;
  proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fastcgi;
  uwsgi_temp_path $T/nginx/uwsgi;
  scgi_temp_path $T/nginx/scgi;
  server {
    listen 9000 backlog=4096;
    root $docroot;
    add_header Access-Control-Allow-Origin * always;
  }
}
EOF
}

write_lighttpd_conf() {  # workers
  cat >"$T/conf/lighttpd.conf" <<EOF
server.modules = ( "mod_setenv", "mod_accesslog" )
server.document-root = "$docroot"
server.port = 9000
server.bind = "0.0.0.0"
server.errorlog = "$T/logs/lighttpd-error.log"
server.pid-file = "$T/lighttpd.pid"
server.max-worker = $1
server.max-fds = $fd_limit
server.max-connections = $((fd_limit / 2))
server.listen-backlog = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 120
server.max-read-idle = 120
accesslog.filename = "$T/logs/lighttpd-access.log"
setenv.add-response-header = ( "Access-Control-Allow-Origin" => "*" )
mimetype.assign = ( ".mpd" => "application/dash+xml", ".m4s" => "video/iso.segment", ".mp4" => "video/mp4" )
EOF
}

write_h2o_conf() {  # threads
  cat >"$T/conf/h2o.conf" <<EOF
user: root
num-threads: $1
max-connections: $fd_limit
http1-request-timeout: 120
pid-file: $T/h2o.pid
error-log: $T/logs/h2o-error.log
access-log: $T/logs/h2o-access.log
listen:
  port: 9000
  host: 0.0.0.0
file.mime.addtypes:
  application/dash+xml: .mpd
  video/iso.segment: .m4s
  video/mp4: .mp4
header.add: "Access-Control-Allow-Origin: *"
hosts:
  default:
    paths:
      /:
        file.dir: $docroot
EOF
}

# ---- servers ----
probe() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" 2>/dev/null || true; }

start_server() {  # name cores
  local name=$1 cores=$2 cpus=0-$(($2 - 1))
  case $name in
    ours)
      # Our server logs to standard error, one write per line: to a file, as the peers log.
      (cd "$T/run" && exec taskset -c "$cpus" "$server_bin" 2>>"$T/logs/ours-access.log") &
      ;;
    floor)
      (cd "$T/run" && exec taskset -c "$cpus" "$floor_bin" 2>>"$T/logs/floor-access.log") &
      ;;
    nginx)
      write_nginx_conf "$cores"
      taskset -c "$cpus" nginx -e "$T/logs/nginx-error.log" -p "$T/nginx" -c "$T/conf/nginx.conf" &
      ;;
    lighttpd)
      write_lighttpd_conf "$cores"
      # Its master stops the workers by signalling its whole process group, which would be
      # this script's too: a session of its own.
      setsid taskset -c "$cpus" lighttpd -D -f "$T/conf/lighttpd.conf" 2>>"$T/logs/lighttpd-error.log" &
      ;;
    h2o)
      write_h2o_conf "$cores"
      taskset -c "$cpus" h2o -c "$T/conf/h2o.conf" >>"$T/logs/h2o-error.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  for _ in $(seq 100); do
    if [[ $(probe http://127.0.0.1:9000/manifest.mpd) == 200 ]]; then
      [[ $name == lighttpd ]] && group_nice "$server_pid"
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start; its logs are in $T/logs (KEEP=1 keeps them)" >&2
  exit 1
}

stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  # The next server binds the same port.
  for _ in $(seq 50); do
    [[ $(probe http://127.0.0.1:9000/manifest.mpd) == 000 ]] && return 0
    sleep 0.1
  done
}

# Same answers from every server, or the comparison is void: whole file, one range, CORS header.
check_answers() {  # name
  local h
  h=$(curl -s -D - -o /dev/null http://127.0.0.1:9000/manifest.mpd)
  grep -qi '^HTTP/1.1 200' <<<"$h" && grep -qi '^content-length: 2048' <<<"$h" &&
    grep -qi '^access-control-allow-origin: \*' <<<"$h" || echo "warning: $1: unexpected answer for the manifest" >&2
  h=$(curl -s -D - -o /dev/null -H 'Range: bytes=1000-1099' http://127.0.0.1:9000/recording-20m.mp4)
  grep -qi '^HTTP/1.1 206' <<<"$h" && grep -qi '^content-length: 100' <<<"$h" ||
    echo "warning: $1: unexpected answer for a byte range" >&2
}

# Resident memory of the server and of every process it started (workers), in KB.
server_rss_kb() {
  local pids total=0 p kb
  pids=$(ps -o pid= --ppid "$server_pid" 2>/dev/null || true)
  for p in $server_pid $pids; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# ---- workloads ----
# name|connections|path|wrk script|extra wrk arguments|title|show MB/s
workloads=(
  "small64|64|/manifest.mpd|plain||2 KB manifest, keep-alive, 64 conns|0"
  "small512|512|/manifest.mpd|plain||2 KB manifest, keep-alive, 512 conns|0"
  "small10k|10000|/manifest.mpd|plain||2 KB manifest, keep-alive, 10k conns|0"
  "seg100k|64|/segment-100k.m4s|plain||100 KB segment, keep-alive, 64 conns|1"
  "seg1m|64|/segment-1m.m4s|plain||1 MB segment, keep-alive, 64 conns|1"
  "range|64|/recording-20m.mp4|range||random 1 B..$((RANGE_BYTES / 1024)) KB ranges of 20 MB, 64 conns|1"
  "close|64|/manifest.mpd|plain|close|2 KB manifest, new conn per request, 64|0"
)

# Runs wrk once and prints "requests/s MB/s errors".
run_wrk() {  # label connections path script extra
  local label=$1 conns=$2 path=$3 script=$4 extra=$5 seconds=${6:-$DURATION} threads=$client_threads out
  ((threads > conns)) && threads=$conns
  local args=(-t "$threads" -c "$conns" -d "${seconds}s" --timeout 10s -s "$T/wrk/$script.lua")
  [[ $extra == close ]] && args+=(-H "Connection: close")
  out=$T/raw/$label.txt
  taskset -c "$client_cpus" wrk "${args[@]}" "http://127.0.0.1:9000$path" -- "$big_size" "$RANGE_BYTES" >"$out" 2>&1 || true
  awk '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      s = v["duration_us"] / 1e6
      err = v["connect"] + v["read"] + v["write"] + v["status"] + v["timeout"]
      printf "%.0f %.1f %d\n", v["requests"] / s, v["bytes"] / s / 1048576, err
      found = 1 }
    END { if (!found) print "0 0 -1" }' "$out"
}

# One idle-connection measurement on a freshly started server: prints
# "KB/conn probe-status probe-ms still-open connected".
idle_row() {  # label
  local label=$1 before after line connected probe ms open
  run_wrk "$label-warm" 8 /manifest.mpd plain "" 1 >/dev/null
  sleep 1
  before=$(server_rss_kb)
  rm -f "$T/idle.ctl" && mkfifo "$T/idle.ctl"
  taskset -c "$client_cpus" "$idle_bin" 127.0.0.1 9000 "$IDLE_CONNS" /manifest.mpd <"$T/idle.ctl" >"$T/raw/$label.txt" 2>&1 &
  idle_pid=$!
  exec 7>"$T/idle.ctl"
  for _ in $(seq 600); do
    grep -q '^ready' "$T/raw/$label.txt" && break
    sleep 0.1
  done
  sleep 1
  after=$(server_rss_kb)
  probe=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 5 http://127.0.0.1:9000/manifest.mpd || echo "000 5")
  exec 7>&-
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=""
  line=$(grep '^ready' "$T/raw/$label.txt" || echo "ready connected=0 answered=0")
  connected=$(sed 's/.*answered=//' <<<"$line")
  open=$(sed -n 's/^open=//p' "$T/raw/$label.txt")
  ms=$(awk '{printf "%.1f", $2 * 1000}' <<<"$probe")
  awk -v b="$before" -v a="$after" -v n="$connected" -v p="${probe%% *}" -v ms="$ms" -v o="${open:-0}" \
    'BEGIN { printf "%.1f %s %s %d %d\n", (n > 0 ? (a - b) / n : 0), p, ms, o, n }'
}

median_line() {  # lines "a b c ..." on stdin -> the line with the median first field
  sort -n -k1,1 | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'
}

declare -A result
# Other work on the machine shows in the numbers: the load before and after goes with the table.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$repo" diff --quiet HEAD -- platform src 2>/dev/null || commit+="+local changes"
echo "servers on CPUs $server_cpus, wrk on CPUs $client_cpus ($client_threads threads); $REPEATS x ${DURATION}s each" >&2

# The small-file row on fewer cores goes with the other small-file rows.
rows=()
for w in "${workloads[@]}"; do
  wanted "${w%%|*}" && rows+=("$w")
  [[ $w == small10k\|* ]] && ((small_fits)) && wanted small2 &&
    rows+=("small2|64|/manifest.mpd|plain||2 KB manifest, 64 conns, servers on $SMALL_CORES cores|0")
done

# The servers of one round, rotated by the round's number so that none is always measured first.
round_order() {  # round
  local list i n
  read -r -a list <<<"$SERVERS"
  n=${#list[@]}
  for ((i = 0; i < n; i++)); do printf '%s ' "${list[$(((i + $1 - 1) % n))]}"; done
}

# A shared machine's load drifts over minutes, so the cells of one row are measured close in time:
# row by row, each round running every server once on a fresh process. A row's ratio is then
# taken per round, between measurements seconds apart.
checked=""
for w in "${rows[@]}"; do
  IFS='|' read -r name conns path script extra title _ <<<"$w"
  cores=$SERVER_CORES
  [[ $name == small2 ]] && cores=$SMALL_CORES
  for rep in $(seq "$REPEATS"); do
    for s in $(round_order "$rep"); do
      echo "$title: round $rep, $s" >&2
      start_server "$s" "$cores"
      [[ " $checked " == *" $s "* ]] || { check_answers "$s"; checked+=" $s"; }
      ((WARMUP > 0)) && run_wrk "$s-$name-warm" "$conns" "$path" "$script" "$extra" "$WARMUP" >/dev/null
      result[$s,$name]+="$(run_wrk "$s-$name-$rep" "$conns" "$path" "$script" "$extra")"$'\n'
      stop_server
    done
  done
done

# Memory per idle connection is read on a fresh process, which has served only a warm-up: one
# that has served many connections before would hand freed memory back out and hide the cost.
if wanted idle; then
  for rep in $(seq "$REPEATS"); do
    for s in $(round_order "$rep"); do
      [[ $s == floor ]] && continue  # it keeps nothing per connection: no yardstick for memory
      echo "idle connections: round $rep, $s" >&2
      start_server "$s" "$SERVER_CORES"
      result[$s,idle]+="$(idle_row "$s-idle-$rep")"$'\n'
      stop_server
    done
  done
fi

if [[ -n $PROFILE_DIR ]]; then
  mkdir -p "$PROFILE_DIR"
  start_server ours "$SERVER_CORES"
  for w in "${workloads[@]}"; do
    IFS='|' read -r name conns path script extra _ _ <<<"$w"
    echo "profiling ours: $name" >&2
    perf record -q -g -p "$server_pid" -o "$PROFILE_DIR/$name.perf.data" -- sleep "$DURATION" >/dev/null 2>&1 &
    perf_pid=$!
    run_wrk "ours-$name-profile" "$conns" "$path" "$script" "$extra" >/dev/null
    wait "$perf_pid" || true
  done
  stop_server
fi

# ---- the table ----
group() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }

# The median run of a cell: "requests/s MB/s errors" (or the idle row's fields).
median_of() { printf '%s' "${result[$1,$2]}" | grep -v '^$' | median_line; }

# The spread of a cell: (max - min) / median of its runs, in percent; a gauge of the noise.
spread_of() {
  printf '%s' "${result[$1,$2]}" | grep -v '^$' | sort -n -k1,1 |
    awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; if (m > 0) printf "%.0f", 100 * (v[NR] - v[1]) / m; else print 0 }'
}

# Our ratio to the one server `only` (or to the best peer when none is named), taken within each
# round (measurements seconds apart, under the same load) and then the median over the rounds.
# With lower=1 (memory) it is theirs over ours, so that above 1 always means ahead. The floor is
# no peer.
round_ratio() {  # row lower [only]
  local s
  for s in $SERVERS; do
    printf '%s' "${result[$s,$1]:-}" | grep -v '^$' | awk -v s="$s" '{ print s, NR, $1 }'
  done | awk -v lower="$2" -v only="${3:-}" '
    $1 == "ours" { o[$2] = $3; next }
    only != "" ? $1 != only : $1 == "floor" { next }
    { if (!($2 in b) || (lower ? $3 < b[$2] : $3 > b[$2])) b[$2] = $3 }
    END { for (r in o) if ((r in b) && o[r] > 0 && b[r] > 0) print (lower ? b[r] / o[r] : o[r] / b[r]) }' |
    sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", v[int((NR + 1) / 2)]; else printf "-" }'
}

printf '\nours at %s; servers on CPUs %s, wrk on CPUs %s; load average %s before, %s after\n' \
  "$commit" "$server_cpus" "$client_cpus" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-46s' "requests/s (servers on $SERVER_CORES cores)"
for s in $SERVERS; do printf ' %20s' "$s"; done
# Our ratios: to the floor (the cost of our own code) and to nginx (the most used peer), when
# they are measured.
ratio_to=()
for s in floor nginx; do [[ " $SERVERS " == *" $s "* ]] && ratio_to+=("$s"); done
for s in "${ratio_to[@]}"; do printf ' %10s' "ours/$s"; done
printf ' %6s\n' "spread"
for w in "${rows[@]}"; do
  IFS='|' read -r name _ _ _ _ title mb <<<"$w"
  printf '%-46s' "$title"
  spread=0
  for s in $SERVERS; do
    read -r rps mbs err <<<"$(median_of "$s" "$name")"
    text=$(group "$rps")
    ((mb)) && text+=" ($(group "${mbs%.*}") MB/s)"
    ((err != 0)) && text+="!"
    printf ' %20s' "$text"
    sp=$(spread_of "$s" "$name")
    ((sp > spread)) && spread=$sp
  done
  for r in "${ratio_to[@]}"; do printf ' %10s' "$(round_ratio "$name" 0 "$r")"; done
  printf ' %5s%%\n' "$spread"
done

if wanted idle; then
  printf '%-46s' "$IDLE_CONNS idle keep-alive: RSS KB/conn"
  spread=0
  for s in $SERVERS; do
    if [[ $s == floor ]]; then
      printf ' %20s' "-"
      continue
    fi
    read -r kb status ms open connected <<<"$(median_of "$s" idle)"
    text="$kb (${status} ${ms}ms)"
    ((open < connected || connected < IDLE_CONNS)) && text+="!"
    printf ' %20s' "$text"
    sp=$(spread_of "$s" idle)
    ((sp > spread)) && spread=$sp
  done
  for r in "${ratio_to[@]}"; do
    if [[ $r == floor ]]; then printf ' %10s' "-"; else printf ' %10s' "$(round_ratio idle 1 "$r")"; fi
  done
  printf ' %5s%%\n' "$spread"
fi

cat <<EOF

Cells: median of $REPEATS runs, each server on a fresh process; "!": the median run had socket
errors or non-2xx answers (raw wrk output is kept with KEEP=1). floor: only the system calls every
request of ours must make, no HTTP work (bench/floor_server.cpp); it is no peer. ours/floor and
ours/nginx: the median over the rounds of our result over theirs in that round (for memory, theirs
over ours); above 1 means ahead. spread: the widest (max - min) / median among the row's cells.
Idle row: resident KB added per idle connection (all processes of a server), then the status and
time of a request made while they were all open; "!": some were refused, or closed by the server
while idle.
EOF
