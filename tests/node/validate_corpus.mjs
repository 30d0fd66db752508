// Prints the reference implementation's validation errors for each document of a corpus.
// Usage: node validate_corpus.mjs SCHEMA.graphql CORPUS.json
import fs from 'node:fs';
import { buildSchema, parse, validate } from 'graphql';

const [schemaPath, corpusPath] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(schemaPath, 'utf8'));
const results = JSON.parse(fs.readFileSync(corpusPath, 'utf8')).map((text) => {
  let errors;
  try {
    errors = validate(schema, parse(text));
  } catch (e) {
    errors = [e];
  }
  return errors.map((e) => ({ message: e.message, locations: e.locations ?? [] }));
});
process.stdout.write(JSON.stringify(results, null, 1) + '\n');
