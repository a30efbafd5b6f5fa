// The service's settings: each command-line flag can also be given as the environment
// variable LYRAFOLD_<FLAG> (upper case, `-` as `_`), e.g. `--public-url` as
// LYRAFOLD_PUBLIC_URL (--web-origin, which may be repeated, as LYRAFOLD_WEB_ORIGINS with commas);
// a flag wins over its variable. Bad values end the start with a German
// sentence naming the setting (exit status 2 in main.ts).
import { isIP } from 'node:net';
import { parseArgs } from 'node:util';
import { LIMITS } from './limits.js';

export type SignupMode = 'everyone' | 'invite' | 'allowlist';
export const SIGNUP_MODES: readonly SignupMode[] = ['everyone', 'invite', 'allowlist'];

export const MB = 1024 * 1024;
/** The largest song the database registers (songs.size_bytes) and the page accepts. */
export const MAX_SONG_MB = LIMITS.song.maxBytes / MB;
/** The limit of any object outside the songs bucket, and the largest take allowed. */
export const DEFAULT_TAKE_MB = 1024;

export interface Settings {
  dataDir: string;
  host: string;
  port: number;
  databaseUrl?: string;
  /** The origin members reach the service by (no trailing slash), when it differs from host:port. */
  publicUrl?: string;
  /** Origins of web pages that may call the service (the desktop page and the public URL always may). */
  webOrigins: string[];
  signup: SignupMode;
  /** Lower-cased addresses that may make an account in modes `invite` and `allowlist`. */
  signupAllow: string[];
  maxSongMb: number;
  maxTakeMb: number;
  /** 0: no quota. */
  bandQuotaMb: number;
  confirmEmail: boolean;
  /** Accounts one client address may make per hour (0: no limit). */
  signupRate: number;
  /** The longest back-off between sign-in attempts at one account, in seconds. */
  signInMaxDelay: number;
  printKeys: boolean;
  /** Test setting (flag only): the service clock answers this account that many ms late. */
  clockReplyDelay?: { email: string; ms: number };
}

export class SettingsError extends Error {}

const OPTIONS = {
  data: { type: 'string' },
  host: { type: 'string' },
  port: { type: 'string' },
  'database-url': { type: 'string' },
  'public-url': { type: 'string' },
  'web-origin': { type: 'string', multiple: true },
  signup: { type: 'string' },
  'signup-allow': { type: 'string' },
  'max-song-mb': { type: 'string' },
  'max-take-mb': { type: 'string' },
  'band-quota-mb': { type: 'string' },
  'confirm-email': { type: 'boolean' },
  'signup-rate': { type: 'string' },
  'sign-in-max-delay': { type: 'string' },
  // Actions and test settings, not read from the environment.
  'print-keys': { type: 'boolean' },
  'test-clock-delay': { type: 'string' },
} as const;

type Flag = keyof typeof OPTIONS;
const FLAG_ONLY: ReadonlySet<Flag> = new Set(['print-keys', 'test-clock-delay']);

// A flag that may be repeated takes a comma-separated list in its variable, named in the plural.
const ENV_NAMES: Readonly<Record<string, string>> = { 'web-origin': 'LYRAFOLD_WEB_ORIGINS' };
export const envName = (flag: string) => ENV_NAMES[flag] ?? `LYRAFOLD_${flag.toUpperCase().replaceAll('-', '_')}`;

const EMAIL = /^[^\s@,]+@[^\s@,]+\.[^\s@,]+$/;

export function isLoopbackHost(host: string): boolean {
  const bare = host.replace(/^\[(.*)\]$/, '$1').toLowerCase();
  if (bare === 'localhost' || bare === '::1') return true;
  return isIP(bare) === 4 && bare.startsWith('127.');
}

