// The sessions page, loaded on demand: the band's sessions, creating and opening one, and the
// open session from the lobby on. The recording studio and the mix panel take their place in
// the open session from the recording phase on.
import { useEffect, type FormEvent } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ArrowLeft, Check, Copy, Music } from 'lucide-react';
import { errorMessage } from '../app/errors';
import { useAppStoreApi } from '../app/store';
import { useAction, useLoadError } from '../app/useAction';
import { useLiveQueries } from '../app/useLiveQueries';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { byGroup, callProcedure, CHANNELS, unwrap, type Rows } from '../service/contract';
import { queryKeys, views } from '../service/queries';
import { validateChart, type Chart, type PartName } from '../shared/chart/chart';
import {
  lineStart,
  linesOfPart,
  parseSessionLink,
  partNames,
  seatList,
  sessionLink,
  takeCounts,
  type PlayerRow,
  type SessionRow,
} from './sessions';
import { SESSIONS, STATUS } from './texts';
import RecordingStudio from './RecordingStudio';
import MixPanel from './MixPanel';
import { startResumableUpload } from '../service/upload';
import { ActionMessages } from '../app/ActionMessages';
import { parseServiceLink } from '../app/bandLink';
import { LIMITS } from '../shared/limits';

/** The session states in which the mix panel (settings, progress, reveal) is shown. */
const MIX_STATES = new Set(['recording', 'mixing', 'done']);

export interface SessionsPageProps {
  client: ServiceClient;
  user: SignedInUser;
  config: ServerConfig;
  /** Takes over a pasted link of another service (the shell offers to connect to it). */
  onServiceLink?: (link: string) => void;
}

type ReadySong = Pick<Rows['songs'], 'id' | 'title' | 'artist' | 'chart_version' | 'status'>;
interface SessionChart {
  chart: Chart;
  source_version: number;
}

/** The session chart through the chart check; a stable function, so it runs once per answer. */
const checkedChart = (row: { chart: unknown; source_version: number }): SessionChart => ({
  chart: validateChart(row.chart),
  source_version: row.source_version,
});

const PLAYER_COUNTS = Array.from({ length: LIMITS.session.maxPlayers - LIMITS.session.minPlayers + 1 }, (_, i) => LIMITS.session.minPlayers + i);

const NO_PLAYERS: Rows['session_players'][] = [];
const NO_COUNTS = new Map<string, number>();

