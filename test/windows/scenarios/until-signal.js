'use strict';
// Runs inside Windows node.exe: a capture through the installed package that
// runs until a console control event stops it. Writes DIR/ready once packets
// arrive; at exit, DIR/report.
//   node until-signal.js DIR
const fs = require('node:fs');
const path = require('node:path');

const [dir] = process.argv.slice(2);
const { Velora } = require('velora');
const capture = new Velora();
let calls = 0;
capture.registerCapture(() => {
  if (++calls === 1) fs.writeFileSync(path.join(dir, 'ready'), '');
});
capture.startCapture();
process.on('exit', (code) => fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({ code, calls })));
