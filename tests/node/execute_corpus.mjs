// Executes each {query, variables} of a corpus against a JSON root value with the reference
// implementation's default resolvers, printing data and error paths.
// Usage: node execute_corpus.mjs SCHEMA.graphql ROOT.json CORPUS.json
import fs from 'node:fs';
import { buildSchema, graphqlSync } from 'graphql';

const [schemaPath, rootPath, corpusPath] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(schemaPath, 'utf8'));
const rootValue = JSON.parse(fs.readFileSync(rootPath, 'utf8'));
const results = JSON.parse(fs.readFileSync(corpusPath, 'utf8')).map(({ query, variables }) => {
  const r = graphqlSync({ schema, source: query, rootValue, variableValues: variables ?? {} });
  return { data: r.data ?? null, errorPaths: (r.errors ?? []).map((e) => e.path ?? []) };
});
process.stdout.write(JSON.stringify(results) + '\n');