export default function SessionsPage({ client, user, config, onServiceLink }: SessionsPageProps) {
  const store = useAppStoreApi();
  const groupId = store((s) => s.groupId);
  const sessionId = store((s) => s.sessionId);
  const preselected = store((s) => s.songId);
  const action = useAction();
  const { busy, run, setError } = action;
  const queries = useQueryClient();

  const list = useQuery({ ...views.sessions(client, groupId), enabled: groupId !== '' });
  const ready = useQuery({ ...views.readySongs(client, groupId), enabled: groupId !== '' });
  const opened = useQuery({ ...views.session(client, groupId, sessionId), enabled: groupId !== '' && sessionId !== '' });
  const chartQuery = useQuery({
    ...views.sessionChart(client, sessionId),
    enabled: sessionId !== '',
    select: checkedChart,
  });
  useLoadError(list.error, setError);
  useLoadError(ready.error, setError);
  useLoadError(opened.error, setError);
  const missing = opened.data !== undefined && opened.data.session === null;
  const loadedAt = opened.dataUpdatedAt;
  useEffect(() => {
    if (missing) setError(SESSIONS.notInGroup);
  }, [missing, loadedAt, setError]);

  const open = opened.data?.session ?? null;
  const players = opened.data?.players ?? NO_PLAYERS;
  const counts = opened.data ? takeCounts(opened.data.takes) : NO_COUNTS;
  const songs: ReadySong[] = ready.data ?? [];
  // The open session heads the list even when it is older than the newest 50.
  const sessions: SessionRow[] = list.data && open && !list.data.some((s) => s.id === open.id) ? [open, ...list.data] : (list.data ?? []);
  const chart = chartQuery.data ?? null;
  const chartError = chartQuery.error ? errorMessage(chartQuery.error) : '';
  const loading = groupId !== '' && (list.isPending || ready.isPending || (sessionId !== '' && opened.isPending));

  const connection = useLiveQueries({
    client,
    channel: groupId ? CHANNELS.sessions.name(groupId, sessionId) : null,
    tables: CHANNELS.sessions.tables,
    filter: byGroup(groupId),
    stale: [queryKeys.band(groupId)],
    feedFailed: SESSIONS.feedFailed,
  });

  /** Every action: run it, then refresh the band's views; a failure of either is shown. */
  const act = (work: () => Promise<unknown>) =>
    void run(async () => {
      try {
        await work();
      } finally {
        await queries.invalidateQueries({ queryKey: queryKeys.band(groupId) }, { throwOnError: true }).catch((failure: unknown) => {
          // The action's own failure, if any, is the one shown.
          setError(errorMessage(failure));
        });
      }
    });

  if (!groupId) {
    return (
      <section className="page-frame sessions" aria-label={SESSIONS.titleList}>
        <h2>{SESSIONS.noGroupTitle}</h2>
        <p>{SESSIONS.noGroupText}</p>
        <button type="button" className="primary" onClick={() => store.getState().setPage('library')}>
          {SESSIONS.toLibrary}
        </button>
      </section>
    );
  }

  const mine = players.find((p) => p.user_id === user.id) ?? null;
  return (
    <section className="page-frame sessions" aria-label={sessionId ? SESSIONS.titleOpen : SESSIONS.titleList}>
      <div className="page-head">
        <h2>{sessionId ? SESSIONS.titleOpen : SESSIONS.titleList}</h2>
        <span className="live-state">{connection}</span>
      </div>
      <ActionMessages error={action.error} notice={action.notice} />
      {loading ? (
        <p className="loading">{SESSIONS.loading}</p>
      ) : sessionId ? (
        open && (
          <>
          <OpenSession
            key={`${user.id}:${open.id}`}
            session={open}
            players={players}
            counts={counts}
            chart={chart}
            chartError={chartError}
            user={user}
            busy={busy}
            onBack={() => store.getState().openSession('')}
            onCopy={() =>
              void run(async () => {
                await navigator.clipboard.writeText(sessionLink(config.url, open.id));
                action.setNotice(SESSIONS.linkCopied);
              })
            }
            onJoin={(name) => act(() => callProcedure(client, 'join_session', { p_session: open.id, p_name: name }).then(unwrap))}
            onReady={(ready) =>
              act(() => callProcedure(client, 'set_session_ready', { p_session: open.id, p_ready: ready, p_revision: open.assignment_version }).then(unwrap))
            }
            onAssign={(playerId, part) =>
              act(() => callProcedure(client, 'assign_session_part', { p_session: open.id, p_user: playerId, p_part: part }).then(unwrap))
            }
            onShuffle={() => act(() => callProcedure(client, 'shuffle_session_parts', { p_session: open.id }).then(unwrap))}
            onStart={() => act(() => callProcedure(client, 'start_session', { p_session: open.id }).then(unwrap))}
            onLeave={() =>
              act(async () => {
                unwrap(await callProcedure(client, 'leave_session', { p_session: open.id }));
                store.getState().openSession('');
              })
            }
            onCancel={() => {
              if (!window.confirm(SESSIONS.confirmCancel)) return;
              act(() => callProcedure(client, 'cancel_session', { p_session: open.id }).then(unwrap));
            }}
          />
          {chart && open.status === 'recording' && mine && (
            <RecordingStudio
              key={`studio:${user.id}:${open.id}`}
              client={client}
              config={config}
              user={user}
              session={open}
              player={mine}
              chart={chart.chart}
              startResumableUpload={startResumableUpload}
            />
          )}
          {chart && MIX_STATES.has(open.status) && (
            <MixPanel
              key={`mix:${user.id}:${open.id}`}
              client={client}
              config={config}
              user={user}
              session={open}
              players={players}
              chart={chart.chart}
            />
          )}
          </>
        )
      ) : (
        <SessionList
          sessions={sessions}
          songs={songs}
          preselected={preselected}
          busy={busy}
          onOpen={(id) => store.getState().openSession(id)}
          onCreate={(songId, count, name) =>
            act(async () => {
              const song = songs.find((s) => s.id === songId);
              if (!song) throw new Error(SESSIONS.chooseSongFirst);
              const created = unwrap(
                await callProcedure(client, 'create_session', {
                  p_song: song.id,
                  p_version: song.chart_version ?? 0,
                  p_count: count,
                  p_name: name,
                }),
              );
              if (created) store.getState().openSession(created);
            })
          }
          onOpenLink={(text) =>
            void run(async () => {
              const link = parseServiceLink(text);
              if (link && link.base !== config.url && onServiceLink) {
                onServiceLink(text);
                return;
              }
              const id = parseSessionLink(text);
              if (!id) throw new Error(SESSIONS.badLink);
              store.getState().openSession(id);
            })
          }
        />
      )}
    </section>
  );
}

