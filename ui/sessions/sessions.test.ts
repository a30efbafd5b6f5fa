import { describe, expect, it } from 'vitest';
import type { Chart, ChartLine } from '../shared/chart/chart';
import { lineStart, linesOfPart, parseSessionLink, seatList, takeCounts, type PlayerRow } from './sessions';

const ID = '3f6c2a1e-8b4d-4c2a-9e1f-0a1b2c3d4e5f';

describe('parseSessionLink', () => {
  it.each([
    ['a bare id', ID, ID],
    ['a bare id in capitals with spaces', ` ${ID.toUpperCase()} `, ID.toUpperCase()],
    ['an http link', `http://127.0.0.1:54321/#session=${ID}`, ID],
    ['an https link with another parameter first', `https://api.example.org/#band=x&session=${ID}`, ID],
  ])('accepts %s', (_name, text, id) => {
    expect(parseSessionLink(text)).toBe(id);
  });

  it.each([
    ['a version-6 id', '3f6c2a1e-8b4d-6c2a-9e1f-0a1b2c3d4e5f'],
    ['an id of another variant', '3f6c2a1e-8b4d-4c2a-cf1f-0a1b2c3d4e5f'],
    ['an ftp link', `ftp://example.org/#session=${ID}`],
    ['a link without a session parameter', `https://api.example.org/#invite=${ID}`],
    ['a link with the id in the query', `https://api.example.org/?session=${ID}`],
    ['no address at all', 'Session von gestern'],
  ])('refuses %s', (_name, text) => {
    expect(parseSessionLink(text)).toBeNull();
  });
});

const line = (id: string, startMs: number, singers: ChartLine['singers']): ChartLine => ({
  id, startMs, endMs: startMs + 1000, text: id, words: [], singers, type: singers.length > 1 ? 'duet' : 'solo',
});
const chart = {
  lines: [line('a', 0, ['P1']), line('b', 2000, ['P2']), line('c', 4000, ['P1', 'P2']), line('d', 6000, ['P1'])],
} as unknown as Chart;
const player = (user_id: string, part: PlayerRow['part'], extra: Partial<PlayerRow> = {}): PlayerRow => ({
  user_id, part, display_name: user_id.toUpperCase(), ready: false, finished: false, reveal_ready: false, ...extra,
});

describe('seatList', () => {
  const players = [player('mia', 'P1', { ready: true }), player('ben', 'P3')];

  it('fills the lobby seats in part order, marks the user and the host, leaves the rest free', () => {
    const seats = seatList({ player_count: 3, status: 'lobby', host_id: 'mia' }, players, new Map(), chart, 'ben');
    expect(seats.map((s) => [s.part, s.name, s.line])).toEqual([
      ['P1', 'MIA', 'Bereit · Host'],
      ['P2', 'Dein Platz auf der Bühne?', 'Noch frei'],
      ['P3', 'BEN (du)', 'Noch nicht bereit'],
    ]);
  });

  it('counts takes against the part\'s lines from the recording on', () => {
    const counts = takeCounts([{ user_id: 'mia' }, { user_id: 'mia' }, { user_id: 'ben' }]);
    const recording = seatList({ player_count: 2, status: 'recording', host_id: 'x' }, [player('mia', 'P1'), player('ben', 'P2', { finished: true })], counts, chart, 'mia');
    expect(recording.map((s) => s.line)).toEqual(['2 / 3 Zeilen · Aufnahme offen', '1 / 2 Zeilen · Abgegeben']);
    const done = seatList({ player_count: 1, status: 'done', host_id: 'x' }, [player('mia', 'P1')], counts, null, 'mia');
    expect(done[0]!.line).toBe('2 / 0 Zeilen · Vorhandene Takes');
  });
});

describe('lines of a part', () => {
  it('are the lines whose singers include it, in chart order', () => {
    expect(linesOfPart(chart, 'P2').map((l) => l.id)).toEqual(['b', 'c']);
    expect(linesOfPart(chart, 'P4')).toEqual([]);
    expect(linesOfPart(null, 'P1')).toEqual([]);
  });

  it.each([
    [0, '0,0 s'],
    [12_345, '12,3 s'],
    [1_234_567, '1234,6 s'],
  ])('a start at %i ms reads "%s"', (ms, text) => {
    expect(lineStart(ms)).toBe(text);
  });
});
