// The data folder: the database (PGlite) and the JWT secret, both owner-only, the two API keys
// signed with that secret at first start, and the service-role key alone for a local worker.
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, readFile, rename, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { signToken } from './auth/tokens.js';

export interface Keys {
  /** The public key (role anon), handed to pages. */
  anonKey: string;
  /** The service-role key (skips row-level security), for the processing worker only. */
  serviceRoleKey: string;
}

const SECRET_FILE = 'jwt-secret';
const KEYS_FILE = 'keys.json';
/** The service-role key alone, for a worker on the same machine (`--key-file`). */
export const SERVICE_ROLE_KEY_FILE = 'service-role.key';
const KEY_LIFETIME_SECONDS = 10 * 365 * 24 * 3600;

async function readIfExists(file: string): Promise<string | null> {
  try {
    return await readFile(file, 'utf8');
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === 'ENOENT') return null;
    throw error;
  }
}

/** Writes a new owner-only file; never replaces one that exists. */
async function writePrivate(file: string, text: string): Promise<void> {
  await writeFile(file, text, { mode: 0o600, flag: 'wx' });
}

/** Tightens a file or folder that others can read back to owner-only. */
async function keepPrivate(file: string, mode: number): Promise<void> {
  const info = await stat(file);
  if ((info.mode & 0o077) !== 0) await chmod(file, mode);
}

export interface DataFolder {
  dataDir: string;
  secret: Uint8Array;
  keys: Keys;
}

/** Opens (creating at first start) the data folder with its secret and keys. */
export async function openDataFolder(dataDir: string): Promise<DataFolder> {
  const dir = path.resolve(dataDir);
  await mkdir(dir, { recursive: true, mode: 0o700 });
  await keepPrivate(dir, 0o700);

  const secretFile = path.join(dir, SECRET_FILE);
  let secretText = await readIfExists(secretFile);
  if (secretText === null) {
    secretText = randomBytes(48).toString('base64url');
    await writePrivate(secretFile, secretText);
  }
  await keepPrivate(secretFile, 0o600);
  const secret = new TextEncoder().encode(secretText.trim());

  const keysFile = path.join(dir, KEYS_FILE);
  const stored = await readIfExists(keysFile);
  let keys: Keys;
  if (stored === null) {
    const iss = 'supabase';
    keys = {
      anonKey: await signToken(secret, { iss, role: 'anon' }, KEY_LIFETIME_SECONDS),
      serviceRoleKey: await signToken(secret, { iss, role: 'service_role' }, KEY_LIFETIME_SECONDS),
    };
    await writePrivate(keysFile, JSON.stringify(keys, null, 2) + '\n');
  } else {
    keys = JSON.parse(stored) as Keys;
  }
  await keepPrivate(keysFile, 0o600);
  return { dataDir: dir, secret, keys };
}

/** Writes `<data>/service-role.key` (owner-only, the key without a newline), replacing it whole. */
export async function writeServiceRoleKey(folder: DataFolder): Promise<string> {
  const file = path.join(folder.dataDir, SERVICE_ROLE_KEY_FILE);
  if ((await readIfExists(file)) === folder.keys.serviceRoleKey) {
    await keepPrivate(file, 0o600);
    return file;
  }
  const temporary = `${file}.${process.pid}.tmp`;
  await writeFile(temporary, folder.keys.serviceRoleKey, { mode: 0o600 });
  await chmod(temporary, 0o600);
  await rename(temporary, file);
  return file;
}