function SessionList(props: {
  sessions: SessionRow[];
  songs: ReadySong[];
  preselected: string;
  busy: boolean;
  onOpen(id: string): void;
  onCreate(songId: string, count: number, name: string): void;
  onOpenLink(text: string): void;
}) {
  const { sessions, songs, busy } = props;
  const create = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const data = new FormData(event.currentTarget);
    props.onCreate(String(data.get('song') ?? ''), Number(data.get('count') ?? 2), String(data.get('name') ?? '').trim());
  };
  const openLink = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    props.onOpenLink(String(new FormData(event.currentTarget).get('link') ?? ''));
  };
  const shown = sessions.filter((s) => s.status !== 'cancelled');
  return (
    <>
      <div className="two-cards">
        <form className="card" onSubmit={create}>
          <h3>{SESSIONS.createTitle}</h3>
          <label>
            {SESSIONS.song}
            <select name="song" defaultValue={songs.some((s) => s.id === props.preselected) ? props.preselected : ''} key={songs.map((s) => s.id).join()}>
              <option value="">{SESSIONS.chooseSong}</option>
              {songs.map((song) => (
                <option key={song.id} value={song.id}>
                  {song.title}
                </option>
              ))}
            </select>
          </label>
          <label>
            {SESSIONS.voices}
            <select name="count" defaultValue={LIMITS.session.minPlayers}>
              {PLAYER_COUNTS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <label>
            {SESSIONS.displayName}
            <input name="name" required maxLength={40} />
          </label>
          <p className="hint-line">{SESSIONS.voicesHint}</p>
          <button type="submit" className="primary" disabled={busy || songs.length === 0}>
            {SESSIONS.create}
          </button>
        </form>
        <form className="card" onSubmit={openLink}>
          <h3>{SESSIONS.linkTitle}</h3>
          <p>{SESSIONS.linkText}</p>
          <label>
            {SESSIONS.linkField}
            <input name="link" placeholder={SESSIONS.linkPlaceholder} />
          </label>
          <button type="submit" className="secondary" disabled={busy}>
            {SESSIONS.open}
          </button>
        </form>
      </div>
      {shown.length === 0 ? (
        <p className="empty">{SESSIONS.none}</p>
      ) : (
        <ul className="session-list">
          {shown.map((session) => (
            <li key={session.id} className="session-row" aria-label={session.title}>
              <Music aria-hidden="true" />
              <div>
                <p className="song-title">{session.title}</p>
                <p>
                  {session.player_count}
                  {SESSIONS.voicesCount}
                  {STATUS[session.status]}
                </p>
              </div>
              <button type="button" className="secondary" onClick={() => props.onOpen(session.id)}>
                {SESSIONS.open}
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function OpenSession(props: {
  session: SessionRow;
  players: PlayerRow[];
  counts: Map<string, number>;
  chart: SessionChart | null;
  chartError: string;
  user: SignedInUser;
  busy: boolean;
  onBack(): void;
  onCopy(): void;
  onJoin(name: string): void;
  onReady(ready: boolean): void;
  onAssign(userId: string, part: PartName): void;
  onShuffle(): void;
  onStart(): void;
  onLeave(): void;
  onCancel(): void;
}) {
  const { session, players, chart, user, busy } = props;
  const me = players.find((p) => p.user_id === user.id) ?? null;
  const host = session.host_id === user.id;
  const lobby = session.status === 'lobby';
  const seats = seatList(session, players, props.counts, chart?.chart ?? null, user.id);
  const full = players.length >= session.player_count;
  const allReady = seats.every((seat) => seat.player?.ready);
  const myLines = me ? linesOfPart(chart?.chart ?? null, me.part) : [];

  const join = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    props.onJoin(String(new FormData(event.currentTarget).get('name') ?? '').trim());
  };

  return (
    <div className="open-session">
      <button type="button" className="text-button" onClick={props.onBack}>
        <ArrowLeft aria-hidden="true" /> {SESSIONS.allSessions}
      </button>
      <p className="status-chip">{STATUS[session.status]}</p>
      <h3>{session.title}</h3>
      <p>
        {session.artist || SESSIONS.ourSong} · {session.player_count} {SESSIONS.chartVersion}
        {chart ? chart.source_version : '…'}
      </p>
      <button type="button" className="secondary" disabled={busy} onClick={props.onCopy}>
        <Copy aria-hidden="true" /> {SESSIONS.copyLink}
      </button>
      {props.chartError && (
        <p className="error-line" role="alert">
          {props.chartError}
        </p>
      )}

      {lobby && !me && (
        <form className="inline-form" onSubmit={join}>
          <label>
            {SESSIONS.displayName}
            <input name="name" required maxLength={40} />
          </label>
          <button type="submit" className="primary" disabled={busy || full}>
            {SESSIONS.join}
          </button>
        </form>
      )}

      <ul className="seat-list" aria-label={SESSIONS.cast}>
        {seats.map((seat) => (
          <li key={seat.part} className={seat.player ? 'seat' : 'seat empty'}>
            <span className="part">{seat.part}</span>
            <span className="seat-name">{seat.name}</span>
            <span className="seat-line">{seat.line}</span>
            {seat.player && host && lobby ? (
              <select
                aria-label={SESSIONS.partFor + seat.player.display_name}
                value={seat.part}
                disabled={busy}
                onChange={(e) => props.onAssign(seat.player!.user_id, e.target.value as PartName)}
              >
                {partNames(session.player_count).map((part) => (
                  <option key={part} value={part}>
                    {part}
                  </option>
                ))}
              </select>
            ) : (
              seat.player?.ready && <Check className="ready-mark" aria-label={SESSIONS.ready} />
            )}
          </li>
        ))}
      </ul>

      {lobby && me && (
        <div className="lobby-controls">
          <button type="button" className="primary" disabled={busy} onClick={() => props.onReady(!me.ready)}>
            {me.ready ? SESSIONS.notReady : SESSIONS.ready}
          </button>
          {host && (
            <>
              <button type="button" className="secondary" disabled={busy || players.length < 2} onClick={props.onShuffle}>
                {SESSIONS.shuffle}
              </button>
              <button type="button" className="primary" disabled={busy || !full || !allReady} onClick={props.onStart}>
                {SESSIONS.start}
              </button>
            </>
          )}
        </div>
      )}
      {lobby && <p className="hint-line">{SESSIONS.lobbyNote}</p>}

      {((lobby && me) || (host && session.status === 'recording')) && (
        <button type="button" className="secondary danger" disabled={busy} onClick={host ? props.onCancel : props.onLeave}>
          {host ? SESSIONS.cancel : SESSIONS.leave}
        </button>
      )}

      {me && chart && (
        <section className="my-lines" aria-label={SESSIONS.myLines + (me.part ?? '')}>
          <h4>
            {SESSIONS.myLines}
            {me.part}
          </h4>
          {myLines.length === 0 ? (
            <p>{SESSIONS.noLines}</p>
          ) : (
            <ol>
              {myLines.map((line) => (
                <li key={line.id}>
                  <span className="line-start">{lineStart(line.startMs)}</span> <span>{line.text}</span>{' '}
                  <span className="line-singers">
                    {line.singers.length > 1 ? SESSIONS.together + line.singers.join(' + ') : SESSIONS.solo}
                  </span>
                </li>
              ))}
            </ol>
          )}
        </section>
      )}
    </div>
  );
}
