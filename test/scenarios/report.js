'use strict';
// Scenarios report to the test on fd 3, one JSON value a line: standard
// output carries the native module's log lines. A runtime that hands a child
// no descriptor beyond the standard three (Deno) appends to
// VELORA_REPORT_FILE instead.
const fs = require('node:fs');

const file = process.env.VELORA_REPORT_FILE;
module.exports = (value) => {
  const line = JSON.stringify(value) + '\n';
  if (file) fs.appendFileSync(file, line);
  else fs.writeSync(3, line);
};
