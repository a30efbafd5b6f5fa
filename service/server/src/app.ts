// Builds the HTTP service: cross-origin answers, the API key check, the configuration
// document, the start page and the areas (auth, rest; storage and the change feed plug in the same way).
import cors from '@fastify/cors';
import Fastify, { type FastifyInstance } from 'fastify';
import type { Area, ServiceContext } from './context.js';
import { authArea, DEFAULT_AUTH_SETTINGS, type AuthSettings } from './auth/routes.js';
import { restArea } from './rest/routes.js';
import { realtimeArea } from './realtime/routes.js';
import { storageArea } from './storage/routes.js';
import { DEFAULT_STORAGE_LIMITS, type StorageLimits } from './storage/limits.js';
import { registerStartPage } from './start_page.js';

const API_PREFIXES = ['/auth/v1', '/rest/v1', '/storage/v1', '/realtime/v1'];

/** The areas of the service, in the order they are registered. */
export function areas(auth: AuthSettings = DEFAULT_AUTH_SETTINGS, storage: StorageLimits = DEFAULT_STORAGE_LIMITS): Area[] {
  return [authArea(auth), restArea, storageArea(storage), realtimeArea];
}

export async function buildApp(ctx: ServiceContext, areaList: Area[] = areas()): Promise<FastifyInstance> {
  // Behind the TLS proxy on the same machine, the client's address, scheme and host come from
  // its X-Forwarded-* headers; those headers are believed only from loopback peers.
  const app = Fastify({ logger: false, bodyLimit: 8 * 1024 * 1024, forceCloseConnections: true, trustProxy: 'loopback' });

  // The page runs at lyrafold://app in the desktop program and at its own origin in a browser;
  // like a hosted project, any origin may call, without cookies.
  await app.register(cors, {
    origin: '*',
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
    const path = request.url.split('?', 1)[0]!;
    if (!API_PREFIXES.some((prefix) => path === prefix || path.startsWith(prefix + '/'))) return;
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
