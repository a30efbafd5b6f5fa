// Test helpers for the band's server behind HTTPS: a test certificate authority and a
// certificate for a name (openssl), Caddy started with the shipped Caddyfile (service/deploy/)
// and that certificate, a service behind it, and clients that trust the authority and reach
// the name at a chosen address.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import type { LookupFunction } from 'node:net';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import type { RunningService, ServiceOptions } from '../service.js';
import { startTestService, tempDir } from './services.js';

/** The Caddyfile a band's server uses, as shipped. */
export const SHIPPED_CADDYFILE = fileURLToPath(new URL('../../../deploy/Caddyfile', import.meta.url));
const SHIPPED_NAME = 'band.example.org';
const SHIPPED_UPSTREAM = '127.0.0.1:54321';

export function hasCaddy(): boolean {
  return spawnSync('caddy', ['version']).status === 0;
}

export interface TestCertificate {
  /** The folder holding all of it (remove it when done). */
  dir: string;
  /** The authority's certificate (PEM) clients trust. */
  ca: string;
  caFile: string;
  certFile: string;
  keyFile: string;
}

/** A certificate authority made for the run and a certificate it signed for `name`. */
export function makeTestCertificate(name: string, dir = tempDir('lyrafold-tls-')): TestCertificate {
  const file = (base: string) => path.join(dir, base);
  const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Lyrafold test authority', '-keyout', file('ca.key'), '-out', file('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${name}`,
    '-keyout', file('server.key'), '-out', file('server.csr'));
  writeFileSync(file('server.ext'), [
    `subjectAltName=${net.isIP(name) ? 'IP' : 'DNS'}:${name}`, 'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature', 'extendedKeyUsage=serverAuth', '',
  ].join('\n'));
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { dir, ca: readFileSync(file('ca.pem'), 'utf8'), caFile: file('ca.pem'), certFile: file('server.pem'), keyFile: file('server.key') };
}

export interface CaddyOptions {
  /** The band's name, as in its certificate. */
  name: string;
  certificate: TestCertificate;
  /** Where the service listens, host:port. */
  upstream: string;
  /** The address Caddy binds (default loopback) and its HTTPS port (default 443). */
  bind?: string;
  port?: number;
}

export interface RunningCaddy {
  /** https://<name>[:<port>] */
  url: string;
  /** What Caddy wrote to its standard error (for failure messages). */
  log(): string;
  stop(): Promise<void>;
}

/**
 * Starts Caddy with the shipped Caddyfile, changed only where a test must: the name (and port),
 * the given certificate instead of one from a certificate authority, the bind address, the
 * upstream, and global options that keep Caddy off port 80, the admin port and the user's home.
 */
export async function startCaddy(options: CaddyOptions): Promise<RunningCaddy> {
  const dir = tempDir('lyrafold-caddy-');
  const port = options.port ?? 443;
  const shipped = readFileSync(SHIPPED_CADDYFILE, 'utf8');
  if (!shipped.includes(`\n${SHIPPED_NAME} {`) || !shipped.includes(`reverse_proxy ${SHIPPED_UPSTREAM}`)) {
    throw new Error(`${SHIPPED_CADDYFILE} no longer has the site block this helper adapts`);
  }
  const site = `${options.name}:${port} {\n\tbind ${options.bind ?? '127.0.0.1'}\n\ttls ${options.certificate.certFile} ${options.certificate.keyFile}\n`;
  const config = [
    '{',
    '\tadmin off',
    '\tauto_https disable_redirects',
    '\tskip_install_trust',
    `\tstorage file_system ${path.join(dir, 'storage')}`,
    '}',
    shipped.replace(`\n${SHIPPED_NAME} {\n`, `\n${site}`).replace(`reverse_proxy ${SHIPPED_UPSTREAM}`, `reverse_proxy ${options.upstream}`),
  ].join('\n');
  const file = path.join(dir, 'Caddyfile');
  writeFileSync(file, config);

  let stderr = '';
  const child = spawn('caddy', ['run', '--config', file, '--adapter', 'caddyfile'], {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CONFIG_HOME: path.join(dir, 'config') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
  const exited = new Promise<number | null>((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };

  // Ready once the port accepts connections.
  const bind = options.bind ?? '127.0.0.1';
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`caddy ended at start:\n${stderr}`);
    const open = await new Promise<boolean>((resolve) => {
      const socket = net.connect(port, bind, () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (open) break;
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`caddy did not listen on ${bind}:${port}:\n${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { url: port === 443 ? `https://${options.name}` : `https://${options.name}:${port}`, log: () => stderr, stop };
}

/** A free TCP port on the loopback address. */
export async function freePort(host = '127.0.0.1'): Promise<number> {
  const server = net.createServer();
  await new Promise<void>((resolve) => server.listen(0, host, resolve));
  const { port } = server.address() as net.AddressInfo;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export interface BandServer {
  service: RunningService & { dataDir: string };
  caddy: RunningCaddy;
  /** The address members use: https://<name>:<port> */
  url: string;
  stop(): Promise<void>;
}

/**
 * The band's server as deployed: the service on loopback with its public address set, Caddy in
 * front with the given certificate. `service` options go to the service (sign-up mode, data…).
 */
export async function startBandServer(options: Omit<CaddyOptions, 'upstream'> & { service?: Partial<ServiceOptions> }): Promise<BandServer> {
  const port = options.port ?? 443;
  const publicUrl = port === 443 ? `https://${options.name}` : `https://${options.name}:${port}`;
  const service = await startTestService({ ...options.service, host: '127.0.0.1', publicUrl });
  let caddy: RunningCaddy;
  try {
    caddy = await startCaddy({ ...options, upstream: new URL(service.url).host });
  } catch (error) {
    await service.stop();
    throw error;
  }
  return {
    service, caddy, url: caddy.url,
    async stop() {
      await caddy.stop();
      await service.stop();
    },
  };
}

/** A name lookup that answers `address` for every name (the test's own resolution). */
export function lookupAs(address: string): LookupFunction {
  const family = net.isIP(address) || 4;
  return ((_hostname: string, options: { all?: boolean }, callback: (...args: unknown[]) => void) => {
    if (options?.all) callback(null, [{ address, family }]);
    else callback(null, address, family);
  }) as LookupFunction;
}

export interface TrustOptions {
  /** Authority certificates (PEM) to trust, instead of the system's. */
  ca: string;
  /** How names are resolved (default: the system's). */
  lookup?: LookupFunction;
}

/**
 * A `fetch` over node:https that trusts the given authority (Node's built-in fetch takes no CA).
 * Bodies are read whole; enough for API calls in tests.
 */
export function trustingFetch(trust: TrustOptions): typeof fetch {
  return async (input, init) => {
    const request = new Request(input, init);
    const body = request.body ? Buffer.from(await request.arrayBuffer()) : undefined;
    const url = new URL(request.url);
    if (url.protocol !== 'https:') throw new TypeError(`fetch failed: ${url.protocol} is not HTTPS`);
    return new Promise<Response>((resolve, reject) => {
      const outgoing = https.request(url, {
        method: request.method, headers: Object.fromEntries(request.headers), ca: trust.ca, lookup: trust.lookup, signal: request.signal,
      }, (incoming) => {
        const chunks: Buffer[] = [];
        incoming.on('data', (chunk: Buffer) => chunks.push(chunk));
        incoming.on('error', reject);
        incoming.on('end', () => {
          const headers = new Headers();
          for (const [key, value] of Object.entries(incoming.headers)) {
            for (const one of Array.isArray(value) ? value : [value]) if (one !== undefined) headers.append(key, one);
          }
          const status = incoming.statusCode ?? 0;
          const empty = [101, 204, 205, 304].includes(status) || request.method === 'HEAD';
          resolve(new Response(empty ? null : Buffer.concat(chunks), { status, statusText: incoming.statusMessage, headers }));
        });
      });
      outgoing.on('error', (error) => reject(new TypeError(`fetch failed: ${error.message}`)));
      outgoing.end(body);
    });
  };
}

/** A WebSocket class (for the change-feed client) that trusts the given authority. */
export function trustingWebSocket(trust: TrustOptions): typeof WebSocket {
  return class extends WebSocket {
    constructor(address: string | URL, protocols?: string | string[]) {
      super(address, protocols, { ca: trust.ca, lookup: trust.lookup });
    }
  } as typeof WebSocket;
}
