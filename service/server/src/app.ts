// Builds the HTTP service: the Host and Origin checks, cross-origin answers, idle connections,
// the API key check, the configuration document, the start page and the areas (auth, rest; storage and the change feed plug in the same way).
import cors from '@fastify/cors';
import Fastify, { type FastifyInstance, type FastifyRequest } from 'fastify';
import path from 'node:path';
import type { Area, ServiceContext } from './context.js';
import { authArea, DEFAULT_AUTH_SETTINGS, type AuthSettings } from './auth/routes.js';
import { restArea } from './rest/routes.js';
import { realtimeArea } from './realtime/routes.js';
import { storageArea } from './storage/routes.js';
import { DEFAULT_STORAGE_LIMITS, type StorageLimits } from './storage/limits.js';
import { registerStartPage } from './start_page.js';
import { DEFAULT_IDLE_TIMEOUT_MS } from './edges.js';
import { AJV_OPTIONS, schemaErrorFormatter } from './json_bodies.js';

const API_PREFIXES = ['/auth/v1', '/rest/v1', '/storage/v1', '/realtime/v1'];

/** The areas of the service, in the order they are registered. */
export function areas(auth: AuthSettings = DEFAULT_AUTH_SETTINGS, storage: StorageLimits = DEFAULT_STORAGE_LIMITS): Area[] {
  return [authArea(auth), restArea, storageArea(storage), realtimeArea];
}

/**
 * Whether a request belongs to an area that needs a key. The router matches decoded paths
 * (`/%72est/v1/…` reaches the tables), so the check reads the route it matched and, for a path
 * that matched none, the decoded path with its dot segments and repeated slashes resolved.
 */
export function isApiRoute(route: string | undefined, url: string): boolean {
  const raw = url.split('?', 1)[0]!;
  let decoded = raw;
  try {
    decoded = decodeURIComponent(raw);
  } catch {
    // An undecodable path matches no route; it is checked as sent.
  }
  const normal = path.posix.normalize(decoded.replaceAll('\\', '/')).toLowerCase();
  return [route ?? '', raw, normal].some((candidate) =>
    API_PREFIXES.some((prefix) => candidate === prefix || candidate.startsWith(prefix + '/')));
}

export async function buildApp(ctx: ServiceContext, areaList: Area[] = areas(), idleTimeoutMs = DEFAULT_IDLE_TIMEOUT_MS): Promise<FastifyInstance> {
  // Behind the TLS proxy on the same machine, the client's address, scheme and host come from
  // its X-Forwarded-* headers; those headers are believed only from loopback peers.
  // A connection that sends and receives nothing for the idle time is closed: a half-sent
  // request does not hold its socket for good, while a long upload that keeps sending does.
  const app = Fastify({
    logger: false, bodyLimit: 8 * 1024 * 1024, forceCloseConnections: true, trustProxy: 'loopback',
    connectionTimeout: idleTimeoutMs,
    // Routes that take a JSON body declare its schema; each area answers a refusal in its shape.
    ajv: AJV_OPTIONS, schemaErrorFormatter,
  });

  // The Host header must name this service (see edges.ts), before anything else is read.
  app.addHook('onRequest', async (request, reply) => {
    if (!ctx.callers.hostAllowed(request.headers.host)) {
      return reply.code(421).header('connection', 'close').send({
        message: 'Unbekannter Host-Name: dieser Dienst antwortet nur unter seiner eigenen Adresse.',
      });
    }
  });

  // The page runs at lyrafold://app in the desktop program and at the configured web origins
  // in a browser; only those get cross-origin answers (without cookies). Calls of another
  // page are refused outright, also those a browser sends without asking first.
  const originOf = (request: FastifyRequest) => {
    const origin = request.headers.origin;
    return typeof origin === 'string' ? origin : undefined;
  };
  app.addHook('onRequest', async (request, reply) => {
    const origin = originOf(request);
    if (ctx.callers.originAllowed(origin)) {
      // A page on a public origin may reach a service on this machine or network once the
      // service says so in the preflight.
      if (request.method === 'OPTIONS' && request.headers['access-control-request-private-network'] === 'true') {
        reply.header('access-control-allow-private-network', 'true');
      }
      return;
    }
    // A preflight is answered without permission by the cross-origin handler below.
    if (request.method === 'OPTIONS') return;
    if (request.routeOptions.config?.public && request.method === 'GET') return;
    return reply.code(403).send({
      message: `Seiten von ${origin} dürfen diesen Dienst nicht aufrufen.`,
      hint: 'Die Adresse der Seite mit --web-origin (LYRAFOLD_WEB_ORIGINS) erlauben.',
    });
  });

  await app.register(cors, {
    origin: (origin, callback) => callback(null, origin !== undefined && ctx.callers.originAllowed(origin)),
    methods: ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'],
    exposedHeaders: [
      'Content-Range', 'Content-Location', 'Location', 'Preference-Applied', 'X-Supabase-Api-Version',
      'Upload-Offset', 'Upload-Length', 'Upload-Metadata', 'Upload-Expires', 'Tus-Version', 'Tus-Resumable',
      'Tus-Max-Size', 'Tus-Extension', 'Content-Length', 'Content-Type', 'Accept-Ranges', 'ETag',
    ],
    maxAge: 3600,
  });

  // Every API call carries one of the service's keys, in the header or as the parameter.
  app.addHook('onRequest', async (request, reply) => {
    if (request.method === 'OPTIONS' || request.routeOptions.config?.public) return;
    if (!isApiRoute(request.routeOptions.url, request.url)) return;
    const header = request.headers.apikey;
    const query = (request.query as Record<string, unknown> | undefined)?.apikey;
    const key = typeof header === 'string' ? header : typeof query === 'string' ? query : undefined;
    if (key === undefined) {
      return reply.code(401).send({ message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
    }
    if (!ctx.isApiKey(key)) {
      return reply.code(401).send({ message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
    }
  });

  app.get('/app-config.json', { config: { public: true } }, async (_request, reply) => {
    reply.header('cache-control', 'no-store');
    return { url: ctx.baseUrl, key: ctx.keys.anonKey };
  });

  registerStartPage(app, ctx);

  for (const area of areaList) await area(app, ctx);
  return app;
}
