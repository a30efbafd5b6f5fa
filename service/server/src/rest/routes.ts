// Tables and procedures of schema public in the PostgREST dialect (`/rest/v1`). Each request
// is one transaction as the token's role with its claims set; row-level security and the
// procedures' own checks are the only guard.
import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import type { Area, ServiceContext } from '../context.js';
import type { Claims, QueryResult } from '../db/database.js';
import { requestClaims } from '../auth/request.js';
import { isSchemaRefusal, parseJsonBodies } from '../json_bodies.js';
import { TokenError } from '../auth/tokens.js';
import { readCatalogue, type Catalogue, type Procedure, type Relation } from './catalogue.js';
import { fromDatabaseError, RestError } from './errors.js';
import { countParam, orderClause, Params, quoteIdent, selectList, whereClause } from './query.js';

const OBJECT_TYPE = 'application/vnd.pgrst.object+json';

// The bodies of the writing calls: a procedure's named arguments (none when the body is empty),
// one row or a list of rows to insert, the columns of an update.
const ARGUMENTS_BODY = { type: ['object', 'null'] } as const;
const INSERT_BODY = { type: ['object', 'array'], items: { type: 'object' } } as const;
const UPDATE_BODY = { type: 'object' } as const;
type Row = Record<string, unknown>;

/** How much one request may ask of the database. */
export interface RestLimits {
  /** Rows of one read or set-returning call at most; more are cut off, as the project's `max_rows`. */
  maxRows: number;
  /** Bytes of one answer's JSON at most; a larger one is refused once it grows past this. */
  maxAnswerBytes: number;
  /** Rows of one insert at most. */
  maxInsertRows: number;
}

/** `maxRows` is `max_rows` of supabase/config.toml; an answer may hold two of the largest charts. */
export const DEFAULT_REST_LIMITS: RestLimits = { maxRows: 1000, maxAnswerBytes: 32 * 1024 * 1024, maxInsertRows: 1000 };

const sizeText = (bytes: number) => (bytes >= 1048576 ? `${Math.round((bytes / 1048576) * 10) / 10} MiB` : `${Math.ceil(bytes / 1024)} KiB`);

/**
 * The statement that turns the rows of `rows` (one column `_j`, each row's JSON text, in
 * order) into one JSON array `body` with their number `n`. The size of what was built so far
 * is checked after every row, so an answer past the limit fails before the rest is built.
 */
function boundedArray(rows: string, limits: RestLimits, extra = ''): string {
  return `select coalesce('[' || string_agg(_j, ',' order by _i) || ']', '[]') as body, count(*)::text as n${extra}` +
    ` from (select _j, row_number() over _w as _i, sum(octet_length(_j)) over _w as _s from (${rows}) _a` +
    ` window _w as (rows between unbounded preceding and current row)) _b` +
    ` where local_rest.answer_fits(_s, ${Math.floor(limits.maxAnswerBytes)})`;
}

/** The refusal of an answer the size guard stopped; other errors stay as they are. */
function answerTooLarge(error: unknown, limits: RestLimits): unknown {
  if (error instanceof RestError && error.code === '54000' && error.message === 'lyrafold: answer too large') {
    return new RestError(400, 'answer_too_large',
      `Die Antwort wäre größer als ${sizeText(limits.maxAnswerBytes)}. Bitte weniger Zeilen oder Spalten abfragen.`);
  }
  return error;
}

interface Prefer {
  returnRepresentation: boolean;
  countExact: boolean;
}

function preferOf(request: FastifyRequest): Prefer {
  const header = String(request.headers.prefer ?? '');
  const items = header.split(',').map((item) => item.trim());
  return { returnRepresentation: items.includes('return=representation'), countExact: items.includes('count=exact') };
}

function wantsObject(request: FastifyRequest): boolean {
  return String(request.headers.accept ?? '').includes(OBJECT_TYPE);
}

function queryOf(request: FastifyRequest): URLSearchParams {
  const index = request.url.indexOf('?');
  return new URLSearchParams(index < 0 ? '' : request.url.slice(index + 1));
}

/** Only schema public is served, as the hosted project is configured. */
function checkProfile(request: FastifyRequest): void {
  for (const header of ['accept-profile', 'content-profile']) {
    const value = request.headers[header];
    if (value !== undefined && value !== 'public') {
      throw new RestError(406, 'PGRST106', 'Invalid schema: ' + String(value), null, 'Only the following schemas are exposed: public');
    }
  }
}

