// "Zeile anhören" in the desktop program: the song's accompaniment and guide are prepared
// once per editor, a line plays through a listen run with a second of lead-in and a loud
// guide, its position follows the engine's status, and everything is released on leaving.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ServiceClient } from '../service/client';
import { invoke, isDesktop } from '../app/native';
import type { AppStore } from '../app/store';
import { bucket, SIGNED_URL_SECONDS } from '../service/contract';
import type { ChartLine } from '../shared/chart/chart';
import type { Song } from './loading';
import { EDITOR } from './texts';

export const LEAD_IN_MS = 1000;
/** The engine's highest guide level: the voice to check the line against stands out. */
export const LISTEN_GUIDE_GAIN = 0.5;
/** The engine accepts runs starting at most this far before the song. */
const EARLIEST_START_MS = -4000;
const POLL_MS = 100;

interface EngineStatus {
  running: boolean;
  positionMs: number;
  error: string;
}

/** The listen request for one line: a second of lead-in, accompaniment with the guide on top. */
export function listenRequest(line: ChartLine, ids: { source: string; guide: string }, userId: string, songId: string) {
  return {
    mode: 'listen',
    source: ids.source,
    guide: ids.guide,
    guideGain: LISTEN_GUIDE_GAIN,
    startMs: Math.max(EARLIEST_START_MS, line.startMs - LEAD_IN_MS),
    endMs: line.endMs,
    latencyMs: 0,
    userId,
    // A listen run stores nothing; the song's id fills the session slot the request requires.
    sessionId: songId,
    lines: [],
  };
}

export interface LineListening {
  available: boolean;
  playingId: string | null;
  preparing: boolean;
  markerMs: number | null;
  /** Plays the line, or stops when something plays. Rejects with the text to show. */
  toggle(line: ChartLine): Promise<void>;
}

export function useLineListening(
  client: ServiceClient,
  song: Song | null,
  serviceUrl: string,
  userId: string,
  store: AppStore,
  onError: (text: string) => void,
): LineListening {
  const available = isDesktop();
  const reportError = useRef(onError);
  reportError.current = onError;
  const [playingId, setPlayingId] = useState<string | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [markerMs, setMarkerMs] = useState<number | null>(null);
  const prepared = useRef<Promise<{ source: string; guide: string }> | null>(null);
  const poll = useRef<number | undefined>(undefined);
  const mounted = useRef(true);

  const finish = useCallback(() => {
    window.clearInterval(poll.current);
    poll.current = undefined;
    if (mounted.current) {
      setPlayingId(null);
      setMarkerMs(null);
    }
    store.setState({ audioBusy: false });
  }, [store]);

  // Leaving the editor stops what plays and releases what was prepared.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (!available) return;
      if (poll.current !== undefined) {
        finish();
        invoke('audio_stop').catch(() => undefined);
      }
      const ids = prepared.current;
      prepared.current = null;
      ids?.then(
        ({ source, guide }) => {
          for (const id of [source, guide]) invoke('audio_release', { id }).catch(() => undefined);
        },
        () => undefined,
      );
    };
  }, [available, finish]);

  const prepare = useCallback(async () => {
    if (!song?.instrumental_path || !song.vocals_path) throw new Error(EDITOR.listenNoStems);
    const one = async (path: string) => {
      const signed = await bucket(client, 'stems').createSignedUrl(path, SIGNED_URL_SECONDS);
      if (signed.error) throw signed.error;
      return invoke<string>('audio_prepare', { url: signed.data.signedUrl, origin: serviceUrl });
    };
    const [source, guide] = await Promise.all([one(song.instrumental_path), one(song.vocals_path)]);
    return { source, guide };
  }, [client, song, serviceUrl]);

  const toggle = useCallback(
    async (line: ChartLine) => {
      if (!available) return;
      if (poll.current !== undefined) {
        finish();
        await invoke('audio_stop');
        return;
      }
      if (store.getState().audioBusy) return;
      if (!prepared.current) {
        prepared.current = prepare();
        // A failed preparation is tried afresh the next time.
        prepared.current.catch(() => (prepared.current = null));
      }
      setPreparing(true);
      let ids: { source: string; guide: string };
      try {
        ids = await prepared.current;
      } finally {
        if (mounted.current) setPreparing(false);
      }
      if (!mounted.current) return;
      await invoke('audio_start', { request: listenRequest(line, ids, userId, song!.id) });
      store.setState({ audioBusy: true });
      setPlayingId(line.id);
      setMarkerMs(Math.max(0, line.startMs - LEAD_IN_MS));
      poll.current = window.setInterval(() => {
        invoke<EngineStatus>('audio_status').then(
          (status) => {
            if (poll.current === undefined) return;
            if (status.running) {
              if (mounted.current) setMarkerMs(Math.max(0, status.positionMs));
              return;
            }
            finish();
            if (status.error && mounted.current) reportError.current(status.error);
          },
          (failure: unknown) => {
            finish();
            if (mounted.current) reportError.current(typeof failure === 'string' ? failure : String(failure));
          },
        );
      }, POLL_MS);
    },
    [available, finish, prepare, store, userId, song],
  );

  return useMemo(() => ({ available, playingId, preparing, markerMs, toggle }), [available, playingId, preparing, markerMs, toggle]);
}
