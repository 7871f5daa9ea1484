'use strict';
// Creates a stream with each options object given (as JSON) and reports what
// creating it threw, then how many packets the class delivered.
//   node stream-options.js OPTIONS...
const { velora, report, packets } = require('./stream-harness');

for (const options of process.argv.slice(2).map((arg) => JSON.parse(arg))) {
  try {
    velora.createCaptureStream(options);
    report('created');
  } catch (e) {
    report([e.name, e.message]);
  }
}
report(packets.length);
