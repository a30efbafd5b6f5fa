// The real local service for browser tests: a fresh data folder, on the loopback port the
// window's content policy allows for a plain-HTTP service (tests run one file at a time under
// the shared lock, so the port is free). Built by scripts/setup.sh (or scripts/service.sh --prepare).
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { ServiceApi } from './serviceApi';

const MAIN = fileURLToPath(new URL('../../service/server/dist/main.js', import.meta.url));
export const SERVICE_PORT = 55421;

/** What the local service prints when it is ready, with the service-role key read from the file it names. */
export interface LocalServiceKeys {
  url: string;
  anonKey: string;
  serviceRoleKey: string;
}

/** The ready line's address and keys; the service-role key comes from the owner-only file it names. */
export function readyKeys(line: string): LocalServiceKeys {
  const ready = JSON.parse(line) as { url: string; anonKey: string; serviceRoleKeyFile: string };
  return { url: ready.url, anonKey: ready.anonKey, serviceRoleKey: readFileSync(ready.serviceRoleKeyFile, 'utf8').trim() };
}

export interface LocalService extends LocalServiceKeys {
  /** Signs a user in; the access token. */
  signIn(email: string, password: string): Promise<string>;
  /** One call of the service's REST interface (below /rest/v1) with a user's token or the service role. */
  rest<T = unknown>(token: string | 'service', path: string, body?: unknown): Promise<T>;
  /** An object's bytes as the service role reads them; null when there is none. */
  object(bucket: string, path: string): Promise<Buffer | null>;
  /** Stores an object as the service role (the way the worker places files). */
  putObject(bucket: string, path: string, bytes: Uint8Array, type: string): Promise<void>;
  stop(): Promise<void>;
}

/** The second loopback port the content policy allows (a band's own service beside the usual one). */
export const OTHER_SERVICE_PORT = 54321;

export interface LocalServiceOptions {
  port?: number;
  /** Further settings of the service, e.g. `['--signup', 'invite']`. */
  args?: string[];
  /** Origins of the test pages that call the service (the harness's). */
  webOrigins?: string[];
}

export async function startLocalService(options: LocalServiceOptions = {}): Promise<LocalService> {
  if (!existsSync(MAIN)) throw new Error(`${MAIN} is missing: run scripts/service.sh --prepare first`);
  const data = mkdtempSync(join(tmpdir(), 'lyrafold-ui-service-'));
  const port = options.port ?? SERVICE_PORT;
  const child: ChildProcess = spawn(process.execPath, [MAIN, '--data', join(data, 'service'), '--port', String(port), ...(options.args ?? []),
    ...(options.webOrigins?.length ? ['--web-origin', options.webOrigins.join(',')] : [])], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr!.on('data', (chunk: Buffer) => void (errors += chunk.toString()));
  const ready = await new Promise<LocalServiceKeys>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => resolve(readyKeys(line)));
    child.once('exit', (code) => reject(new Error(`the local service ended (${code}): ${errors}`)));
  });
  const api = new ServiceApi(ready);
  return {
    ...ready,
    signIn: (email, password) => api.signIn(email, password),
    rest: (token, path, body) => api.request(body === undefined ? 'GET' : 'POST', '/rest/v1' + path, token, body as object | undefined),
    object: (bucket, path) => api.object(bucket, path),
    async putObject(bucket, path, bytes, type) {
      await api.upload('service', bucket, path, bytes, type);
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
}
