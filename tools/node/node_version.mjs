// Which Node can build the web UI and run the Node test peers. scripts/setup and the CMake
// configure step run this file with the Node they found: it exits 0 when that Node fits, else
// prints why and how to get one and exits 1. engines.test.mjs holds the range against the
// `engines` of every locked package, so a dependency that needs a newer Node fails the tests
// instead of the next fresh set-up. Plain JavaScript that Node 14 and later parse, so that an old
// Node gets the message rather than a syntax error.
import { fileURLToPath } from 'node:url';

// The intersection of the locked packages' ranges: vite and rolldown want ^20.19 || >=22.12,
// vitest leaves out 23, and the fastify stack of bench/devapi wants 22.
export const kAcceptedNode = '^22.12.0 || >=24.0.0';

// `1.2.3`, `v1.2`, `1.x`, `*` -> [major, minor, patch], a missing or wildcard part null.
function ParsePartial(text) {
  const match = /^v?(\d+|x|X|\*)(?:\.(\d+|x|X|\*))?(?:\.(\d+|x|X|\*))?$/.exec(text);
  if (!match) throw new Error(`not a version: "${text}"`);
  return [match[1], match[2], match[3]].map((part) =>
    part === undefined || /^[xX*]$/.test(part) ? null : Number(part));
}

function Compare(a, b) {
  for (let i = 0; i < 3; ++i) {
    if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

const Filled = (partial) => partial.map((part) => part ?? 0);

// The next version above every version that `partial` matches: 1.2 -> 1.3.0, 1 -> 2.0.0.
function Above(partial) {
  if (partial[0] === null) return null;
  if (partial[1] === null) return [partial[0] + 1, 0, 0];
  if (partial[2] === null) return [partial[0], partial[1] + 1, 0];
  return [partial[0], partial[1], partial[2] + 1];
}

// One comparator -> bounds {low, low_inclusive, high} (high exclusive; null: unbounded).
function Bounds(comparator) {
  const match = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(comparator);
  const operator = match[1] ?? '=';
  const partial = ParsePartial(match[2]);
  const low = partial[0] === null ? null : Filled(partial);
  switch (operator) {
    case '>=': return { low, high: null };
    case '>': return { low: Above(partial) ?? [Infinity, 0, 0], high: null };
    case '<': return { low: null, high: low ?? [0, 0, 0] };
    case '<=': return { low: null, high: Above(partial) };
    case '~': return { low, high: partial[1] === null ? Above([partial[0], null, null]) : Above([partial[0], partial[1], null]) };
    case '^': {
      // The first part that is not zero is the one that may not change.
      const [major, minor, patch] = partial;
      let high = null;
      if (major === null) high = null;
      else if (major > 0 || minor === null) high = [major + 1, 0, 0];
      else if (minor > 0 || patch === null) high = [0, minor + 1, 0];
      else high = [0, 0, patch + 1];
      return { low, high };
    }
    default: return { low, high: Above(partial) };
  }
}

// The comparator sets of a range such as `>=16 || 14 >=14.17`, each a list of bounds.
function ParseRange(range) {
  return range.split('||').map((set) => {
    const comparators = set.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, '$1').split(/\s+/).filter(Boolean);
    if (comparators.some((c) => c === '-')) throw new Error(`hyphen ranges are not read: "${range}"`);
    return (comparators.length ? comparators : ['*']).map(Bounds);
  });
}

/** Whether `version` (1.2.3 or v1.2.3) lies in the npm-style `range`; throws on what it cannot read. */
export function Satisfies(version, range) {
  const v = ParsePartial(version);
  if (v.includes(null)) throw new Error(`not a full version: "${version}"`);
  return ParseRange(range).some((set) => set.every(({ low, high }) =>
    (low === null || Compare(v, low) >= 0) && (high === null || Compare(v, high) < 0)));
}

/** The lowest version each comparator set of `range` admits. */
export function LowestVersions(range) {
  return ParseRange(range).map((set) => {
    const lows = set.map(({ low }) => low ?? [0, 0, 0]).sort(Compare);
    return lows[lows.length - 1].join('.');
  });
}

/** Nothing when `version` fits kAcceptedNode, else the message setup and the build print. */
export function CheckNode(version, executable) {
  if (Satisfies(version, kAcceptedNode)) return null;
  return `Node ${version} (${executable}) cannot build the web UI: its packages need Node ${kAcceptedNode}.\n` +
    'Run ./scripts/setup, which installs one below tools/node on x64 and arm64 Linux, or put a ' +
    'Node in that range first on PATH.';
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problem = CheckNode(process.version, process.execPath);
  if (problem) {
    console.error(problem);
    process.exit(1);
  }
}
