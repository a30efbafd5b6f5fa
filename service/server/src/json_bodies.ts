// Request bodies of the JSON areas (auth, storage, tables and procedures): how they are read,
// and the German sentence a body gets that fails its route's schema. Each area answers that
// sentence in its own error shape (a FastifyError with `validation` set).
import type { FastifyError, FastifyInstance, FastifySchemaValidationError } from 'fastify';

/**
 * Options of the schema checks: JSON bodies carry real types, so nothing is converted (a number
 * where text belongs is refused, not turned into text); a body may be one of several types (a
 * row or a list of rows).
 */
export const AJV_OPTIONS = { customOptions: { coerceTypes: false, allowUnionTypes: true } };

/**
 * Reads every body of `scope` as JSON, whatever its declared type (clients send JSON with
 * various content types); an empty body counts as none. `invalid` makes the area's own error.
 */
export function parseJsonBodies(scope: FastifyInstance, invalid: () => Error): void {
  scope.removeAllContentTypeParsers();
  scope.addContentTypeParser('*', { parseAs: 'string' }, (_request, body, done) => {
    const text = String(body);
    if (text.trim() === '') return done(null, undefined);
    try {
      done(null, JSON.parse(text));
    } catch {
      done(invalid(), undefined);
    }
  });
}

/** Whether an error is the framework's refusal of a request that failed its schema. */
export function isSchemaRefusal(error: unknown): error is FastifyError {
  return Array.isArray((error as FastifyError | null)?.validation);
}

const TYPE_NAMES: Record<string, string> = {
  object: 'ein JSON-Objekt', array: 'eine Liste', string: 'ein Text', integer: 'eine ganze Zahl',
  number: 'eine Zahl', boolean: 'true oder false',
};

const entries = (count: unknown) => `${String(count)} ${count === 1 ? 'Eintrag' : 'Einträge'}`;

/** What a failure is about: the whole body, a field (`a.b`), or an entry of a list. */
function subjectOf(instancePath: string, whole: string): string {
  const parts = instancePath.split('/').slice(1);
  const last = parts.at(-1);
  if (last === undefined) return whole;
  if (!/^\d+$/.test(last)) return `Das Feld „${parts.join('.')}“`;
  const list = parts.slice(0, -1).join('.');
  return `Eintrag ${Number(last) + 1} ${list === '' ? 'der Liste' : `von „${list}“`}`;
}

/** The German sentence for the first failure of a schema check. */
export function schemaErrorText(errors: FastifySchemaValidationError[], dataVar: string): string {
  const first = errors[0];
  const whole = dataVar === 'body' ? 'Der Inhalt der Anfrage' : 'Die Anfrage';
  if (!first) return `${whole} ist ungültig.`;
  const subject = subjectOf(first.instancePath, whole);
  const { params } = first;
  switch (first.keyword) {
    case 'type': {
      // A body that may be left out (null) still names only what it must be when sent.
      const types = String(params.type).split(',').filter((type) => type !== 'null');
      return `${subject} muss ${types.map((type) => TYPE_NAMES[type] ?? type).join(' oder ')} sein.`;
    }
    case 'required':
      return `${subjectOf(`${first.instancePath}/${String(params.missingProperty)}`, whole)} fehlt.`;
    case 'minItems':
      return `${subject} muss mindestens ${entries(params.limit)} haben.`;
    case 'maxItems':
      return `${subject} darf höchstens ${entries(params.limit)} haben.`;
    case 'minimum':
      return `${subject} muss mindestens ${String(params.limit)} sein.`;
    default:
      return `${subject} ist ungültig (${first.message ?? first.keyword}).`;
  }
}

/** The framework's formatter of schema failures (see buildApp). */
export const schemaErrorFormatter = (errors: FastifySchemaValidationError[], dataVar: string): Error =>
  new Error(schemaErrorText(errors, dataVar));
