#!/usr/bin/env bash
# Runs one client command against a freshly started server and takes the server down afterwards,
# whatever the command did. The command gets SECONDS to finish.
# Usage: with_server.sh SERVER SITE SECONDS COMMAND [ARGS...]
#   SITE is a tree made by make_media.mjs; the server runs in SITE/work so that it serves
#   SITE/videos/dash.
set -u
if [ $# -lt 4 ]; then
  echo "usage: with_server.sh SERVER SITE SECONDS COMMAND [ARGS...]" >&2
  exit 2
fi
server=$1 site=$2 limit=$3
shift 3

port_open() { (exec 3<>/dev/tcp/127.0.0.1/9000) 2>/dev/null; }

# A listener left over from elsewhere would answer in place of the server under test.
if port_open; then
  echo "FAIL: something already listens on 127.0.0.1:9000" >&2
  exit 1
fi

log=$(mktemp)
# The kernel ends the server should this script be killed before its trap can run.
(cd "$site/work" && exec setpriv --pdeathsig KILL "$server") 2>"$log" &
pid=$!
cleanup() {
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

for _ in $(seq 200); do
  port_open && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the server exited at start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! port_open; then
  echo "FAIL: the server did not listen on 127.0.0.1:9000 within 10 s" >&2
  exit 1
fi

# timeout passes a TERM on to the client, so the client ends with this script as well.
setpriv --pdeathsig TERM timeout --kill-after=10 "$limit" "$@"
rc=$?
[ "$rc" -eq 124 ] && echo "FAIL: the client did not finish within $limit s" >&2

if ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the server died while serving the client" >&2
  rc=1
fi
if [ "$rc" -ne 0 ]; then
  echo "--- last lines the server wrote:" >&2
  tail -n 40 "$log" >&2
fi
exit "$rc"