function relationOf(catalogue: Catalogue, name: string): Relation {
  const relation = catalogue.relations.get(name);
  if (!relation) throw new RestError(404, 'PGRST205', `Could not find the table 'public.${name}' in the schema cache`);
  return relation;
}

/** Sends an array body (JSON text) as an array, or as one object when the client asked so. */
function sendRows(reply: FastifyReply, request: FastifyRequest, status: number, body: string, rows: number): FastifyReply {
  if (wantsObject(request)) {
    if (rows !== 1) {
      throw new RestError(406, 'PGRST116', 'Cannot coerce the result to a single JSON object', `The result contains ${rows} rows`);
    }
    body = body.slice(1, -1);
    reply.header('content-type', `${OBJECT_TYPE}; charset=utf-8`);
  } else {
    reply.header('content-type', 'application/json; charset=utf-8');
  }
  return reply.code(status).send(body);
}

function contentRange(offset: number, rows: number, total?: number): string {
  const range = rows > 0 ? `${offset}-${offset + rows - 1}` : '*';
  return `${range}/${total ?? '*'}`;
}

/** Runs one statement as the request's caller, turning every failure into a PostgREST error. */
async function asCaller<Row>(ctx: ServiceContext, request: FastifyRequest, readOnly: boolean, sql: string, params: unknown[]): Promise<QueryResult<Row>> {
  let claims: Claims;
  try {
    claims = await requestClaims(ctx, request);
  } catch (error) {
    if (!(error instanceof TokenError)) throw error;
    const message = error.expired ? 'JWT expired' : 'JWSError JWSInvalidSignature';
    throw new RestError(401, error.expired ? 'PGRST303' : 'PGRST301', message, null, null, {
      'www-authenticate': `Bearer error="invalid_token", error_description="${message}"`,
    });
  }
  try {
    return await ctx.db.statement<Row>(claims, sql, params, { readOnly });
  } catch (error) {
    throw fromDatabaseError(error, claims.role !== 'anon');
  }
}

function pickProcedure(catalogue: Catalogue, name: string, args: Record<string, unknown>): Procedure {
  const keys = Object.keys(args);
  const candidates = catalogue.procedures.get(name) ?? [];
  const matches = candidates.filter((procedure) => {
    const names = procedure.params.map((param) => param.name);
    const required = names.slice(0, names.length - procedure.defaults);
    return keys.every((key) => names.includes(key)) && required.every((param) => keys.includes(param));
  });
  if (matches.length === 0) {
    const list = keys.slice().sort().join(', ');
    throw new RestError(
      404, 'PGRST202',
      `Could not find the function public.${name}${list ? `(${list})` : ' without parameters'} in the schema cache`,
      `Searched for the function public.${name}${list ? ` with parameters ${list}` : ' without parameters'} or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.`,
    );
  }
  if (matches.length > 1) {
    throw new RestError(300, 'PGRST203', `Could not choose the best candidate function between: ${matches.map((m) => `public.${m.name}(${m.params.map((p) => `${p.name} => ${p.type}`).join(', ')})`).join(', ')}`);
  }
  return matches[0]!;
}

/** The statement that calls a procedure with named arguments taken from one JSON parameter. */
function callStatement(procedure: Procedure, args: Record<string, unknown>, params: Params, limits: RestLimits): string {
  const given = procedure.params.filter((param) => param.name in args);
  const call = `public.${quoteIdent(procedure.name)}(${given.map((p) => `${quoteIdent(p.name)} := _a.${quoteIdent(p.name)}`).join(', ')})`;
  const from = given.length
    ? `from json_to_record(${params.add(JSON.stringify(args))}::json) as _a(${given.map((p) => `${quoteIdent(p.name)} ${p.type}`).join(', ')})`
    : '';
  if (procedure.returnsSet) {
    return boundedArray(`select to_json(_r)::text as _j ${from ? from + ',' : 'from'} lateral ${call} _r limit ${limits.maxRows}`, limits);
  }
  if (procedure.returns === 'composite') return `select to_json(_r)::text as body ${from ? from + ',' : 'from'} lateral ${call} _r`;
  if (procedure.returns === 'void') return `select ${call} is null as body ${from}`;
  return `select to_json(${call})::text as body ${from}`;
}

