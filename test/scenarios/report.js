'use strict';
// Scenarios report to the test on fd 3, one JSON value a line: standard
// output carries the native module's log lines.
const fs = require('node:fs');

module.exports = (value) => fs.writeSync(3, JSON.stringify(value) + '\n');
