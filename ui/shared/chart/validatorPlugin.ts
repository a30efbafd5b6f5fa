// Turns the chart schema into a plain JavaScript validation module at build time. ajv
// normally compiles schemas with `new Function`, which the window's content policy
// (no 'unsafe-eval') forbids, so the page ships the generated code instead of the compiler.
import { createRequire } from 'node:module';
import Ajv from 'ajv';
import standaloneCode from 'ajv/dist/standalone/index.js';
import type { Plugin } from 'vite';
import { chartSchema } from './schema.ts';

const require = createRequire(import.meta.url);
const MODULE_ID = 'virtual:chart-validator';
const RESOLVED_ID = '\0' + MODULE_ID;

const LINE_ID = `${chartSchema.$id}/line`;

/**
 * ES module source of the chart validator: `export default validate` (the whole chart, errors
 * on `validate.errors`), `validateLine` (one entry of the chart's lines alone, for checking an
 * edit's changed lines only) and `MAX_LINES`, the schema's limit on the number of lines.
 */
export function chartValidatorSource(): string {
  // All errors rather than the first; keywords ajv does not know are tolerated.
  const ajv = new Ajv({ allErrors: true, strict: false, code: { source: true, esm: true } });
  ajv.addSchema(chartSchema);
  ajv.addSchema({ $id: LINE_ID, ...chartSchema.properties.lines.items });
  const source = standaloneCode(ajv, { validateChart: chartSchema.$id, validateLine: LINE_ID });
  // The generated code still reaches ajv's small runtime helpers with `require`; the page
  // has no `require`, so each helper's own source is inlined in its place.
  const helpers: string[] = [];
  const body = source.replace(/require\("(ajv\/dist\/runtime\/[a-z0-9]+)"\)\.default/g, (_, path: string) => {
    const helper = require(path).default as (...args: unknown[]) => unknown;
    const name = `runtime${helpers.length}`;
    helpers.push(`const ${name} = ${helper.toString()};`);
    return name;
  });
  if (body.includes('require(')) throw new Error('chart validator: unresolved require() in generated code');
  return `${helpers.join('\n')}\n${body}\nexport default validateChart;\nexport const MAX_LINES = ${chartSchema.properties.lines.maxItems};`;
}

export function chartValidator(): Plugin {
  return {
    name: 'lyrafold-chart-validator',
    resolveId: (id) => (id === MODULE_ID ? RESOLVED_ID : undefined),
    load: (id) => (id === RESOLVED_ID ? chartValidatorSource() : undefined),
  };
}
