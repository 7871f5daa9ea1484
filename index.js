'use strict';
// Loads the native module. Its exports object holds the Velora class.
const binding = require('./build/Release/velora.node');

module.exports = binding;
