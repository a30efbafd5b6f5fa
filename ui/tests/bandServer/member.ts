// What both phases of the two-host test share: the band's address as the member sees it, the
// API beside the page, signed downloads and the file the phases hand over.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ServiceApi } from '../serviceApi';

function setting(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run scripts/band-server-test.sh`);
  return value;
}

/** https://band.test – reachable only inside the member's namespace. */
export const BAND = setting('LYRAFOLD_BAND_URL');
/** The folder in which the first phase leaves what the second checks. */
const STATE = setting('LYRAFOLD_BAND_STATE');
/** The port of the member's page (http://127.0.0.1:<port>), which the band's service allows as a web origin. */
export const PAGE_PORT = Number(setting('LYRAFOLD_BAND_PAGE_PORT'));
/** build/shell/lyrafold-cmd */
export const CMD = setting('LYRAFOLD_CMD');

export const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

/** The band's configuration document, checked to name the band's address; the API beside the page. */
export async function bandApi(): Promise<{ api: ServiceApi; key: string }> {
  const response = await fetch(`${BAND}/app-config.json`);
  if (!response.ok) throw new Error(`${BAND}/app-config.json: ${response.status}`);
  const config = (await response.json()) as { url: string; key: string };
  if (config.url !== BAND) throw new Error(`the band's service names itself ${config.url}`);
  // Only member calls: the service role is never used from the member's side.
  return { api: new ServiceApi({ url: BAND, anonKey: config.key, serviceRoleKey: '' }), key: config.key };
}

/** An object's bytes through a signed address, as the member's page and native side fetch them. */
export async function signedBytes(api: ServiceApi, token: string, bucket: string, path: string): Promise<Buffer> {
  const { signedURL } = await api.request<{ signedURL: string }>('POST', `/storage/v1/object/sign/${bucket}/${path}`, token, { expiresIn: 300 });
  const response = await fetch(`${BAND}/storage/v1${signedURL}`);
  if (!response.ok) throw new Error(`${bucket}/${path}: ${response.status}`);
  return Buffer.from(await response.arrayBuffer());
}

/** What the member saw before the backup. */
export interface MemberState {
  email: string;
  password: string;
  band: { id: string; name: string };
  songs: Record<string, unknown>[];
  /** SHA-256 of each object of the band, by `<bucket>/<path>`. */
  checksums: Record<string, string>;
}

const stateFile = () => join(STATE, 'member.json');
export const saveState = (state: MemberState) => writeFileSync(stateFile(), JSON.stringify(state, null, 2));
export const loadState = (): MemberState => JSON.parse(readFileSync(stateFile(), 'utf8')) as MemberState;

/** The song rows' columns compared across the restore, and the band's objects with their checksums. */
export const SONG_COLUMNS = 'id,title,artist,status,upload_complete,duration_ms,original_path,instrumental_path,vocals_path,chart_path,chart_version';

export async function bandObjects(api: ServiceApi, token: string, songs: Record<string, unknown>[]): Promise<Record<string, string>> {
  const checksums: Record<string, string> = {};
  for (const song of songs) {
    const objects: [string, unknown][] = [
      ['songs', song.original_path],
      ['stems', song.instrumental_path],
      ['stems', song.vocals_path],
      ['charts', song.chart_path],
    ];
    for (const [bucket, path] of objects) {
      if (typeof path !== 'string' || path === '') continue;
      checksums[`${bucket}/${path}`] = sha256(await signedBytes(api, token, bucket, path));
    }
  }
  return checksums;
}
