'use strict';
// The class's construction, methods and exports, one case a run:
//   node class.js values EXPR...      each construction expression, evaluated
//   node class.js register NAME...    registerCapture with each named argument list
//   node class.js CASE                conversion, receivers, exports, timed, constructions
const { Velora, report, runCase } = require('../harness');

// registerCapture's argument lists, by name.
const registrations = {
  none: [],
  number: [42],
  undefined: [undefined],
  object: [{}],
  function: [() => {}],
  'two functions': [() => {}, () => {}],
  'two numbers': [1, 2],
};

runCase({
  values(...expressions) {
    for (const expr of expressions) {
      const object = eval(expr);
      report({ expr, isVelora: object instanceof Velora, value: object.value() });
    }
  },

  // A first argument whose number conversion throws.
  conversion() {
    const bad = { valueOf() { throw new RangeError('no number'); } };
    for (const make of [() => new Velora(bad), () => Velora(bad)]) {
      try {
        make();
        report('no throw');
      } catch (err) {
        report([err.constructor.name, err.message]);
      }
    }
  },

  register(...names) {
    const object = new Velora();
    for (const name of names) {
      try {
        report([name, 'returned', typeof object.registerCapture(...registrations[name])]);
      } catch (err) {
        report([name, err.constructor.name, err.message]);
      }
    }
  },

  // Every method called on receivers that are not a Velora.
  receivers() {
    new Velora();
    for (const method of ['value', 'startCapture', 'stopCapture', 'registerCapture']) {
      for (const receiver of [{}, null, 5, Object.create(Velora.prototype)]) {
        try {
          Velora.prototype[method].call(receiver, () => {});
          report([method, 'ran']);
        } catch (err) {
          report([method, err.constructor.name]);
        }
      }
    }
  },

  exports() {
    const { modulePath, packagePath } = require('../../support');
    const direct = require(modulePath);
    const pkg = require(packagePath);
    report({ exports: Object.keys(direct), type: typeof direct.Velora, name: direct.Velora.name,
      samePackageClass: pkg.Velora === direct.Velora, prototype: Object.getOwnPropertyNames(Velora.prototype).sort() });
  },

  // One construction, and how long it took.
  timed() {
    const started = process.hrtime.bigint();
    const object = new Velora(5);
    report({ value: object.value(), elapsedMs: Number(process.hrtime.bigint() - started) / 1e6 });
  },

  constructions() {
    new Velora();
    Velora();
    new Velora(1, 2);
    Velora(3, 4);
  },
});
