'use strict';
// A stand-in pactl that answers from a table of arguments, and prints
// translated labels unless run under the C locale, as a localised pactl does.
//   node fake-pactl.js ANSWERS.json ARGS...
const fs = require('node:fs');

const answers = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const key = process.argv.slice(3).join(' ');
const answer = answers[key];
if (!answer) {
  process.stderr.write(`unknown ${key}`);
  process.exit(1);
}
let out = answer.out || '';
if (process.env.LC_ALL !== 'C') out = out.replace(/Sample Specification/g, 'Abtastrate').replace(/Name:/g, 'Nom :');
process.stdout.write(out);
process.exit(answer.code || 0);
