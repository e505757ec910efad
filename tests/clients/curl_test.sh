#!/usr/bin/env bash
# curl against the server on 127.0.0.1:9000: each answer must hold exactly the bytes of the file
# on disk, and the fields a cross-origin player depends on.
# Usage: curl_test.sh VIDEO_DIR   (the directory the server serves)
set -euo pipefail
dir=$1
base=http://127.0.0.1:9000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
field() { grep -i "^$2:" "$1" | head -n 1 | cut -d: -f2- | tr -d '\r' | sed 's/^ *//' || true; }
expect_field() { # headers name value what
  local got
  got=$(field "$1" "$2")
  [ "$got" = "$3" ] || fail "$4: $2 is '$got', expected '$3'"
}
# get URL OUT HEADERS [curl options...]: prints the status code
get() {
  local url=$1 out=$2 hdr=$3
  shift 3
  rm -f "$out" # curl leaves an old file alone when an answer has no body
  curl -sS --max-time 10 -o "$out" -D "$hdr" -w '%{http_code}' "$@" "$url"
}
size() { stat -c %s "$1"; }

# Whole files: the manifest and a media segment of the SegmentTemplate sample.
for name in manifest.mpd chunk-0-00002.m4s; do
  status=$(get "$base/$name" "$tmp/body" "$tmp/hdr")
  [ "$status" = 200 ] || fail "GET $name: status $status"
  cmp -s "$tmp/body" "$dir/$name" || fail "GET $name: body differs from the file"
  expect_field "$tmp/hdr" Content-Length "$(size "$dir/$name")" "GET $name"
  expect_field "$tmp/hdr" Access-Control-Allow-Origin '*' "GET $name"
done

# One byte range out of the single-file stream, as a player asks for a fragment.
file=$dir/single/video.mp4
status=$(get "$base/single/video.mp4" "$tmp/body" "$tmp/hdr" -H 'Range: bytes=1000-20999')
[ "$status" = 206 ] || fail "ranged GET: status $status"
dd if="$file" of="$tmp/expected" iflag=skip_bytes,count_bytes skip=1000 count=20000 status=none
cmp -s "$tmp/body" "$tmp/expected" || fail "ranged GET: body differs from bytes 1000-20999 of the file"
expect_field "$tmp/hdr" Content-Range "bytes 1000-20999/$(size "$file")" "ranged GET"
expect_field "$tmp/hdr" Content-Length 20000 "ranged GET"
expect_field "$tmp/hdr" Access-Control-Allow-Origin '*' "ranged GET"

# HEAD, then a GET on the same connection: a body sent after the HEAD would be read as the start
# of the GET's answer and spoil it.
name=chunk-1-00003.m4s
connects=$(curl -sS --max-time 10 --head -o /dev/null -D "$tmp/hdr" "$base/$name" \
  --next -sS --max-time 10 -o "$tmp/body" -w '%{num_connects}' "$base/$name") || fail "HEAD then GET $name: curl failed"
head -n 1 "$tmp/hdr" | grep -q ' 200' || fail "HEAD $name: $(head -n 1 "$tmp/hdr")"
expect_field "$tmp/hdr" Content-Length "$(size "$dir/$name")" "HEAD $name"
expect_field "$tmp/hdr" Accept-Ranges bytes "HEAD $name"
expect_field "$tmp/hdr" Access-Control-Allow-Origin '*' "HEAD $name"
[ "$connects" = 0 ] || fail "GET after HEAD opened a new connection, so the HEAD's body went unchecked"
cmp -s "$tmp/body" "$dir/$name" || fail "GET after HEAD $name: body differs from the file"

# The Last-Modified the server gave comes back as If-Modified-Since: nothing to send.
modified=$(field "$tmp/hdr" Last-Modified)
[ -n "$modified" ] || fail "HEAD $name: no Last-Modified"
status=$(get "$base/$name" "$tmp/body" "$tmp/hdr" -H "If-Modified-Since: $modified")
[ "$status" = 304 ] || fail "If-Modified-Since '$modified': status $status"
[ ! -s "$tmp/body" ] || fail "If-Modified-Since: 304 came with a body"
expect_field "$tmp/hdr" Access-Control-Allow-Origin '*' "304 answer"

if [ "$failures" -ne 0 ]; then
  echo "curl: $failures check(s) failed" >&2
  exit 1
fi
echo "curl: whole files, a byte range, HEAD and If-Modified-Since all match the files"
