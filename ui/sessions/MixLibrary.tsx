import { useCallback, useEffect, useRef, useState } from 'react';
import { Music } from 'lucide-react';
import type { ServiceClient } from '../service/client';
import { errorMessage } from '../app/errors';
import { useAppStore } from '../app/store';
import { byGroup, changeChannel, CHANNELS, columns, table, type Rows } from '../service/contract';
import { mixEntryDetails } from './reveal';
import { MIX_LIBRARY } from './texts';

export interface MixLibraryProps {
  client: ServiceClient;
}

type Entry = Pick<Rows['mixes'], 'id' | 'session_id' | 'title' | 'artist' | 'duration_ms' | 'created_at'>;

const RELOAD_MS = 15_000;
const MAX_MIXES = 100;

/** The band's finished mixes, newest first; each leads to its session's reveal player. */
export default function MixLibrary({ client }: MixLibraryProps) {
  const groupId = useAppStore((s) => s.groupId);
  const openSession = useAppStore((s) => s.openSession);
  const setPage = useAppStore((s) => s.setPage);
  const [mixes, setMixes] = useState<Entry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const generation = useRef(0);
  // Results for a group that is no longer shown are dropped.
  const nextGeneration = useCallback(() => ++generation.current, []);
  const isCurrent = useCallback((g: number) => g === generation.current, []);

  const load = useCallback(async () => {
    if (!groupId) return;
    const current = generation.current;
    const { data, error: failure } = await table(client, 'mixes')
      .select(columns('mixes', 'id', 'session_id', 'title', 'artist', 'duration_ms', 'created_at'))
      .eq('group_id', groupId)
      .order('created_at', { ascending: false })
      .limit(MAX_MIXES);
    if (!isCurrent(current)) return;
    setLoading(false);
    if (failure) setError(errorMessage(failure));
    else {
      setError('');
      setMixes((data ?? []) as unknown as Entry[]);
    }
  }, [client, groupId, isCurrent]);

  useEffect(() => {
    nextGeneration();
    setMixes([]);
    setError('');
    if (!groupId) return;
    setLoading(true);
    void load();
    const channel = changeChannel(client, CHANNELS.mixLibrary.name(groupId), CHANNELS.mixLibrary.tables, byGroup(groupId), () => void load());
    channel.subscribe();
    const timer = setInterval(() => void load(), RELOAD_MS);
    return () => {
      nextGeneration();
      clearInterval(timer);
      void client.removeChannel(channel);
    };
  }, [client, groupId, load, nextGeneration]);

  return (
    <section className="page-frame" aria-labelledby="mix-library-title">
      <h2 id="mix-library-title">
        <Music className="frame-mark" aria-hidden="true" /> {MIX_LIBRARY.title}
      </h2>
      <p>{MIX_LIBRARY.subtitle}</p>
      {error && <p className="error-line" role="alert">{error}</p>}
      {loading ? (
        <p className="loading">{MIX_LIBRARY.loading}</p>
      ) : mixes.length === 0 ? (
        <div className="card">
          <p>{MIX_LIBRARY.empty}</p>
          {groupId ? (
            <>
              <p>{MIX_LIBRARY.withGroup}</p>
              <button type="button" className="primary" onClick={() => setPage('sessions')}>
                {MIX_LIBRARY.toSessions}
              </button>
            </>
          ) : (
            <>
              <p>{MIX_LIBRARY.withoutGroup}</p>
              <button type="button" className="primary" onClick={() => setPage('library')}>
                {MIX_LIBRARY.chooseBand}
              </button>
            </>
          )}
        </div>
      ) : (
        <ul className="mix-list">
          {mixes.map((mix) => (
            <li key={mix.id} className="card">
              <h3>{mix.title}</h3>
              <p>{mixEntryDetails(mix)}</p>
              <button type="button" className="secondary" onClick={() => openSession(mix.session_id)}>
                {MIX_LIBRARY.open}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
