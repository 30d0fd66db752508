// The same workload as graphql_bench.cpp through the reference implementation.
// Usage: node reference_bench.mjs [seconds-per-case]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/node/package.json'));
const { buildSchema, parse, validate, execute } = require('graphql');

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
const variableValues = { id: '0' };

function opsPerSecond(f) {
  for (let i = 0; i < 100; i++) f();
  let ops = 0;
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(Math.round(seconds * 1e9));
  let now;
  do {
    for (let i = 0; i < 50; i++) f();
    ops += 50;
    now = process.hrtime.bigint();
  } while (now < deadline);
  return ops / (Number(now - start) / 1e9);
}

const cachedDoc = parse(query);
if (validate(schema, cachedDoc).length) throw new Error('invalid benchmark query');
const cached = opsPerSecond(() => JSON.stringify(execute({ schema, document: cachedDoc, rootValue, variableValues })));
const uncached = opsPerSecond(() => {
  const doc = parse(query);
  validate(schema, doc);
  return JSON.stringify(execute({ schema, document: doc, rootValue, variableValues }));
});
console.log(JSON.stringify({ cached, uncached }));