export const restArea: Area = async (app: FastifyInstance, ctx: ServiceContext) => {
  const limits: RestLimits = { ...DEFAULT_REST_LIMITS, ...ctx.restLimits };
  // Read once, at the first request after the migrations ran; a failed read is tried again.
  let catalogue: Promise<Catalogue> | null = null;
  const getCatalogue = () => (catalogue ??= readCatalogue(ctx.db).catch((error: unknown) => {
    catalogue = null;
    throw error;
  }));

  await app.register(async (scope) => {
    // An empty body counts as no arguments.
    parseJsonBodies(scope, () => new RestError(400, 'PGRST102', 'Empty or invalid json'));

    scope.setErrorHandler((error, _request, reply) => {
      const status = (error as { statusCode?: number }).statusCode;
      let rest: RestError;
      if (error instanceof RestError) rest = error;
      else if (isSchemaRefusal(error)) rest = new RestError(400, 'PGRST102', error.message);
      else if (status === 413) rest = new RestError(413, 'PGRST413', 'Payload Too Large');
      else if (status !== undefined && status >= 400 && status < 500 && !(error as { severity?: unknown }).severity) {
        // The framework's own refusals (an unreadable request) keep their status.
        rest = new RestError(status, 'PGRST102', error instanceof Error ? error.message : 'Bad request');
      } else rest = fromDatabaseError(error, true);
      if (rest.code === 'PGRST000') process.stderr.write(`rest: ${error instanceof Error ? error.stack : String(error)}\n`);
      reply.headers(rest.headers);
      return reply.code(rest.status).header('content-type', 'application/json; charset=utf-8').send(rest.body());
    });

    async function rpc(request: FastifyRequest<{ Params: { name: string }; Body?: Row | null }>, reply: FastifyReply, readOnly: boolean) {
      checkProfile(request);
      const args: Row = readOnly
        ? Object.fromEntries([...queryOf(request)].filter(([key]) => key !== 'apikey'))
        : request.body ?? {};
      const procedure = pickProcedure(await getCatalogue(), request.params.name, args);
      const params = new Params();
      const sql = callStatement(procedure, args, params, limits);
      const result = await asCaller<{ body: string; n?: string }>(ctx, request, readOnly, sql, params.values)
        .catch((error: unknown) => { throw answerTooLarge(error, limits); });
      const row = result.rows[0];
      if (request.params.name === 'server_clock') await holdClockReply(ctx, request);
      if (procedure.returns === 'void' && !procedure.returnsSet) return reply.code(204).send();
      if (procedure.returnsSet) return sendRows(reply, request, 200, row?.body ?? '[]', Number(row?.n ?? 0));
      return reply.code(200).header('content-type', 'application/json; charset=utf-8').send(row?.body ?? 'null');
    }

    scope.post<{ Params: { name: string }; Body: Row | null }>('/rest/v1/rpc/:name', { schema: { body: ARGUMENTS_BODY } }, (request, reply) => rpc(request, reply, false));
    scope.get<{ Params: { name: string } }>('/rest/v1/rpc/:name', (request, reply) => rpc(request, reply, true));

    scope.route<{ Params: { table: string } }>({
      method: ['GET', 'HEAD'],
      url: '/rest/v1/:table',
      handler: async (request, reply) => {
        checkProfile(request);
        const relation = relationOf(await getCatalogue(), request.params.table);
        const query = queryOf(request);
        const params = new Params();
        const columns = selectList(relation, query.get('select') ?? undefined);
        const where = whereClause(relation, query, params);
        // A larger or missing limit is cut to maxRows, as a hosted project does.
        const limit = Math.min(countParam('limit', query.get('limit')) ?? limits.maxRows, limits.maxRows);
        const offset = countParam('offset', query.get('offset')) ?? 0;
        const prefer = preferOf(request);
        const table = `public.${quoteIdent(relation.name)}`;
        const rows =
          `select to_json(_t)::text as _j from (select ${columns} from ${table} where ${where}${orderClause(relation, query.get('order'))}` +
          ` limit ${limit}${offset ? ` offset ${offset}` : ''}) _t`;
        const sql = boundedArray(rows, limits, prefer.countExact ? `, (select count(*) from ${table} where ${where})::text as total` : '');
        const result = await asCaller<{ body: string; n: string; total?: string }>(ctx, request, true, sql, params.values)
          .catch((error: unknown) => { throw answerTooLarge(error, limits); });
        const row = result.rows[0]!;
        const total = row.total !== undefined ? Number(row.total) : undefined;
        reply.header('content-range', contentRange(offset, Number(row.n), total));
        return sendRows(reply, request, 200, request.method === 'HEAD' ? '' : row.body, Number(row.n));
      },
    });

    scope.post<{ Params: { table: string }; Body: Row | Row[] }>('/rest/v1/:table', { schema: { body: INSERT_BODY } }, async (request, reply) => {
      checkProfile(request);
      const relation = relationOf(await getCatalogue(), request.params.table);
      const body = request.body;
      const rows = Array.isArray(body) ? body : [body];
      if (rows.length > limits.maxInsertRows) {
        throw new RestError(413, 'too_many_rows', `Höchstens ${limits.maxInsertRows} Zeilen auf einmal einfügen (gesendet: ${rows.length}).`);
      }
      const keys = Object.keys(rows[0] ?? {});
      if (rows.some((row) => Object.keys(row).sort().join(',') !== keys.slice().sort().join(','))) {
        throw new RestError(400, 'PGRST102', 'All object keys must match');
      }
      for (const key of keys) {
        if (!relation.columns.has(key)) {
          throw new RestError(400, 'PGRST204', `Could not find the '${key}' column of '${relation.name}' in the schema cache`);
        }
      }
      const query = queryOf(request);
      const prefer = preferOf(request);
      const params = new Params();
      const table = `public.${quoteIdent(relation.name)}`;
      const columns = keys.map(quoteIdent).join(', ');
      const source = `json_populate_recordset(null::${table}, ${params.add(JSON.stringify(rows))}::json)`;
      const insert = keys.length
        ? `insert into ${table} (${columns}) select ${columns} from ${source}`
        : `insert into ${table} select from ${source}`;
      if (!prefer.returnRepresentation) {
        await asCaller(ctx, request, false, insert, params.values);
        reply.header('content-range', '*/*');
        return reply.code(201).send();
      }
      const select = selectList(relation, query.get('select') ?? undefined);
      const sql = `with _i as (${insert} returning *) select coalesce(json_agg(_t), '[]')::text as body, count(_t)::text as n from (select ${select} from _i) _t`;
      const result = await asCaller<{ body: string; n: string }>(ctx, request, false, sql, params.values);
      const row = result.rows[0]!;
      reply.header('content-range', contentRange(0, Number(row.n)));
      return sendRows(reply, request, 201, row.body, Number(row.n));
    });

    /** An update of the columns of `update`, or a removal when it is null. */
    async function changeRows(request: FastifyRequest<{ Params: { table: string } }>, reply: FastifyReply, update: Row | null) {
      checkProfile(request);
      const relation = relationOf(await getCatalogue(), request.params.table);
      const query = queryOf(request);
      const params = new Params();
      const table = `public.${quoteIdent(relation.name)}`;
      let statement: string;
      if (update) {
        const keys = Object.keys(update);
        for (const key of keys) {
          if (!relation.columns.has(key)) throw new RestError(400, 'PGRST204', `Could not find the '${key}' column of '${relation.name}' in the schema cache`);
        }
        if (keys.length === 0) return reply.code(204).send();
        const columns = keys.map(quoteIdent).join(', ');
        const values = params.add(JSON.stringify(update));
        statement = `update ${table} set (${columns}) = (select ${columns} from json_populate_record(null::${table}, ${values}::json)) where ${whereClause(relation, query, params)}`;
      } else {
        statement = `delete from ${table} where ${whereClause(relation, query, params)}`;
      }
      const prefer = preferOf(request);
      const select = prefer.returnRepresentation ? selectList(relation, query.get('select') ?? undefined) : '';
      const sql = `with _c as (${statement} returning *) select coalesce(json_agg(_t), '[]')::text as body, count(_t)::text as n from (select ${select} from _c) _t`;
      const result = await asCaller<{ body: string; n: string }>(ctx, request, false, sql, params.values);
      const row = result.rows[0]!;
      reply.header('content-range', contentRange(0, Number(row.n)));
      if (!prefer.returnRepresentation) return reply.code(204).send();
      return sendRows(reply, request, 200, row.body, Number(row.n));
    }

    scope.patch<{ Params: { table: string }; Body: Row }>('/rest/v1/:table', { schema: { body: UPDATE_BODY } }, (request, reply) => changeRows(request, reply, request.body));
    scope.delete<{ Params: { table: string } }>('/rest/v1/:table', (request, reply) => changeRows(request, reply, null));
  });
};

/** The clock test setting: the reply to the delayed account leaves late, after the clock was read. */
async function holdClockReply(ctx: ServiceContext, request: FastifyRequest): Promise<void> {
  const delay = ctx.clockReplyDelay;
  if (!delay) return;
  const claims = await requestClaims(ctx, request);
  if (claims.email === delay.email) await new Promise((resolve) => setTimeout(resolve, delay.ms));
}
