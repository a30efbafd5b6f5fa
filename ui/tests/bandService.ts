// The part of the band service the chart editor talks to, played on the harness's loopback
// server: song rows, edited charts, the charts and stems buckets, signed addresses and
// `save_chart` with its refusal of a stale version (the same text as the service's procedure).
import type { IncomingMessage, ServerResponse } from 'node:http';
import { jsonBody, type Extension } from './harness';

export interface SongRow {
  id: string;
  group_id: string;
  title: string;
  artist: string;
  duration_ms: number | null;
  status: 'ready';
  upload_complete: boolean;
  uploaded_by: string;
  original_path: string;
  error_message: null;
  chart_path: string | null;
  chart_version: number | null;
  instrumental_path: string | null;
  vocals_path: string | null;
  created_at: string;
}

export const STALE_VERSION = 'Das Chart wurde inzwischen von jemand anderem gespeichert. Bitte neu laden.';

export interface BandService {
  songs: Map<string, SongRow>;
  edits: Map<string, { chart: unknown; version: number }>;
  /** Bucket objects by "bucket/path". */
  objects: Map<string, string>;
  /** Every save that reached the service: song, version sent, user's token subject. */
  saves: { song: string; version: number; user: string }[];
  extension: Extension;
}

function send(response: ServerResponse, status: number, value: unknown) {
  response.writeHead(status, { 'Content-Type': 'application/json' });
  response.end(JSON.stringify(value));
}

function subject(request: IncomingMessage): string {
  const token = (request.headers.authorization ?? '').replace(/^Bearer /, '');
  try {
    return (JSON.parse(Buffer.from(token.split('.')[1] ?? '', 'base64url').toString()) as { sub?: string }).sub ?? '';
  } catch {
    return '';
  }
}

export function song(id: string, patch: Partial<SongRow> = {}): SongRow {
  return {
    id,
    group_id: '0b7a3c52-8e1d-4f36-9a0c-2d5e6f7a8b9c',
    title: 'Lied',
    artist: 'Band',
    duration_ms: 20_000,
    status: 'ready',
    upload_complete: true,
    uploaded_by: '7d3c1c4e-0d7b-4c3e-9f0e-8a2f6f7b1a11',
    original_path: `g/${id}/original.mp3`,
    error_message: null,
    chart_path: `g/${id}/chart.json`,
    chart_version: 1,
    instrumental_path: `g/${id}/instrumental.wav`,
    vocals_path: `g/${id}/vocals.wav`,
    created_at: '2026-12-01T10:00:00Z',
    ...patch,
  };
}

export function bandService(): BandService {
  const service: BandService = {
    songs: new Map(),
    edits: new Map(),
    objects: new Map(),
    saves: [],
    extension: async (request, response, url) => {
      const signedIn = subject(request) !== '';
      const eq = (name: string) => url.searchParams.get(name)?.replace(/^eq\./, '') ?? '';
      const single = (request.headers.accept ?? '').includes('vnd.pgrst.object');
      const rows = (list: unknown[]) => {
        if (!single) return send(response, 200, list);
        if (list.length !== 1) return send(response, 406, { code: 'PGRST116', message: 'JSON object requested, multiple (or no) rows returned' });
        return send(response, 200, list[0]);
      };
      if (!signedIn) return send(response, 401, { message: 'not signed in' }), true;
      if (url.pathname === '/rest/v1/songs' && request.method === 'GET') {
        const row = service.songs.get(eq('id'));
        return rows(row ? [row] : []), true;
      }
      if (url.pathname === '/rest/v1/chart_edits' && request.method === 'GET') {
        const edit = service.edits.get(eq('song_id'));
        return rows(edit ? [edit] : []), true;
      }
      if (url.pathname === '/rest/v1/rpc/save_chart' && request.method === 'POST') {
        const args = (await jsonBody(request)) as { p_song: string; p_version: number; p_chart: unknown };
        service.saves.push({ song: args.p_song, version: args.p_version, user: subject(request) });
        const row = service.songs.get(args.p_song);
        if (!row) return send(response, 400, { code: 'P0001', message: 'Song fehlt.' }), true;
        if (args.p_version !== row.chart_version) return send(response, 400, { code: 'P0001', message: STALE_VERSION }), true;
        row.chart_version = (row.chart_version ?? 0) + 1;
        service.edits.set(row.id, { chart: args.p_chart, version: row.chart_version });
        return send(response, 200, row.chart_version), true;
      }
      const object = /^\/storage\/v1\/object\/(?:authenticated\/)?([^/]+)\/(.+)$/.exec(url.pathname);
      if (object && request.method === 'GET' && !url.pathname.startsWith('/storage/v1/object/sign/')) {
        const data = service.objects.get(`${object[1]}/${decodeURIComponent(object[2]!)}`);
        if (data === undefined) return send(response, 400, { statusCode: '404', error: 'not_found', message: 'Object not found' }), true;
        response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        response.end(data);
        return true;
      }
      const sign = /^\/storage\/v1\/object\/sign\/([^/]+)\/(.+)$/.exec(url.pathname);
      if (sign && request.method === 'POST') {
        return send(response, 200, { signedURL: `/object/sign/${sign[1]}/${sign[2]}?token=t` }), true;
      }
      return false;
    },
  };
  return service;
}
