'use strict';
// Option checks as Node's own APIs make them: a wrong type throws a
// TypeError (ERR_INVALID_ARG_TYPE), a value out of range a RangeError
// (ERR_OUT_OF_RANGE), a value outside a set a TypeError
// (ERR_INVALID_ARG_VALUE), and an option nobody knows is reported once as a
// process warning (VELORA_UNKNOWN_OPTION) and otherwise ignored.

function received(value) {
  if (value === null) return 'null';
  if (typeof value === 'function') return 'function';
  if (typeof value === 'object') return `an instance of ${(value.constructor && value.constructor.name) || 'Object'}`;
  return `type ${typeof value} (${typeof value === 'string' ? `'${value}'` : String(value)})`;
}

function typeError(message) {
  return Object.assign(new TypeError(`velora: ${message}`), { code: 'ERR_INVALID_ARG_TYPE' });
}

function valueError(message) {
  return Object.assign(new TypeError(`velora: ${message}`), { code: 'ERR_INVALID_ARG_VALUE' });
}

function rangeError(message) {
  return Object.assign(new RangeError(`velora: ${message}`), { code: 'ERR_OUT_OF_RANGE' });
}

// A number above 0 (at least `min` when given) and at most `max`.
const positive = (max = Infinity, min = 0) => (value, name) => {
  const range = min > 0 ? ` from ${min}${max < Infinity ? ` to ${max}` : ''}` : max < Infinity ? ` up to ${max}` : '';
  if (typeof value !== 'number') throw typeError(`${name} must be a positive number, got ${received(value)}`);
  if (!(value > 0) || !Number.isFinite(value) || value > max || value < min)
    throw rangeError(`${name} must be a positive number${range}, got ${value}`);
};

// A whole number from `min` to `max`.
const integer = (min, max) => (value, name) => {
  if (typeof value !== 'number') throw typeError(`${name} must be an integer, got ${received(value)}`);
  if (!Number.isInteger(value) || value < min || value > max)
    throw rangeError(`${name} must be an integer from ${min} to ${max}, got ${value}`);
};

const text = (value, name) => {
  if (typeof value !== 'string') throw typeError(`${name} must be a string, got ${received(value)}`);
  if (value === '') throw rangeError(`${name} must not be empty`);
};

const boolean = (value, name) => {
  if (typeof value !== 'boolean') throw typeError(`${name} must be a boolean, got ${received(value)}`);
};

const oneOf = (...allowed) => (value, name) => {
  const list = allowed.map((a) => `'${a}'`).join(' or ');
  if (typeof value !== 'string') throw typeError(`${name} must be ${list}, got ${received(value)}`);
  if (!allowed.includes(value)) throw valueError(`${name} must be ${list}, got '${value}'`);
};

// One of the names in `choices`, or a number as `number` checks it.
const nameOrNumber = (choices, number) => (value, name) => {
  if (typeof value === 'number') return number(value, name);
  const list = choices.map((a) => `'${a}'`).join(', ');
  if (typeof value !== 'string') throw typeError(`${name} must be ${list} or a number, got ${received(value)}`);
  if (!choices.includes(value)) throw valueError(`${name} must be ${list} or a number, got '${value}'`);
};

const abortSignal = (value, name) => {
  if (typeof value !== 'object' || value === null || typeof value.aborted !== 'boolean' ||
      typeof value.addEventListener !== 'function')
    throw typeError(`${name} must be an AbortSignal, got ${received(value)}`);
};

const warned = new Set();

// Checks `options` (undefined or null for none) against `rules`
// ({ name: check }) and returns them as a plain object. Each option is read
// once: a getter cannot give the check one value and the caller another.
function checkOptions(options, rules, where) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object' || Array.isArray(options))
    throw typeError(`the options of ${where} must be an object, got ${received(options)}`);
  const checked = {};
  for (const name of Object.keys(options)) {
    const check = rules[name];
    if (!check) {
      const key = `${where} ${name}`;
      if (!warned.has(key)) {
        warned.add(key);
        process.emitWarning(`velora: ${where} has no option '${name}'; it is ignored`,
          { type: 'UnknownOptionWarning', code: 'VELORA_UNKNOWN_OPTION' });
      }
      continue;
    }
    const value = options[name];
    if (value !== undefined) check(value, name);
    checked[name] = value;
  }
  return checked;
}

// setTimeout's limit.
const MAX_TIMEOUT_MS = 2 ** 31 - 1;

module.exports = { checkOptions, positive, integer, text, boolean, oneOf, nameOrNumber, abortSignal, MAX_TIMEOUT_MS };
