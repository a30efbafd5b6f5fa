// Browser-test harness: serves the built page with the window's content policy, plays a small
// loopback service (configuration, auth) and a fake desktop shell, and drives Debian's
// Chromium through playwright-core.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { build, type InlineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { VERSION } from '../vite.config';

export const DIST = fileURLToPath(new URL('../dist/', import.meta.url));

/** The policy the desktop shell sends, with the shell's own page origin as 'self'. */
export const CSP = [
  "default-src 'self'",
  "connect-src 'self' ipc: ipc://localhost https: wss: http://localhost:54321 ws://localhost:54321 http://127.0.0.1:54321 ws://127.0.0.1:54321 http://localhost:55421 ws://localhost:55421 http://127.0.0.1:55421 ws://127.0.0.1:55421",
  "img-src 'self' data:",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
].join('; ');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

function b64url(value: unknown): string {
  return Buffer.from(JSON.stringify(value)).toString('base64url');
}

export function jwt(claims: Record<string, unknown>): string {
  return `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}.c2lnbmF0dXJl`;
}

export const ANON_KEY = jwt({ iss: 'supabase', role: 'anon' });
export const SERVICE_KEY = jwt({ iss: 'supabase', role: 'service_role' });
export const USER = { email: 'mia@example.org', password: 'richtig-und-lang-genug', id: '7d3c1c4e-0d7b-4c3e-9f0e-8a2f6f7b1a11' };
/** A second account, for a change of user within one run. */
export const OTHER_USER = { email: 'ben@example.org', password: 'auch-richtig-und-lang', id: '1f0a9e8d-7c6b-4a5f-8e4d-3c2b1a0f9e8d' };

export interface NativeCall {
  name: string;
  args: unknown;
}

/**
 * A scripted native command: returns the reply (bytes for a raw-bytes reply), or throws a
 * string, which becomes the command's failure text.
 */
export type NativeHandler = (args: Record<string, unknown>) => unknown;

export interface Harness {
  origin: string;
  /** Every command the page sent to the fake bridge, in order. */
  nativeCalls: NativeCall[];
  /** Commands the fake bridge answers beyond runtime_info and audio_stop, by name. */
  native: Map<string, NativeHandler>;
  /** Paths of every auth request the service saw. */
  authRequests: string[];
  close(): Promise<void>;
}

async function body(request: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString('utf8');
}

function send(response: ServerResponse, status: number, value: unknown, headers: Record<string, string> = {}) {
  response.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  response.end(value === undefined ? '' : JSON.stringify(value));
}

function session(USER: { email: string; id: string }): Record<string, unknown> {
  const now = Math.floor(Date.now() / 1000);
  const user = {
    id: USER.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: USER.email,
    app_metadata: { provider: 'email' },
    user_metadata: {},
    created_at: new Date().toISOString(),
  };
  return {
    access_token: jwt({ sub: USER.id, role: 'authenticated', exp: now + 3600, email: USER.email }),
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: now + 3600,
    refresh_token: 'refresh-1',
    user,
  };
}

async function service(request: IncomingMessage, response: ServerResponse, url: URL, harness: Harness) {
  const auth = { 'X-Supabase-Api-Version': '2024-01-01' };
  harness.authRequests.push(url.pathname);
  if (request.headers.apikey !== ANON_KEY) return send(response, 401, { message: 'Invalid API key' });
  if (url.pathname === '/auth/v1/health' && request.method === 'GET') return send(response, 200, { name: 'GoTrue' });
  if (url.pathname === '/auth/v1/token' && request.method === 'POST') {
    const { email, password } = JSON.parse(await body(request)) as { email: string; password: string };
    const account = [USER, OTHER_USER].find((a) => a.email === email && a.password === password);
    if (account) return send(response, 200, session(account), auth);
    return send(response, 400, { code: 'invalid_credentials', message: 'Invalid login credentials' }, auth);
  }
  if (url.pathname === '/auth/v1/signup' && request.method === 'POST') {
    const { email } = JSON.parse(await body(request)) as { email: string };
    // The account waits for its e-mail confirmation: a user, no session.
    return send(response, 200, { id: 'f0e1d2c3-b4a5-4968-8776-655443322110', aud: 'authenticated', role: '', email, identities: [{ id: 'x' }], confirmation_sent_at: new Date().toISOString(), created_at: new Date().toISOString(), app_metadata: {}, user_metadata: {} }, auth);
  }
  if (url.pathname === '/auth/v1/logout' && request.method === 'POST') {
    response.writeHead(204).end();
    return;
  }
  send(response, 404, { message: 'not here' });
}

