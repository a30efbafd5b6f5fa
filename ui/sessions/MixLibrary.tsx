// The band's finished mixes, newest first; each leads to its session's reveal player.
import { useQuery } from '@tanstack/react-query';
import { Music } from 'lucide-react';
import type { ServiceClient } from '../service/client';
import { errorMessage } from '../app/errors';
import { useAppStore } from '../app/store';
import { useLiveQueries } from '../app/useLiveQueries';
import { byGroup, CHANNELS } from '../service/contract';
import { queryKeys, views } from '../service/queries';
import { mixEntryDetails } from './reveal';
import { MIX_LIBRARY } from './texts';

export interface MixLibraryProps {
  client: ServiceClient;
}

export default function MixLibrary({ client }: MixLibraryProps) {
  const groupId = useAppStore((s) => s.groupId);
  const openSession = useAppStore((s) => s.openSession);
  const setPage = useAppStore((s) => s.setPage);
  const view = useQuery({ ...views.mixes(client, groupId), enabled: groupId !== '' });
  useLiveQueries({
    client,
    channel: groupId ? CHANNELS.mixLibrary.name(groupId) : null,
    tables: CHANNELS.mixLibrary.tables,
    filter: byGroup(groupId),
    stale: [queryKeys.mixes(groupId)],
    feedFailed: '',
  });
  const mixes = groupId ? (view.data ?? []) : [];
  const loading = groupId !== '' && view.isPending;
  const error = groupId && view.error ? errorMessage(view.error) : '';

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
