// What the band's members may store: the largest song and take (in MB of 1024 × 1024 bytes) and
// how much all of a band's objects may take together (0: no quota). The worker's own writes
// (stems, charts, mixes) are held only to the general object limit; they count toward the
// band's use, and a full band refuses its next song or take.
import { DEFAULT_TAKE_MB, MAX_SONG_MB } from '../settings.js';

export interface StorageLimits {
  maxSongMb: number;
  maxTakeMb: number;
  bandQuotaMb: number;
}

export const DEFAULT_STORAGE_LIMITS: StorageLimits = { maxSongMb: MAX_SONG_MB, maxTakeMb: DEFAULT_TAKE_MB, bandQuotaMb: 0 };

/** The buckets members upload into; the band's quota is checked for these. */
export const MEMBER_BUCKETS: ReadonlySet<string> = new Set(['songs', 'takes']);
