// Lays out the tree that the client tests serve:
//   SITE/work/                    the server's working directory
//   SITE/videos/dash/             a copy of the committed SegmentTemplate sample
//   SITE/videos/dash/single/      a stream whose segments are byte ranges of one file per track
//                                 (SegmentBase with an index range), so that players must send Range
// Usage: node make_media.mjs SAMPLE_DIR SITE
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [sampleDir, site] = process.argv.slice(2);
if (!sampleDir || !site) {
  console.error('usage: node make_media.mjs SAMPLE_DIR SITE');
  process.exit(2);
}

const dash = path.join(site, 'videos', 'dash');
const single = path.join(dash, 'single');
fs.rmSync(site, { recursive: true, force: true });
fs.mkdirSync(path.join(site, 'work'), { recursive: true });
fs.mkdirSync(single, { recursive: true });
fs.cpSync(sampleDir, dash, { recursive: true });

const seconds = 8;
const ffmpeg = (args) =>
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', ...args], { stdio: 'inherit', timeout: 60_000 });

// "+dash+global_sidx" writes fragments plus one sidx box for the whole file right after the moov,
// which is exactly what SegmentBase addressing needs. Keyframes every 2 s give four fragments.
ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-t', String(seconds),
  '-c:v', 'libx264', '-preset', 'veryfast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-b:v', '120k',
  '-g', '50', '-keyint_min', '50', '-sc_threshold', '0',
  '-movflags', '+dash+global_sidx', '-f', 'mp4', path.join(single, 'video.mp4')]);
ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', String(seconds),
  '-c:a', 'aac', '-b:a', '48k', '-frag_duration', '2000000',
  '-movflags', '+dash+global_sidx', '-f', 'mp4', path.join(single, 'audio.mp4')]);

// Top-level boxes of an ISO BMFF file: [{type, start, size}].
function topBoxes(bytes) {
  const boxes = [];
  for (let at = 0; at + 8 <= bytes.length;) {
    let size = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    if (size === 1) size = Number(bytes.readBigUInt64BE(at + 8));
    if (size === 0) size = bytes.length - at;
    if (size < 8) throw new Error(`bad box size ${size} at ${at}`);
    boxes.push({ type, start: at, size });
    at += size;
  }
  return boxes;
}

// Byte ranges that the manifest announces, taken from the file itself rather than assumed.
function describe(file) {
  const bytes = fs.readFileSync(file);
  const boxes = topBoxes(bytes);
  const moov = boxes.find((b) => b.type === 'moov');
  const sidx = boxes.find((b) => b.type === 'sidx');
  if (!moov || !sidx || sidx.start < moov.start + moov.size) {
    throw new Error(`${file}: expected a moov followed by a sidx, got ${boxes.map((b) => b.type).join(' ')}`);
  }
  const avcC = bytes.indexOf('avcC', moov.start, 'latin1');
  const hex = (i) => bytes[i].toString(16).padStart(2, '0');
  return {
    init: `0-${moov.start + moov.size - 1}`,
    index: `${sidx.start}-${sidx.start + sidx.size - 1}`,
    bandwidth: Math.ceil((bytes.length * 8) / seconds),
    // profile, compatibility and level follow the avcC version byte
    avc: avcC >= 0 ? `avc1.${hex(avcC + 5)}${hex(avcC + 6)}${hex(avcC + 7)}` : null,
  };
}

const video = describe(path.join(single, 'video.mp4'));
const audio = describe(path.join(single, 'audio.mp4'));
if (!video.avc) throw new Error('video.mp4 has no avcC box');

const manifest = `<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"
     type="static" mediaPresentationDuration="PT${seconds}S" minBufferTime="PT2S">
  <Period id="0" start="PT0S">
    <AdaptationSet id="0" contentType="video" mimeType="video/mp4" segmentAlignment="true" startWithSAP="1">
      <Representation id="video" codecs="${video.avc}" bandwidth="${video.bandwidth}" width="320" height="180" frameRate="25">
        <BaseURL>video.mp4</BaseURL>
        <SegmentBase indexRange="${video.index}"><Initialization range="${video.init}"/></SegmentBase>
      </Representation>
    </AdaptationSet>
    <AdaptationSet id="1" contentType="audio" mimeType="audio/mp4" segmentAlignment="true" startWithSAP="1">
      <Representation id="audio" codecs="mp4a.40.2" bandwidth="${audio.bandwidth}" audioSamplingRate="44100">
        <BaseURL>audio.mp4</BaseURL>
        <SegmentBase indexRange="${audio.index}"><Initialization range="${audio.init}"/></SegmentBase>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
`;
fs.writeFileSync(path.join(single, 'manifest.mpd'), manifest);
console.log(`served tree ready in ${site}: video init ${video.init} index ${video.index}, audio init ${audio.init} index ${audio.index}`);
