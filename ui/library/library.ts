// The library page's rules that need no service: invite tokens, the song file check, titles,
// status labels, durations and the upload's speed.
import type { Rows } from '../service/contract';
import { LIBRARY, SONGS, UPLOAD_PANEL } from './texts';
import { clock, decimal } from '../shared/format';
import { LIMITS, OBJECT_PATHS } from '../shared/limits';

export type GroupEntry = Pick<Rows['groups'], 'id' | 'name' | 'owner_id'>;
export type SongEntry = Rows['songs'];
export type JobEntry = Pick<Rows['jobs'], 'id' | 'song_id' | 'status' | 'progress' | 'error_message'>;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** The invite token of a pasted link or code; throws the German text otherwise. */
export function parseInviteToken(text: string): string {
  const trimmed = text.trim();
  let token = trimmed;
  if (/^https?:\/\//i.test(trimmed)) {
    let hash: string;
    try {
      hash = new URL(trimmed).hash;
    } catch {
      throw new Error(LIBRARY.badInvite);
    }
    token = hash.startsWith('#invite=') ? hash.slice('#invite='.length) : hash;
  }
  if (!UUID.test(token)) throw new Error(LIBRARY.badInvite);
  return token;
}

export const inviteLink = (base: string, token: string) => `${base}/#invite=${token}`;

/** Checks a chosen song file before anything is sent; returns its lower-case extension. */
export function checkSongFile(file: { name: string; size: number } | null | undefined): string {
  if (!file || file.size === 0) throw new Error(UPLOAD_PANEL.noFile);
  const dot = file.name.lastIndexOf('.');
  const extension = dot < 0 ? '' : file.name.slice(dot + 1).toLowerCase();
  if (!(LIMITS.song.extensions as readonly string[]).includes(extension) || file.size < 1 || file.size > LIMITS.song.maxBytes) {
    throw new Error(UPLOAD_PANEL.badFile);
  }
  return extension;
}

/** The title sent when the title field is empty: the file name without its last extension. */
export function titleFromFileName(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(0, dot);
}

/** The lyrics as stored (trimmed); empty when none were given. Throws above the limit. */
export function checkLyrics(text: string): string {
  const trimmed = text.trim();
  if ([...trimmed].length > LIMITS.lyrics.maxChars) throw new Error(UPLOAD_PANEL.lyricsTooLong);
  return trimmed;
}

/** The lyrics object beside a song's original: `<group>/<song>/lyrics.txt`. */
export function lyricsPath(originalPath: string): string {
  return originalPath.slice(0, originalPath.lastIndexOf('/') + 1) + OBJECT_PATHS.lyrics;
}

export function statusLabel(song: Pick<SongEntry, 'status' | 'upload_complete'>): string {
  return song.upload_complete ? SONGS.status[song.status] : SONGS.uploadOpen;
}

/** A song's job: the first of the list (newest first) that names the song. */
export function songJob(jobs: readonly JobEntry[], songId: string): JobEntry | undefined {
  return jobs.find((job) => job.song_id === songId);
}

/** " · m:ss" after the artist; nothing for an empty or zero duration. */
export function durationText(ms: number | null | undefined): string {
  if (!ms) return '';
  return ` · ${clock(ms)}`;
}

/** One progress report of a running upload: bytes sent at a moment (ms). */
export interface UploadSample {
  at: number;
  sent: number;
}

/** Speed over this window; a longer one smooths chunk bursts, a shorter follows changes. */
export const RATE_WINDOW_MS = 5000;

/**
 * Speed and time left of an upload, e.g. "3,2 MB/s · noch 0:42", from its progress reports
 * (oldest first) within the last few seconds; empty until a speed can be told.
 */
export function uploadRateText(samples: readonly UploadSample[], total: number): string {
  const last = samples.at(-1);
  if (!last) return '';
  const first = samples.find((s) => s.at >= last.at - RATE_WINDOW_MS) ?? last;
  const seconds = (last.at - first.at) / 1000;
  const bytes = last.sent - first.sent;
  if (seconds < 0.5 || bytes <= 0) return '';
  const rate = bytes / seconds;
  const left = Math.ceil(Math.max(0, total - last.sent) / rate);
  return `${decimal(rate / 1_000_000, 1)} MB/s · ${UPLOAD_PANEL.timeLeft} ${clock(left * 1000)}`;
}
