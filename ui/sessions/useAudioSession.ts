// The engine as one panel uses it: the sources it prepared, the engine's status while followed,
// and the app's audio-busy flag. Closing the panel stops the engine, releases every source the
// panel prepared and frees the app; answers that arrive afterwards change nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessage } from '../app/errors';
import { isDesktop } from '../app/native';
import { useAppStore } from '../app/store';
import { engine, IDLE_STATUS, pollStatus, type PitchFrame, type Request, type Status } from './engine';
import { useClosed } from './panel';
import { keepRecentFrames } from './pitch';

export interface AudioSessionOptions {
  /** Whether the engine's status is followed now. */
  follow: boolean;
  /** Shows an engine failure: each new status error once, and failed status reads. */
  onError(text: string): void;
  /** Called with the first report after a run has ended. */
  onRunEnded?(report: Status): void;
}

export interface AudioSession {
  status: Status;
  /** The voice's pitch frames of the current run, the last few seconds of them. */
  pitch: readonly PitchFrame[];
  /** Whether the panel has closed. */
  closed(): boolean;
  /**
   * The prepared id of a source, preparing it from `address()` on first use of `key`; null when
   * the panel closed meanwhile (the source is released at once).
   */
  prepare(key: string, address: () => Promise<string>, origin: string): Promise<string | null>;
  /** Starts a run; the app counts as busy from now until a report says it has ended. */
  start(request: Request): Promise<void>;
  stop(): Promise<void>;
  /** Keeps the app busy for work beside a run (an upload), or frees it again. */
  hold(busy: boolean): void;
}

const setAudioBusy = (busy: boolean) => {
  if (useAppStore.getState().audioBusy !== busy) useAppStore.setState({ audioBusy: busy });
};

export function useAudioSession({ follow, onError, onRunEnded }: AudioSessionOptions): AudioSession {
  const closed = useClosed();
  const [status, setStatus] = useState<Status>(IDLE_STATUS);
  const [pitch, setPitch] = useState<readonly PitchFrame[]>([]);
  const prepared = useRef(new Map<string, string>());
  const held = useRef(false);
  const wasRunning = useRef(false);
  const lastError = useRef('');
  const callbacks = useRef({ onError, onRunEnded });
  useEffect(() => {
    callbacks.current = { onError, onRunEnded };
  });

  useEffect(() => {
    if (!follow) return undefined;
    return pollStatus(
      (report) => {
        if (closed()) return;
        setStatus(report);
        setPitch((kept) => keepRecentFrames(kept, report.pitch, report.positionMs));
        setAudioBusy(report.running || held.current);
        if (report.error !== '' && report.error !== lastError.current) callbacks.current.onError(report.error);
        lastError.current = report.error;
        if (wasRunning.current && !report.running) callbacks.current.onRunEnded?.(report);
        wasRunning.current = report.running;
      },
      (failure: unknown) => callbacks.current.onError(errorMessage(failure)),
    );
  }, [closed, follow]);

  // Closing: stop and release everything this panel began (outside the desktop app it began nothing).
  useEffect(() => {
    const sources = prepared.current;
    return () => {
      if (!isDesktop()) return;
      held.current = false;
      useAppStore.setState({ audioBusy: false });
      void engine.stop().catch(() => undefined);
      for (const id of sources.values()) void engine.release(id).catch(() => undefined);
      sources.clear();
    };
  }, []);

  const prepare = useCallback(
    async (key: string, address: () => Promise<string>, origin: string) => {
      const known = prepared.current.get(key);
      if (known) return known;
      const id = await engine.prepare(await address(), origin);
      if (closed()) {
        void engine.release(id).catch(() => undefined);
        return null;
      }
      prepared.current.set(key, id);
      return id;
    },
    [closed],
  );

  const start = useCallback(async (request: Request) => {
    setAudioBusy(true);
    setPitch([]);
    try {
      await engine.start(request);
    } catch (failure) {
      setAudioBusy(held.current);
      throw failure;
    }
    // An accepted run counts as running even if it ends before the next report.
    wasRunning.current = true;
  }, []);

  const stop = useCallback(async () => void (await engine.stop()), []);

  const hold = useCallback(
    (busy: boolean) => {
      held.current = busy;
      if (!closed()) setAudioBusy(busy);
    },
    [closed],
  );

  return { status, pitch, closed, prepare, start, stop, hold };
}
