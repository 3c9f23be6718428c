'use strict';
// index.html carries the page's Turkish texts as its defaults, shown until the
// controller has run: each must be the text the controller writes there, and
// every text of the page must be one the controller writes or a fixed one, so
// that the two cannot drift apart.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ui = path.join(__dirname, '..', '..', 'ui');
const app = require(path.join(ui, 'app.js'));
const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');

// The page's elements as written: tag, attributes, and the text up to the
// next tag. The page is our own plain markup, without entities or comments.
function elements(source) {
  const body = source.slice(source.indexOf('<body'));
  const found = [];
  const tag = /<([a-z][a-z0-9]*)\b([^>]*)>([^<]*)/g;
  let m;
  while ((m = tag.exec(body)) !== null) {
    const attrs = {};
    const attr = /([\w-]+)(?:="([^"]*)")?/g;
    let a;
    while ((a = attr.exec(m[2])) !== null) attrs[a[1]] = a[2] === undefined ? '' : a[2];
    found.push({ tag: m[1], attrs, text: m[3].trim() });
  }
  return found;
}

// Where the controller puts a text: the content, or a button's tooltip and
// accessible name, or the attribute named.
function written(entry) {
  if (entry.to === 'text') return [['text', entry.key]];
  if (entry.to === 'name') return [['title', entry.key], ['aria-label', entry.key]];
  return [[entry.to, entry.key]];
}

// Texts the controller never changes: names, the language buttons (each in
// its own language), examples of what a field takes, and the empty version.
const FIXED = new Set([
  'DUSKHARBOR', 'FORGE', 'TR', 'EN', '/', 'Türkçe', 'English', 'v—', '—',
  'https://cdn.example.org/manifest.json', '127.0.0.1:24567', '/Applications/Godot.app/Contents/MacOS/Godot',
]);
const TEXT_ATTRS = ['title', 'aria-label', 'placeholder', 'alt'];

test('every default text of the page is the Turkish text the controller writes there', () => {
  const byId = new Map(elements(html).filter((e) => e.attrs.id).map((e) => [e.attrs.id, e]));
  const expected = new Map();
  for (const entry of [...app.STATIC_TEXTS, ...app.STARTING_TEXTS]) {
    const node = byId.get(entry.id);
    assert.ok(node, `index.html has no element #${entry.id}`);
    assert.ok(app.I18N.tr[entry.key], `no Turkish text for ${entry.key}`);
    assert.ok(app.I18N.en[entry.key], `no English text for ${entry.key}`);
    for (const [where, key] of written(entry)) {
      const have = where === 'text' ? node.text : node.attrs[where];
      assert.equal(have, app.I18N.tr[key], `#${entry.id} ${where}`);
      expected.set(`${entry.id} ${where}`, true);
    }
  }

  // Every other text of the page is a fixed one.
  for (const node of elements(html)) {
    const where = [['text', node.text], ...TEXT_ATTRS.map((a) => [a, node.attrs[a]])];
    for (const [name, value] of where) {
      if (!value || FIXED.has(value)) continue;
      assert.ok(expected.has(`${node.attrs.id} ${name}`),
        `<${node.tag}${node.attrs.id ? ' id="' + node.attrs.id + '"' : ''}> ${name} "${value}" is not written by the controller`);
    }
  }
});
