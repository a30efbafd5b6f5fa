// The sessions page's rules that need no service: session links, the seat list and a part's lines.
import type { PartName, Chart, ChartLine } from '../shared/chart/chart';
import type { Rows } from '../service/contract';
import { SEATS } from './texts';
import { seconds } from '../shared/format';

export type SessionRow = Rows['sessions'];
export type PlayerRow = Pick<Rows['session_players'], 'user_id' | 'part' | 'display_name' | 'ready' | 'finished' | 'reveal_ready'>;

const SESSION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/** The session id of a pasted link or id, or null. */
export function parseSessionLink(text: string): string | null {
  const trimmed = text.trim();
  if (SESSION_ID.test(trimmed)) return trimmed;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  const id = new URLSearchParams(url.hash.slice(1)).get('session');
  return id !== null && SESSION_ID.test(id) ? id : null;
}

export const sessionLink = (base: string, id: string) => `${base}/#session=${id}`;

export const partNames = (count: number): PartName[] => Array.from({ length: count }, (_, i) => `P${i + 1}` as PartName);

/** The lines a part sings in the session chart, in chart order. */
export function linesOfPart(chart: Chart | null, part: PartName | null): ChartLine[] {
  if (!chart || !part) return [];
  return chart.lines.filter((line) => line.singers.includes(part));
}

/** Selected, uploaded takes per user. */
export function takeCounts(takes: readonly { user_id: string }[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const take of takes) counts.set(take.user_id, (counts.get(take.user_id) ?? 0) + 1);
  return counts;
}

export interface Seat {
  part: PartName;
  player: PlayerRow | null;
  name: string;
  line: string;
}

/** One seat per part of the session, filled by the player holding that part. */
export function seatList(
  session: Pick<SessionRow, 'player_count' | 'status' | 'host_id'>,
  players: readonly PlayerRow[],
  counts: ReadonlyMap<string, number>,
  chart: Chart | null,
  userId: string,
): Seat[] {
  return partNames(session.player_count).map((part) => {
    const player = players.find((p) => p.part === part) ?? null;
    if (!player) return { part, player, name: SEATS.empty, line: SEATS.free };
    let line: string;
    if (session.status === 'lobby') {
      line = player.ready ? SEATS.ready : SEATS.notReady;
    } else {
      const state = player.finished ? SEATS.submitted : session.status === 'recording' ? SEATS.recordingOpen : SEATS.takes;
      line = `${counts.get(player.user_id) ?? 0}${SEATS.of}${linesOfPart(chart, part).length}${SEATS.lines}${state}`;
    }
    if (player.user_id === session.host_id) line += SEATS.host;
    return { part, player, name: player.display_name + (player.user_id === userId ? SEATS.you : ''), line };
  });
}

/** A line's start as shown in "Deine Zeilen": seconds with one decimal, e.g. "12,3 s". */
export function lineStart(ms: number): string {
  return seconds(ms);
}
