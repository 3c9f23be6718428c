'use strict';
// The page's artwork: a baseline JFIF JPEG of 1920 x 1080, and exactly what
// ui/tools/make_backdrop.py paints.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const UI = path.join(__dirname, '..', '..', 'ui');
const BACKDROP = path.join(UI, 'backdrop.jpg');

// Walks the JPEG's marker segments up to the start of the scan.
function jpegSegments(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, 'starts with SOI');
  const segments = [];
  let off = 2;
  while (off + 4 <= buf.length) {
    assert.equal(buf[off], 0xff, `marker at ${off}`);
    const marker = buf[off + 1];
    const len = buf.readUInt16BE(off + 2);
    segments.push({ marker, data: buf.subarray(off + 4, off + 2 + len) });
    if (marker === 0xda) break;
    off += 2 + len;
  }
  return segments;
}

test('backdrop.jpg is a baseline JFIF JPEG of 1920 x 1080 of about 212 KB', () => {
  const buf = fs.readFileSync(BACKDROP);
  assert.ok(Math.abs(buf.length - 212020) < 4096, `size ${buf.length}`);
  assert.equal(buf.readUInt16BE(buf.length - 2), 0xffd9, 'ends with EOI');
  const segments = jpegSegments(buf);
  assert.equal(segments[0].marker, 0xe0, 'APP0 first');
  assert.equal(segments[0].data.subarray(0, 5).toString('latin1'), 'JFIF\0');
  const frames = segments.filter((s) => s.marker >= 0xc0 && s.marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(s.marker));
  assert.deepEqual(frames.map((f) => f.marker), [0xc0], 'one baseline frame (SOF0), not progressive');
  const sof = frames[0].data;
  assert.equal(sof.readUInt16BE(3), 1920, 'width');
  assert.equal(sof.readUInt16BE(1), 1080, 'height');
  assert.equal(sof[5], 3, 'three components');
});

test('the generator paints the checked-in artwork', { skip: !fs.existsSync('/usr/bin/python3') }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dh-ui-backdrop-'));
  try {
    const out = path.join(dir, 'backdrop.jpg');
    execFileSync('/usr/bin/python3', [path.join(UI, 'tools', 'make_backdrop.py'), '--out', out], { stdio: 'pipe' });
    assert.ok(fs.readFileSync(out).equals(fs.readFileSync(BACKDROP)), 'regenerated artwork differs from ui/backdrop.jpg');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