/** Answers a request the harness itself does not serve; false leaves it to the harness. */
export type Extension = (request: IncomingMessage, response: ServerResponse, url: URL) => Promise<boolean> | boolean;

/** A native command played by a test: its JSON result, or a thrown text as the command's failure. */
export type NativeCommand = (args: Record<string, unknown>) => unknown;

export interface HarnessOptions {
  /** Further service paths (tables, procedures, storage) below /rest/v1/ and /storage/v1/. */
  service?: Extension;
  /** Further native commands of the fake desktop bridge. */
  native?: Record<string, NativeCommand>;
  /** A fixed port, for a service that must name the page's origin before the test starts; default any free one. */
  port?: number;
}

/**
 * The fake shell's side of a command call: the same message and reply the desktop program's
 * script-message handler takes and gives ({cmd, args} in; {ok, value | bytes | error} out).
 */
async function answerCall(message: string, harness: Harness): Promise<string> {
  const call = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
  const { cmd: name, args } = call;
  harness.nativeCalls.push({ name, args });
  const handler = harness.native.get(name);
  try {
    let value: unknown;
    if (handler) value = await handler(args ?? {});
    else if (name === 'runtime_info') value = { platform: 'linux', architecture: 'x86_64', version: '0.1.0', audioEngine: 'test' };
    else if (name === 'audio_stop') value = null;
    else throw `Command ${name} not found`;
    if (value instanceof Uint8Array) return JSON.stringify({ ok: true, bytes: Buffer.from(value).toString('base64') });
    return JSON.stringify({ ok: true, value: value ?? null });
  } catch (failure) {
    return JSON.stringify({ ok: false, error: typeof failure === 'string' ? failure : String(failure) });
  }
}

/** Reads a request body as JSON (for extensions). */
export async function jsonBody(request: IncomingMessage): Promise<unknown> {
  const text = await body(request);
  return text === '' ? null : JSON.parse(text);
}

/** Serves `dist` (the built page unless a test built its own fixture page). */
export async function startHarness(dist = DIST, options: HarnessOptions = {}): Promise<Harness> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`${dist} is missing: run \`npm run build\` first`);
  const harness: Harness = {
    origin: '',
    nativeCalls: [],
    native: new Map(Object.entries(options.native ?? {})),
    authRequests: [],
    close: async () => undefined,
  };
  const server: Server = createServer((request, response) => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    if (url.pathname.startsWith('/auth/v1/')) return void service(request, response, url, harness);
    if (options.service && (url.pathname.startsWith('/rest/v1/') || url.pathname.startsWith('/storage/v1/'))) {
      const extension = options.service;
      void (async () => {
        if (!(await extension(request, response, url))) send(response, 404, { message: 'not here' });
      })().catch((failure: unknown) => send(response, 500, { message: String(failure) }));
      return;
    }
    const path = normalize(url.pathname === '/' ? '/index.html' : url.pathname);
    readFile(join(dist, path)).then(
      (data) => {
        response.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
        response.end(data);
      },
      () => {
        response.writeHead(404).end();
      },
    );
  });
  await new Promise<void>((resolve) => server.listen(options.port ?? 0, '127.0.0.1', resolve));
  const address = server.address();
  if (typeof address !== 'object' || address === null) throw new Error('no server address');
  harness.origin = `http://127.0.0.1:${address.port}`;
  harness.close = () => new Promise((resolve) => server.close(() => resolve()));
  return harness;
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/** Failures the fake shell can play. */
export interface DesktopFaults {
  registerFails?: boolean;
  destroyFails?: boolean;
}

