// The sessions page, loaded on demand: the band's sessions, creating and opening one, and the
// open session from the lobby on. The recording studio and the mix panel take their place in
// the open session from the recording phase on.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { ArrowLeft, Check, Copy, Music } from 'lucide-react';
import { errorMessage } from '../app/errors';
import { useAppStoreApi } from '../app/store';
import { useAction } from '../app/useAction';
import { useLiveReload } from '../app/useLiveReload';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { byGroup, callProcedure, CHANNELS, columns, rows, table, type Rows } from '../service/contract';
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

const SESSION_COLUMNS = columns(
  'sessions', 'id', 'group_id', 'song_id', 'host_id', 'title', 'artist', 'player_count', 'status',
  'assignment_version', 'mix_job_id', 'reveal_at', 'created_at',
);
const PLAYER_COUNTS = Array.from({ length: LIMITS.session.maxPlayers - LIMITS.session.minPlayers + 1 }, (_, i) => LIMITS.session.minPlayers + i);

const PLAYER_COLUMNS = columns(
  'session_players', 'session_id', 'group_id', 'user_id', 'part', 'display_name', 'ready', 'finished', 'reveal_ready',
);


async function call(answer: PromiseLike<{ error: unknown }>): Promise<void> {
  const { error } = await answer;
  if (error) throw error;
}

export default function SessionsPage({ client, user, config, onServiceLink }: SessionsPageProps) {
  const store = useAppStoreApi();
  const groupId = store((s) => s.groupId);
  const sessionId = store((s) => s.sessionId);
  const preselected = store((s) => s.songId);
  const action = useAction();
  const { busy, run, setError } = action;

  const [sessions, setSessions] = useState<SessionRow[]>([]);
  const [songs, setSongs] = useState<ReadySong[]>([]);
  const [players, setPlayers] = useState<Rows['session_players'][]>([]);
  const [counts, setCounts] = useState<Map<string, number>>(new Map());
  const [open, setOpen] = useState<SessionRow | null>(null);
  const [chart, setChart] = useState<SessionChart | null>(null);
  const [chartError, setChartError] = useState('');
  const [loading, setLoading] = useState(false);
  const counter = useRef(0);

  /** Loads lists and the open session; results for another group or session are dropped. */
  const load = useCallback(async () => {
    const { groupId: group, sessionId: session } = store.getState();
    if (!group || group !== groupId || session !== sessionId) return;
    const mine = ++counter.current;
    const current = () => {
      const state = store.getState();
      return mine === counter.current && state.groupId === group && state.sessionId === session;
    };
    const none = Promise.resolve({ data: [], error: null });
    const results = await Promise.allSettled([
      table(client, 'sessions').select(SESSION_COLUMNS).eq('group_id', group).order('created_at', { ascending: false }).limit(50),
      table(client, 'songs').select(columns('songs', 'id', 'title', 'artist', 'chart_version', 'status')).eq('group_id', group).eq('status', 'ready').order('created_at', { ascending: false }),
      session ? table(client, 'session_players').select(PLAYER_COLUMNS).eq('session_id', session).order('part') : none,
      session ? table(client, 'sessions').select(SESSION_COLUMNS).eq('id', session).eq('group_id', group).limit(1) : none,
      session
        ? table(client, 'takes').select(columns('takes', 'user_id')).eq('session_id', session).eq('selected', true).eq('upload_complete', true)
        : none,
    ]);
    if (!current()) return;
    const values = results.map((result) => {
      if (result.status === 'rejected') throw result.reason;
      return result.value as { data: unknown; error: unknown };
    });
    const [list, ready, cast, found, takes] = values.map((value) => rows<unknown>(value!));
    const openRow = (found as SessionRow[])[0] ?? null;
    let listRows = list as SessionRow[];
    if (openRow && !listRows.some((s) => s.id === openRow.id)) listRows = [openRow, ...listRows];
    setSessions(listRows);
    setSongs(ready as ReadySong[]);
    setPlayers(cast as Rows['session_players'][]);
    setCounts(takeCounts(takes as { user_id: string }[]));
    setOpen(openRow);
    setLoading(false);
    if (session && !openRow) throw new Error(SESSIONS.notInGroup);
  }, [client, store, groupId, sessionId]);

  // A change of client, group or open session: clear, load, follow.
  useEffect(() => {
    setSessions([]);
    setSongs([]);
    setPlayers([]);
    setCounts(new Map());
    setOpen(null);
    setLoading(Boolean(groupId));
    if (!groupId) return undefined;
    let live = true;
    load().catch((failure: unknown) => {
      if (!live) return;
      setError(errorMessage(failure));
      setLoading(false);
    });
    return () => {
      live = false;
      counter.current += 1;
    };
  }, [groupId, sessionId, load, setError]);

  // The session chart, again for every newly opened session.
  useEffect(() => {
    setChart(null);
    setChartError('');
    if (!sessionId) return undefined;
    let live = true;
    void (async () => {
      const { data, error } = await table(client, 'session_charts').select(columns('session_charts', 'chart', 'source_version')).eq('session_id', sessionId).single();
      if (!live) return;
      if (error) throw error;
      const row = data as unknown as { chart: unknown; source_version: number };
      setChart({ chart: validateChart(row.chart), source_version: row.source_version });
    })().catch((failure: unknown) => live && setChartError(errorMessage(failure)));
    return () => void (live = false);
  }, [client, sessionId]);

  const connection = useLiveReload({
    client,
    channel: groupId ? CHANNELS.sessions.name(groupId, sessionId) : null,
    tables: CHANNELS.sessions.tables,
    filter: byGroup(groupId),
    reload: () =>
      load().catch((failure: unknown) => {
        setError(errorMessage(failure));
        setLoading(false);
      }),
    feedFailed: SESSIONS.feedFailed,
  });

  /** Every action: run it, then load again; a failure of either is shown. */
  const act = (work: () => Promise<void>) =>
    void run(async () => {
      try {
        await work();
      } finally {
        await load().catch((failure: unknown) => {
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
            onJoin={(name) => act(() => call(callProcedure(client, 'join_session', { p_session: open.id, p_name: name })))}
            onReady={(ready) =>
              act(() => call(callProcedure(client, 'set_session_ready', { p_session: open.id, p_ready: ready, p_revision: open.assignment_version })))
            }
            onAssign={(playerId, part) =>
              act(() => call(callProcedure(client, 'assign_session_part', { p_session: open.id, p_user: playerId, p_part: part })))
            }
            onShuffle={() => act(() => call(callProcedure(client, 'shuffle_session_parts', { p_session: open.id })))}
            onStart={() => act(() => call(callProcedure(client, 'start_session', { p_session: open.id })))}
            onLeave={() =>
              act(async () => {
                await call(callProcedure(client, 'leave_session', { p_session: open.id }));
                store.getState().openSession('');
              })
            }
            onCancel={() => {
              if (!window.confirm(SESSIONS.confirmCancel)) return;
              act(() => call(callProcedure(client, 'cancel_session', { p_session: open.id })));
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
              const { data, error } = await callProcedure(client, 'create_session', {
                p_song: song.id,
                p_version: song.chart_version ?? 0,
                p_count: count,
                p_name: name,
              });
              if (error) throw error;
              if (data) store.getState().openSession(data);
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
