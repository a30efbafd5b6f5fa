// A player's takes of one session: those the engine keeps on this machine, their rows on the
// service, and each local take's outline. A take's WAV bytes are read once, for its outline,
// and kept for its upload until the service has them all.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ServiceClient } from '../service/client';
import { columns, table, unwrap } from '../service/contract';
import { engine, type Take } from './engine';
import { HeldTakeBytes, type TakeRow } from './studio';
import { outlineWav, type TakeOutline } from './wav';

const OUTLINE_BINS = 120;

export interface Takes {
  local: Take[];
  rows: TakeRow[];
  outlines: ReadonlyMap<string, TakeOutline | 'unreadable'>;
  /** Reads local takes and service rows again. */
  reload(): Promise<void>;
  /** A take's WAV bytes: those read for its outline, else read now. */
  bytesOf(take: Take): Promise<ArrayBuffer>;
  /** Deletes a take's files on this machine and forgets its bytes. */
  deleteLocal(take: Take): Promise<void>;
  /** The service has all of this take's bytes: they are not kept any longer. */
  uploaded(takeId: string): void;
}

export function useTakes(client: ServiceClient, userId: string, sessionId: string, desktop: boolean, closed: () => boolean): Takes {
  const [local, setLocal] = useState<Take[]>([]);
  const [rows, setRows] = useState<TakeRow[]>([]);
  const [outlines, setOutlines] = useState<ReadonlyMap<string, TakeOutline | 'unreadable'>>(new Map());
  const takeBytes = useRef(new HeldTakeBytes());

  const reload = useCallback(async () => {
    const [found, service] = await Promise.all([
      desktop ? engine.takes(userId, sessionId) : Promise.resolve([] as Take[]),
      table(client, 'takes')
        .select(columns('takes', 'id', 'line_id', 'storage_path', 'selected', 'upload_complete', 'attempt'))
        .eq('session_id', sessionId)
        .eq('user_id', userId)
        .order('attempt', { ascending: true }),
    ]);
    const serviceRows = unwrap(service);
    takeBytes.current.uploaded(serviceRows.filter((row) => row.upload_complete).map((row) => row.id));
    if (closed()) return;
    setLocal(found);
    setRows(serviceRows);
  }, [client, closed, desktop, sessionId, userId]);

  // Each take's outline, from its WAV bytes read once; the same bytes go up on upload, unless
  // the service has them already.
  useEffect(() => {
    if (!desktop) return;
    const missing = local.filter((take) => !outlines.has(take.id));
    if (missing.length === 0) return;
    let cancelled = false;
    void (async () => {
      const found = new Map<string, TakeOutline | 'unreadable'>();
      for (const take of missing) {
        try {
          const bytes = await engine.readTake(take.id, userId);
          takeBytes.current.hold(take.id, bytes);
          found.set(take.id, outlineWav(bytes, OUTLINE_BINS));
        } catch {
          found.set(take.id, 'unreadable');
        }
      }
      if (!cancelled && !closed()) setOutlines((old) => new Map([...old, ...found]));
    })();
    return () => {
      cancelled = true;
    };
  }, [closed, desktop, local, outlines, userId]);

  const bytesOf = useCallback((take: Take) => takeBytes.current.get(take.id, () => engine.readTake(take.id, userId)), [userId]);
  const deleteLocal = useCallback(
    async (take: Take) => {
      await engine.deleteTake(take.id, userId);
      takeBytes.current.drop(take.id);
    },
    [userId],
  );

  const uploaded = useCallback((takeId: string) => takeBytes.current.uploaded([takeId]), []);

  return { local, rows, outlines, reload, bytesOf, deleteLocal, uploaded };
}