export interface PageOptions {
  /** A configuration the user entered earlier, stored before the page starts. */
  stored?: { url: string; key: string; source?: string };
  /** Pretend to be the desktop program: inject the shell's global, its calls answered by the harness. */
  desktop?: boolean | DesktopFaults;
  /** With `desktop`: the service origin the program was started with (--service). */
  defaultService?: string;
  /** Further origins the page may reach (a real local service). */
  allow?: string[];
}

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  /** Every URL the page requested. */
  requests: string[];
  /** Content-policy violations reported by the page. */
  violations(): Promise<string[]>;
  /** Deliver a window close request as the shell would. */
  requestClose(): Promise<void>;
  /** How often the page destroyed the window. */
  destroyed(): Promise<number>;
}

export async function openPage(browser: Browser, harness: Harness, options: PageOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({ locale: 'de-DE' });
  // No request leaves the machine: everything but the test server is refused unless a test
  // routes it itself.
  const reachable = new Set([harness.origin, ...(options.allow ?? [])]);
  await context.route(
    (url) => !reachable.has(url.origin),
    (route) => route.abort('internetdisconnected'),
  );
  if (options.desktop) await context.exposeBinding('__lyrafoldCall', (_source, message: string) => answerCall(message, harness));
  await context.addInitScript(
    ({ stored, desktop, defaultService }) => {
      const w = window as unknown as Record<string, unknown>;
      const violations: string[] = [];
      w.__violations = violations;
      document.addEventListener('securitypolicyviolation', (event) => violations.push(`${event.violatedDirective} ${event.blockedURI}`));
      if (stored && !sessionStorage.getItem('seeded')) {
        localStorage.setItem('lyrafold.server', JSON.stringify(stored));
        sessionStorage.setItem('seeded', '1');
      }
      if (desktop) {
        const faults: DesktopFaults = desktop === true ? {} : desktop;
        const listeners = new Set<() => void>();
        const probe = { destroyed: 0, listeners };
        w.__probe = probe;
        const send = w.__lyrafoldCall as (message: string) => Promise<string>;
        const fromBase64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer;
        w.__LYRAFOLD__ = Object.freeze({
          desktop: true,
          ...(defaultService ? { defaultService } : {}),
          // As the desktop program's call: one message, one reply line.
          invoke(name: string, args: unknown) {
            return send(JSON.stringify({ cmd: String(name), args: args ?? {} })).then((text) => {
              const reply = JSON.parse(text) as { ok: boolean; value?: unknown; bytes?: string; error?: unknown };
              if (!reply.ok) throw reply.error;
              return reply.bytes !== undefined ? fromBase64(reply.bytes) : reply.value;
            });
          },
          onCloseRequested(cb: () => void) {
            if (faults.registerFails) throw new Error('no window');
            listeners.add(cb);
            return () => listeners.delete(cb);
          },
          destroyWindow() {
            if (faults.destroyFails) throw new Error('window is busy');
            probe.destroyed += 1;
          },
        });
      }
    },
    { stored: options.stored, desktop: options.desktop ?? false, defaultService: options.defaultService },
  );
  const page = await context.newPage();
  const requests: string[] = [];
  page.on('request', (request) => requests.push(request.url()));
  return {
    page,
    context,
    requests,
    violations: () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
    requestClose: () =>
      page.evaluate(() => {
        const probe = (window as unknown as { __probe: { listeners: Set<() => void> } }).__probe;
        if (probe.listeners.size === 0) throw new Error('no close listener registered');
        probe.listeners.forEach((cb) => cb());
      }),
    destroyed: () => page.evaluate(() => (window as unknown as { __probe: { destroyed: number } }).__probe.destroyed),
  };
}

/**
 * Builds a test page from a folder under tests/fixtures/ into a fresh temporary folder and
 * returns that folder; `config` adds to the plain React build (plugins, aliases, defines).
 */
export async function buildFixture(name: string, config: InlineConfig = {}): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), `lyrafold-${name}-`));
  await build({
    ...config,
    configFile: false,
    root: fileURLToPath(new URL(`./fixtures/${name}/`, import.meta.url)),
    base: '/',
    logLevel: 'silent',
    plugins: [react(), ...(config.plugins ?? [])],
    // The shell shows the version; a fixture's own settings come on top.
    define: { __LYRAFOLD_VERSION__: JSON.stringify(VERSION), ...config.define },
    build: { outDir, emptyOutDir: true, modulePreload: { polyfill: false } },
  });
  return outDir;
}
