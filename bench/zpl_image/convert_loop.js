// Converts one PNG file to a ZPL label again and again in one node process with zpl-image
// (pngjs decode + rgbaToZ64 / rgbaToACS), the way a node print service would, and prints the
// time per label as one JSON line per method.
//   node convert_loop.js FILE.png [SECONDS] [MAX_LABELS]
'use strict';
const fs = require('fs');
const path = require('path');
const modules = process.env.ZPL_IMAGE_MODULES || path.join(__dirname, 'node_modules');
const PNG = require(path.join(modules, 'pngjs')).PNG;
const { rgbaToZ64, rgbaToACS } = require(path.join(modules, 'zpl-image'));

const file = process.argv[2];
const seconds = Number(process.argv[3] || 3);
const maxLabels = Number(process.argv[4] || 5000);
const bytes = fs.readFileSync(file);

function label(convert, data) {
  const png = PNG.sync.read(data);
  const res = convert(png.data, png.width, { black: 50 });
  const field = res.z64 !== undefined ? res.z64 : res.acs;
  return `^XA^FO0,0^GFA,${res.length},${res.length},${res.rowlen},${field}^FS^XZ`;
}

for (const [name, convert] of [['Z64', rgbaToZ64], ['ACS', rgbaToACS]]) {
  // A few rounds first so the JIT has compiled the loops being measured.
  for (let i = 0; i < 5; i++) label(convert, bytes);
  let n = 0;
  let size = 0;
  const start = process.hrtime.bigint();
  const limit = start + BigInt(Math.round(seconds * 1e9));
  while (n < maxLabels && process.hrtime.bigint() < limit) {
    size = label(convert, bytes).length;
    n++;
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(JSON.stringify({ converter: 'zpl-image', method: name, labels: n, ms_per_label: ms / n, zpl_bytes: size }));
}
