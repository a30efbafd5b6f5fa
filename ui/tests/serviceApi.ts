// Calls of the local service's API made beside the page by the browser and desktop tests: as
// a member (with their access token) or as the service role, the way the worker calls it.
import type { LocalServiceKeys } from './localService';

/** The password of every test account. */
export const PASSWORD = 'ein-langes-passwort';

export interface Account {
  id: string;
  email: string;
  token: string;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class ServiceApi {
  constructor(private readonly service: LocalServiceKeys) {}

  /** One request; JSON bodies are sent as such, bytes and strings as they are. */
  async request<T>(method: string, path: string, token: string | 'service', body?: Uint8Array | string | object, headers: Record<string, string> = {}): Promise<T> {
    const key = token === 'service' ? this.service.serviceRoleKey : token;
    const raw = body instanceof Uint8Array || typeof body === 'string';
    const response = await fetch(this.service.url + path, {
      method,
      headers: {
        apikey: token === 'service' ? this.service.serviceRoleKey : this.service.anonKey,
        authorization: `Bearer ${key}`,
        ...(body === undefined || raw ? {} : { 'content-type': 'application/json' }),
        ...headers,
      },
      body: body === undefined ? undefined : raw ? (body as BodyInit) : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return (text === '' ? null : JSON.parse(text)) as T;
  }

  /** A new account `<name>@example.test`, signed in. */
  async signUp(name: string): Promise<Account> {
    const email = `${name}@example.test`;
    const session = await this.request<{ access_token: string; user: { id: string } }>('POST', '/auth/v1/signup', this.service.anonKey, { email, password: PASSWORD });
    return { id: session.user.id, email, token: session.access_token };
  }

  /** Signs an account in; its access token. */
  async signIn(email: string, password: string): Promise<string> {
    const session = await this.request<{ access_token: string }>('POST', '/auth/v1/token?grant_type=password', this.service.anonKey, { email, password });
    return session.access_token;
  }

  rpc<T = unknown>(token: string | 'service', name: string, args: object = {}): Promise<T> {
    return this.request<T>('POST', `/rest/v1/rpc/${name}`, token, args);
  }

  /** A procedure that answers one row (as a row or a list of one). */
  async rpcRow<T>(token: string | 'service', name: string, args: object): Promise<T> {
    const answer = await this.rpc<T | T[]>(token, name, args);
    const row = Array.isArray(answer) ? answer[0] : answer;
    if (!row) throw new Error(`${name} answered no row`);
    return row;
  }

  /** Rows of a table; `query` is PostgREST's, e.g. `id=eq.…`. */
  rows<T>(token: string | 'service', table: string, query: string): Promise<T[]> {
    return this.request<T[]>('GET', `/rest/v1/${table}?${query}`, token);
  }

  insert<T>(token: string, table: string, row: object): Promise<T[]> {
    return this.request<T[]>('POST', `/rest/v1/${table}`, token, row, { prefer: 'return=representation' });
  }

  upload(token: string | 'service', bucket: string, path: string, bytes: Uint8Array, type: string): Promise<unknown> {
    return this.request('POST', `/storage/v1/object/${bucket}/${path}`, token, bytes, { 'content-type': type });
  }

  /** An object's bytes as the service role reads them; null when there is none. */
  async object(bucket: string, path: string): Promise<Buffer | null> {
    const response = await fetch(`${this.service.url}/storage/v1/object/${bucket}/${path}`, {
      headers: { apikey: this.service.serviceRoleKey, authorization: `Bearer ${this.service.serviceRoleKey}` },
    });
    if (!response.ok) {
      const text = await response.text();
      if (text.includes('"NoSuchKey"')) return null;
      throw new Error(`${bucket}/${path}: ${response.status} ${text}`);
    }
    return Buffer.from(await response.arrayBuffer());
  }

  /** An object that must be there. */
  async download(bucket: string, path: string): Promise<Buffer> {
    const bytes = await this.object(bucket, path);
    if (!bytes) throw new Error(`${bucket}/${path} is missing`);
    return bytes;
  }

  /** Polls until `check` answers something; that answer. */
  async until<T>(what: string, check: () => Promise<T | null | undefined | false>, ms = 60_000): Promise<T> {
    const end = Date.now() + ms;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out: ${what}`);
      await sleep(250);
    }
  }
}