/** Reads the settings from the command-line arguments (after the program name) and the environment. */
export function readSettings(args: string[], env: NodeJS.ProcessEnv = {}): Settings {
  let values: Partial<Record<Flag, string | boolean | string[]>>;
  try {
    values = parseArgs({ args, options: OPTIONS, strict: true, allowPositionals: false }).values;
  } catch (error) {
    throw new SettingsError(`Unbekannte oder unvollständige Angabe: ${(error as Error).message}`);
  }
  const text = (flag: Flag): { value: string; from: string } | undefined => {
    const given = values[flag];
    if (Array.isArray(given)) return { value: given.join(','), from: `--${flag}` };
    if (typeof given === 'string') return { value: given, from: `--${flag}` };
    const fromEnv = FLAG_ONLY.has(flag) ? undefined : env[envName(flag)];
    if (fromEnv !== undefined && fromEnv !== '') return { value: fromEnv, from: envName(flag) };
    return undefined;
  };
  const flagOn = (flag: Flag): boolean => {
    const given = values[flag];
    if (typeof given === 'boolean') return given;
    const fromEnv = FLAG_ONLY.has(flag) ? undefined : env[envName(flag)];
    if (fromEnv === undefined || fromEnv === '') return false;
    const word = fromEnv.trim().toLowerCase();
    if (['1', 'true', 'yes', 'on'].includes(word)) return true;
    if (['0', 'false', 'no', 'off'].includes(word)) return false;
    throw new SettingsError(`${envName(flag)}: „${fromEnv}“ ist kein Schalterwert (true oder false).`);
  };
  const whole = (flag: Flag, fallback: number, min: number, max: number): number => {
    const given = text(flag);
    if (!given) return fallback;
    const number = /^\d+$/.test(given.value.trim()) ? Number(given.value.trim()) : NaN;
    if (!Number.isSafeInteger(number) || number < min || number > max) {
      throw new SettingsError(`${given.from}: „${given.value}“ ist keine ganze Zahl von ${min} bis ${max}.`);
    }
    return number;
  };

  const data = text('data');
  if (!data) throw new SettingsError(`Der Datenordner fehlt: --data <Ordner> oder ${envName('data')} angeben.`);
  const host = text('host')?.value.trim() ?? '127.0.0.1';
  if (host === '' || /[\s/@#?]/.test(host)) throw new SettingsError(`--host: „${host}“ ist keine gültige Adresse.`);
  const port = whole('port', 54321, 0, 65535);

  const databaseUrl = text('database-url');
  if (databaseUrl && !/^postgres(ql)?:\/\//.test(databaseUrl.value)) {
    // The address may carry a password: only its start is named.
    throw new SettingsError(`${databaseUrl.from}: eine PostgreSQL-Adresse beginnt mit postgres:// oder postgresql://.`);
  }

  const publicUrl = text('public-url');
  const origin = publicUrl ? readOrigin(publicUrl.value, publicUrl.from) : undefined;

  const webOriginText = text('web-origin');
  const webOrigins = webOriginText
    ? [...new Set(webOriginText.value.split(',').map((entry) => entry.trim()).filter((entry) => entry !== '')
      .map((entry) => readWebOrigin(entry, webOriginText.from)))]
    : [];

  // A service members reach from elsewhere makes accounts only by invite unless told otherwise.
  const reachable = !isLoopbackHost(host) || (origin !== undefined && !isLoopbackHost(new URL(origin).hostname));
  const signupText = text('signup');
  const signup = (signupText?.value.trim().toLowerCase() ?? (reachable ? 'invite' : 'everyone')) as SignupMode;
  if (!SIGNUP_MODES.includes(signup)) {
    throw new SettingsError(`${signupText!.from}: „${signupText!.value}“ ist keine Anmelderegel (everyone, invite oder allowlist).`);
  }

  const allow = text('signup-allow');
  const signupAllow = allow ? readAddresses(allow.value, allow.from) : [];
  if (signup === 'allowlist' && signupAllow.length === 0) {
    throw new SettingsError(`Mit der Anmelderegel allowlist muss --signup-allow (${envName('signup-allow')}) mindestens eine E-Mail-Adresse nennen.`);
  }

  const delay = typeof values['test-clock-delay'] === 'string' ? values['test-clock-delay'] : undefined;
  return {
    dataDir: data.value,
    host,
    port,
    databaseUrl: databaseUrl?.value,
    publicUrl: origin,
    webOrigins,
    signup,
    signupAllow,
    maxSongMb: whole('max-song-mb', MAX_SONG_MB, 1, MAX_SONG_MB),
    maxTakeMb: whole('max-take-mb', DEFAULT_TAKE_MB, 1, DEFAULT_TAKE_MB),
    bandQuotaMb: whole('band-quota-mb', 0, 0, 1024 * 1024 * 1024),
    confirmEmail: flagOn('confirm-email'),
    signupRate: whole('signup-rate', 30, 0, 1_000_000),
    signInMaxDelay: whole('sign-in-max-delay', 30, 1, 3600),
    printKeys: flagOn('print-keys'),
    clockReplyDelay: delay === undefined ? undefined : readClockDelay(delay),
  };
}

/** An HTTPS origin (HTTP only on a loopback host), without path, query, fragment or user. */
function readOrigin(value: string, from: string): string {
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    throw new SettingsError(`${from}: „${value}“ ist keine Adresse (z. B. https://band.example.org).`);
  }
  if (url.username || url.password || url.search || url.hash || url.pathname !== '/' || value.trim().endsWith('?') || value.trim().endsWith('#')) {
    throw new SettingsError(`${from}: nur Schema, Name und gegebenenfalls Port angeben, ohne Pfad (z. B. https://band.example.org).`);
  }
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopbackHost(url.hostname))) {
    throw new SettingsError(`${from}: die öffentliche Adresse muss mit https:// beginnen (http:// nur auf diesem Rechner selbst).`);
  }
  return url.origin;
}

/** A web page's origin (scheme, name, port), as browsers send it in the Origin header. */
function readWebOrigin(value: string, from: string): string {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new SettingsError(`${from}: „${value}“ ist keine Adresse (z. B. https://band.example.org).`);
  }
  if (!['http:', 'https:'].includes(url.protocol) || url.username || url.password || url.search || url.hash || url.pathname !== '/' || /[?#]$/.test(value)) {
    throw new SettingsError(`${from}: „${value}“ ist kein Ursprung einer Webseite (nur http(s)://Name[:Port], ohne Pfad).`);
  }
  return url.origin;
}

function readAddresses(value: string, from: string): string[] {
  const addresses = value.split(',').map((entry) => entry.trim().toLowerCase()).filter((entry) => entry !== '');
  const bad = addresses.find((entry) => !EMAIL.test(entry) || entry.length > 254);
  if (bad !== undefined) throw new SettingsError(`${from}: „${bad}“ ist keine E-Mail-Adresse.`);
  return [...new Set(addresses)];
}

function readClockDelay(value: string): { email: string; ms: number } {
  const match = /^(.+)=(\d+)$/.exec(value);
  if (!match) throw new SettingsError(`--test-clock-delay: „${value}“ (erwartet <E-Mail>=<ms>)`);
  return { email: match[1]!, ms: Number(match[2]) };
}
