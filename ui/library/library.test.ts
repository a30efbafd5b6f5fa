import { describe, expect, it } from 'vitest';
import {
  checkLyrics,
  checkSongFile,
  durationText,
  lyricsPath,
  parseInviteToken,
  songJob,
  statusLabel,
  titleFromFileName,
  uploadRateText,
  type JobEntry,
} from './library';
import { LIBRARY, SONGS, UPLOAD_PANEL } from './texts';

const TOKEN = '0f8e2c1a-5b3d-4e6f-9a7b-1c2d3e4f5a6b';

describe('parseInviteToken', () => {
  it.each([
    ['the bare token', TOKEN, TOKEN],
    ['the token with spaces around', `  ${TOKEN}\n`, TOKEN],
    ['the full link', `https://api.example.org/#invite=${TOKEN}`, TOKEN],
    ['a loopback link in capitals', `HTTP://127.0.0.1:54321/#invite=${TOKEN.toUpperCase()}`, TOKEN.toUpperCase()],
  ])('accepts %s', (_name, text, token) => {
    expect(parseInviteToken(text)).toBe(token);
  });

  it.each([
    ['a short token in a link', 'https://api.example.org/#invite=0f8e2c1a-5b3d'],
    ['another fragment name', `https://api.example.org/#session=${TOKEN}`],
    ['a link without fragment', 'https://api.example.org/'],
    ['a token with a character too many', TOKEN + 'a'],
    ['an empty text', '  '],
    ['a link that is no address', 'https://'],
  ])('refuses %s', (_name, text) => {
    expect(() => parseInviteToken(text)).toThrow(LIBRARY.badInvite);
  });
});

describe('checkSongFile', () => {
  it.each([
    ['song.MP3', 1, 'mp3'],
    ['a.b.wav', 262_144_000, 'wav'],
    ['Lied.Flac', 10, 'flac'],
    ['x.m4a', 10, 'm4a'],
  ])('accepts %s of %i bytes as %s', (name, size, extension) => {
    expect(checkSongFile({ name, size })).toBe(extension);
  });

  it.each([
    ['no file', null, UPLOAD_PANEL.noFile],
    ['an empty file', { name: 'song.mp3', size: 0 }, UPLOAD_PANEL.noFile],
    ['a name without a dot', { name: 'mp3', size: 10 }, UPLOAD_PANEL.badFile],
    ['one byte over 250 MiB', { name: 'song.mp3', size: 262_144_001 }, UPLOAD_PANEL.badFile],
    ['another type', { name: 'song.ogg', size: 10 }, UPLOAD_PANEL.badFile],
    ['a name ending in a dot', { name: 'song.', size: 10 }, UPLOAD_PANEL.badFile],
  ])('refuses %s', (_name, file, text) => {
    expect(() => checkSongFile(file)).toThrow(text);
  });
});

describe('song texts', () => {
  it('takes the title from the file name without its last extension', () => {
    expect(titleFromFileName('a.b.wav')).toBe('a.b');
    expect(titleFromFileName('ohne')).toBe('ohne');
  });

  it.each([
    [null, ''],
    [0, ''],
    [999, ' · 0:00'],
    [61_500, ' · 1:01'],
    [359_999, ' · 5:59'],
    [3_600_000, ' · 60:00'],
  ])('duration %s ms shows "%s"', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it('labels the status only once the upload is complete', () => {
    expect(statusLabel({ status: 'ready', upload_complete: false })).toBe(SONGS.uploadOpen);
    expect(statusLabel({ status: 'uploaded', upload_complete: true })).toBe('Wartet auf Verarbeitung');
    expect(statusLabel({ status: 'failed', upload_complete: true })).toBe('Verarbeitung fehlgeschlagen');
  });

  it("finds a song's job as the newest naming it", () => {
    const job = (id: string, song_id: string | null): JobEntry => ({ id, song_id, status: 'queued', progress: 0, error_message: null });
    const jobs = [job('mix', null), job('new', 's1'), job('old', 's1'), job('other', 's2')];
    expect(songJob(jobs, 's1')?.id).toBe('new');
    expect(songJob(jobs, 's3')).toBeUndefined();
  });
});

describe('lyrics', () => {
  it('keeps up to 20,000 characters, counted as characters, not code units', () => {
    const emoji = '🎤'.repeat(20_000); // 40,000 code units
    expect(checkLyrics(` ${emoji} `)).toBe(emoji);
    expect(() => checkLyrics('a'.repeat(20_001))).toThrow(UPLOAD_PANEL.lyricsTooLong);
    expect(checkLyrics('  \n')).toBe('');
  });

  it('lies beside the original', () => {
    expect(lyricsPath('g1/s1/original.mp3')).toBe('g1/s1/lyrics.txt');
  });
});

describe('uploadRateText', () => {
  it('tells speed and time left from the reports of the last seconds', () => {
    const samples = [
      { at: 0, sent: 0 }, // outside the window, ignored
      { at: 10_000, sent: 50_000_000 },
      { at: 12_000, sent: 56_000_000 },
      { at: 14_000, sent: 62_000_000 },
    ];
    expect(uploadRateText(samples, 92_000_000)).toBe('3,0 MB/s · noch 0:10');
  });

  it('says nothing before a speed can be told', () => {
    expect(uploadRateText([], 100)).toBe('');
    expect(uploadRateText([{ at: 0, sent: 0 }, { at: 100, sent: 10 }], 100)).toBe('');
    expect(uploadRateText([{ at: 0, sent: 10 }, { at: 2000, sent: 10 }], 100)).toBe('');
  });
});
