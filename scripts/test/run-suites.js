#!/usr/bin/env node
// Runs test files side by side in the order given, which node --test does not
// keep (it sorts them): npm test starts its longest suites first, so that the
// run ends on short ones rather than waiting on a long one started last.
//   node scripts/test/run-suites.js CONCURRENCY FILE...
'use strict';
const { run } = require('node:test');
const reporters = require('node:test/reporters');

const [concurrency, ...files] = process.argv.slice(2);
const events = run({ files, concurrency: Number(concurrency) });
// As node --test: a failure fails the run, a todo's does not.
events.on('test:fail', (test) => {
  if (!test.todo) process.exitCode = 1;
});
events.compose(process.stdout.isTTY ? new reporters.spec() : reporters.tap).pipe(process.stdout);
