// Request bodies of the JSON areas (auth, tables and procedures).
import type { FastifyInstance } from 'fastify';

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
