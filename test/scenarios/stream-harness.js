'use strict';
// What a scenario of the stream needs besides the harness: the package, and
// every packet the class delivers, so that the stream's chunks can be
// compared with the packets themselves.
const harness = require('./harness');
const { packagePath } = require('../support');

const velora = require(packagePath);
const packets = [];
const register = harness.Velora.prototype.registerCapture;
harness.Velora.prototype.registerCapture = function (fn) {
  if (typeof fn !== 'function') return register.apply(this, arguments);
  return register.call(this, function (err, frameBytes, pcm) {
    packets.push(pcm);
    return fn.apply(this, arguments);
  });
};

module.exports = { ...harness, velora, packets, nonEmpty: () => packets.filter((p) => p.length > 0) };
