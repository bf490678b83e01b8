// Index copies as a Node indexer writes them: each document of a BSON file
// read with the bson package and written with its EJSON, relaxed or
// canonical, without its _id (the index keeps that apart).
//
//   node serialize.js ejson-relaxed|ejson-canonical IN.bson OUT [--cut N]
//
// OUT gets one line per document: its id's hex, a tab, and the copy's JSON
// (or "!" and why it could not be written). --cut N cuts every text to its
// first N UTF-16 units, as an indexer that shortens texts by JavaScript's
// length does, which can leave half of a surrogate pair.
'use strict';
const fs = require('fs');
const { deserialize, EJSON, ObjectId } = require('bson');

const [mode, input, output, ...rest] = process.argv.slice(2);
const relaxed = { 'ejson-relaxed': true, 'ejson-canonical': false }[mode];
if (relaxed === undefined || !input || !output) {
  process.stderr.write('usage: serialize.js ejson-relaxed|ejson-canonical IN OUT [--cut N]\n');
  process.exit(2);
}
const cut = rest[0] === '--cut' ? Number(rest[1]) : undefined;

function cutTexts(v) {
  if (typeof v === 'string') return v.slice(0, cut);
  if (Array.isArray(v)) return v.map(cutTexts);
  if (v && typeof v === 'object' && v.constructor === Object) {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = cutTexts(x);
    return out;
  }
  return v;
}

const data = fs.readFileSync(input);
const lines = [];
for (let at = 0; at < data.length;) {
  const size = data.readInt32LE(at);
  const doc = deserialize(data.subarray(at, at + size));
  at += size;
  const id = doc._id instanceof ObjectId ? doc._id.toHexString() : String(doc._id);
  delete doc._id;
  try {
    lines.push(id + '\t' + EJSON.stringify(cut === undefined ? doc : cutTexts(doc), { relaxed }));
  } catch (e) {
    lines.push(id + '\t!' + String(e.message).replace(/\s+/g, ' '));
  }
}
fs.writeFileSync(output, lines.join('\n') + (lines.length ? '\n' : ''));
