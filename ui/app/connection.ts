// The service configuration: where it comes from, how it is checked, and the client made from it.
import {
  APP_CONFIG_MAX_CHARS,
  APP_CONFIG_PATH,
  DEFAULT_SERVICE_URL,
  PUBLISHABLE_KEY_PREFIX,
  REQUEST_TIMEOUT_MS,
  SERVER_STORAGE_KEY,
} from './config';
import type { ServerConfig } from '../service/client';
import { CONNECTION } from './texts';
import { startService } from './native';

type Fetch = typeof fetch;

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1']);

function decodeBase64Url(part: string): string | undefined {
  if (!/^[A-Za-z0-9_-]+$/.test(part)) return undefined;
  const base64 = part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '=');
  try {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return undefined;
  }
}

function isPublicKey(key: string): boolean {
  if (key.startsWith(PUBLISHABLE_KEY_PREFIX) && key.length > PUBLISHABLE_KEY_PREFIX.length) return true;
  const parts = key.split('.');
  if (parts.length !== 3) return false;
  const payload = decodeBase64Url(parts[1]!);
  if (payload === undefined) return false;
  try {
    const claims: unknown = JSON.parse(payload);
    return typeof claims === 'object' && claims !== null && !Array.isArray(claims) && (claims as { role?: unknown }).role === 'anon';
  } catch {
    return false;
  }
}

/**
 * Checks an address and a public key. Returns the configuration (the address reduced to its
 * origin), null when both are empty, or throws an Error with the German text.
 */
export function validateServer(address: string, key: string): ServerConfig | null {
  const trimmedAddress = address.trim();
  const trimmedKey = key.trim();
  if (trimmedAddress === '' && trimmedKey === '') return null;
  if (!isServiceAddress(trimmedAddress)) throw new Error(CONNECTION.httpsOnly);
  if (!isPublicKey(trimmedKey)) throw new Error(CONNECTION.publicKeyOnly);
  return { url: new URL(trimmedAddress).origin, key: trimmedKey };
}

/**
 * The address rule of every service the page talks to: an origin alone (the root path at
 * most), over HTTPS, or plain HTTP on this machine's loopback name or address.
 */
export function isServiceAddress(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  const loopback = LOOPBACK_HOSTS.has(url.hostname);
  const schemeAllowed = url.protocol === 'https:' || (url.protocol === 'http:' && loopback);
  // URL drops a bare "?" or "#"; the raw text still counts as a query or fragment.
  const hasQueryOrFragment = url.search !== '' || url.hash !== '' || /[?#]/.test(address);
  return schemeAllowed && url.username === '' && url.password === '' && !hasQueryOrFragment && url.pathname === '/';
}

/** The configuration to start with: a stored one the user entered, else null. */
export function loadServerConfig(storage?: Storage): ServerConfig | null {
  try {
    // Even reaching the page's storage can fail (storage blocked by the browser).
    const raw = (storage ?? localStorage).getItem(SERVER_STORAGE_KEY);
    if (raw === null) return null;
    const entry: unknown = JSON.parse(raw);
    if (typeof entry !== 'object' || entry === null) return null;
    const { url, key, source } = entry as { url?: unknown; key?: unknown; source?: unknown };
    if (source === 'auto' || typeof url !== 'string' || typeof key !== 'string') return null;
    return validateServer(url, key);
  } catch {
    return null;
  }
}

/** Stores the configuration; one from the configuration endpoint is marked "auto". */
export function storeServerConfig(config: ServerConfig, auto: boolean, storage: Storage = localStorage): void {
  const entry = auto ? { url: config.url, key: config.key, source: 'auto' } : { url: config.url, key: config.key };
  storage.setItem(SERVER_STORAGE_KEY, JSON.stringify(entry));
}

function countChars(text: string, limit: number): number {
  // Code units never undercount code points, so only a long text needs the exact count.
  return text.length <= limit ? text.length : [...text].length;
}

/**
 * The body as text, or null once it is certainly longer than `maxChars` characters; stops
 * reading there, so an endless or huge answer costs no more than that.
 */
async function readLimited(response: Response, maxChars: number): Promise<string | null> {
  const maxBytes = maxChars * 4; // no character takes more than four bytes in UTF-8
  if (!response.body) return response.text();
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      await reader.cancel().catch(() => undefined);
      return null;
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

/**
 * Origin of the default service: the one the desktop program was started with (the local
 * service), else the built-in one.
 */
export function defaultServiceUrl(): string {
  return startService() ?? DEFAULT_SERVICE_URL;
}

/** How a fetched configuration document failed; each caller has its own texts. */
export class ConfigDocumentError extends Error {
  constructor(readonly reason: 'status' | 'invalid', readonly status = 0) {
    super(reason === 'status' ? CONNECTION.configUnreachable : CONNECTION.configInvalid);
  }
}

/**
 * GETs `<origin>/app-config.json` (no cookies, no redirects, no cache, 8 seconds) and checks
 * the document: at most 16384 characters of JSON, an object whose `url` is exactly `origin`
 * and whose `key` passes `validateServer` (whose texts apply). A request that cannot be sent
 * rejects as the engine does; any other fault of the answer is a `ConfigDocumentError`.
 */
export async function fetchConfigDocument(origin: string, fetchFn: Fetch = fetch): Promise<ServerConfig> {
  const response = await fetchFn(origin + APP_CONFIG_PATH, {
    method: 'GET',
    credentials: 'omit',
    redirect: 'error',
    cache: 'no-store',
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  if (!response.ok) throw new ConfigDocumentError('status', response.status);
  const text = await readLimited(response, APP_CONFIG_MAX_CHARS);
  if (text === null || countChars(text, APP_CONFIG_MAX_CHARS) > APP_CONFIG_MAX_CHARS) throw new ConfigDocumentError('invalid');
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    throw new ConfigDocumentError('invalid');
  }
  if (typeof document !== 'object' || document === null || Array.isArray(document)) throw new ConfigDocumentError('invalid');
  const { url, key } = document as { url?: unknown; key?: unknown };
  if (url !== origin || typeof key !== 'string') throw new ConfigDocumentError('invalid');
  // The address and key rules reject with their own texts.
  const config = validateServer(url, key);
  if (!config) throw new ConfigDocumentError('invalid');
  return config;
}

/** Fetches and checks the default service's configuration document. */
export function fetchAppConfig(fetchFn: Fetch = fetch): Promise<ServerConfig> {
  return fetchConfigDocument(defaultServiceUrl(), fetchFn);
}

/** Health check of a private service before it is used. */
export async function checkServiceHealth(config: ServerConfig, fetchFn: Fetch = fetch): Promise<void> {
  const response = await fetchFn(config.url + '/auth/v1/health', {
    method: 'GET',
    headers: { apikey: config.key },
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  if (!response.ok) throw new Error(CONNECTION.healthFailed);
}
