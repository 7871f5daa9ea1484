'use strict';
// Runs inside Windows node.exe: the default device's format as the package
// reports it (defaultFormatSync, defaultFormat, a stream's 'format'), and a
// watch of the default device opened and closed. Writes DIR/report.
//   node device.js PACKAGE DIR
const fs = require('node:fs');
const path = require('node:path');

const [packageDir, dir] = process.argv.slice(2);
const velora = require(packageDir);
const { watchDefault } = require(path.join(packageDir, 'lib', 'device'));

(async () => {
  const sync = velora.defaultFormatSync();
  const promised = await velora.defaultFormat();
  const watch = watchDefault(() => {});
  watch.close();
  const stream = velora.createCaptureStream();
  const format = await new Promise((resolve) => stream.once('format', resolve));
  stream.destroy();
  fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({ sync, promised, format }));
})();
