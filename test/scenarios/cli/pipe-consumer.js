'use strict';
// The program examples/pipe.js starts: keeps what arrives on its standard
// input in OUT and the rate and channels it was given in OUT.args; with
// EXIT_CODE, exits with it half a second in, before its input ends.
//   node pipe-consumer.js OUT RATE CHANNELS [EXIT_CODE]
const fs = require('node:fs');

const [out, rate, channels, code] = process.argv.slice(2);
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  fs.writeFileSync(out, Buffer.concat(chunks));
  fs.writeFileSync(`${out}.args`, `${rate} ${channels}`);
});
if (code) setTimeout(() => process.exit(Number(code)), 500);
