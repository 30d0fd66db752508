// The same workload as graphql_bench.cpp through the reference implementation (graphql-js
// `execute`) and through graphql-jit, the compiler the fastest Node servers run it with.
// Usage: node reference_bench.mjs [seconds-per-case]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/node/package.json'));
const { buildSchema, parse, validate, execute } = require('graphql');
const { compileQuery, isCompiledQuery } = require('graphql-jit');

const seconds = Number(process.argv[2] ?? 2);
const schema = buildSchema(fs.readFileSync(path.join(here, '../../src/devapi/api/schema.graphql'), 'utf8'));
const query = fs.readFileSync(path.join(here, 'query.graphql'), 'utf8');
const types = ['SliderElement', 'NumberField', 'TextField', 'HTMLElement', 'Container'];
const elements = Array.from({ length: 50 }, (_, i) => {
  const e = {
    __typename: types[i % 5],
    id: String(i),
    name: `element${i}`,
    label: `Element ${i}`,
    graphContext: { parent: i % 5 === 4 ? null : { __typename: 'Container', id: '4' }, affectedBy: [], affects: [] },
  };
  if (i % 5 === 0) Object.assign(e, { value: i * 1.5, minValue: 0, maxValue: 100 });
  if (i % 5 === 1) e.value = 2.5e6 + i;
  if (i % 5 === 2) e.value = `text ${i}`;
  if (i % 5 === 3) e.html = `<b>${i}</b>`;
  return e;
});
const session = { id: '0', name: 'bench', title: 'Bench', isActive: true, clientID: 'client', allElements: elements };
const rootValue = { toolSession: () => session };
// graphql-jit reads root fields as plain data; it does not call function-valued ones.
const plainRoot = { toolSession: session };
const variableValues = { id: '0' };

// Seconds of CPU this process has used (every thread: the compiler's and the collector's
// too): on a shared machine, waiting for a core is not work.
function cpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

// Operations per second of CPU.
function opsPerSecond(f) {
  for (let i = 0; i < 100; i++) f();
  let ops = 0;
  const start = cpuSeconds();
  let now;
  do {
    for (let i = 0; i < 50; i++) f();
    ops += 50;
    now = cpuSeconds();
  } while (now - start < seconds);
  return ops / (now - start);
}

function compile(doc) {
  const compiled = compileQuery(schema, doc);
  if (!isCompiledQuery(compiled)) throw new Error(`graphql-jit refused the query: ${JSON.stringify(compiled)}`);
  return compiled;
}

const cachedDoc = parse(query);
if (validate(schema, cachedDoc).length) throw new Error('invalid benchmark query');
const compiled = compile(cachedDoc);
const jitAnswer = compiled.query(plainRoot, {}, variableValues);
if (jitAnswer.errors) throw new Error(`graphql-jit failed: ${JSON.stringify(jitAnswer.errors)}`);

const results = {
  reference: {
    cached: opsPerSecond(() => JSON.stringify(execute({ schema, document: cachedDoc, rootValue, variableValues }))),
    uncached: opsPerSecond(() => {
      const doc = parse(query);
      validate(schema, doc);
      return JSON.stringify(execute({ schema, document: doc, rootValue, variableValues }));
    }),
  },
  jit: {
    cached: opsPerSecond(() => compiled.stringify(compiled.query(plainRoot, {}, variableValues))),
    uncached: opsPerSecond(() => {
      const doc = parse(query);
      validate(schema, doc);
      const fresh = compile(doc);
      return fresh.stringify(fresh.query(plainRoot, {}, variableValues));
    }),
  },
};
console.log(JSON.stringify(results));
