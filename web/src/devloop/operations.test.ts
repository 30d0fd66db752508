import { buildSchema, parse, validate } from 'graphql';
import { describe, expect, it } from 'vitest';
// The development endpoint's schema as the server embeds it.
import schemaText from '../../../src/devapi/api/dev_status.graphql?raw';
import { DEV_STATUS } from './operations';

const schema = buildSchema(schemaText);

describe('DEV_STATUS', () => {
  it('is valid against the development schema and selects every field of the status', () => {
    const document = parse(DEV_STATUS.query);
    expect(validate(schema, document).map((e) => e.message)).toEqual([]);
    for (const field of ['state', 'stateMillis', 'exitStatus', 'problem', 'actionErrors', 'line', 'column', 'hint', 'traceback']) {
      expect(DEV_STATUS.query).toMatch(new RegExp(`\\b${field}\\b`));
    }
  });
});
