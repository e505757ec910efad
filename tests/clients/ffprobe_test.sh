#!/usr/bin/env bash
# ffprobe opens both manifests over HTTP from 127.0.0.1:9000: it must find a video and an audio
# stream in each, and read the same packets, hash for hash, as from the files on disk.
# Usage: ffprobe_test.sh VIDEO_DIR   (the directory the server serves)
set -euo pipefail
dir=$1
base=http://127.0.0.1:9000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

probe() { timeout 30 ffprobe -v error -rw_timeout 10000000 "$@"; }

failures=0
for manifest in manifest.mpd single/manifest.mpd; do
  streams=$(probe -show_entries stream=codec_type -of csv=p=0 "$base/$manifest" | grep . | sort -u | paste -sd ' ')
  if [ "$streams" != "audio video" ]; then
    echo "FAIL: $manifest over HTTP: streams '$streams', expected audio and video" >&2
    failures=$((failures + 1))
  fi
  packets=(-show_entries packet=stream_index,pts,size,flags,data_hash -show_data_hash sha256 -of csv=p=0)
  probe "${packets[@]}" "$base/$manifest" >"$tmp/http" || true
  probe "${packets[@]}" "$dir/$manifest" >"$tmp/file"
  if [ ! -s "$tmp/file" ] || ! cmp -s "$tmp/http" "$tmp/file"; then
    echo "FAIL: $manifest: packets read over HTTP differ from those read from the files" >&2
    diff "$tmp/file" "$tmp/http" | head -n 10 >&2 || true
    failures=$((failures + 1))
  fi
  echo "ffprobe: $manifest: streams: $streams; $(wc -l <"$tmp/file") packets compared"
done
[ "$failures" -eq 0 ] || exit 1
