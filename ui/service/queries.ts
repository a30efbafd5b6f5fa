// The page's server state: one query per table view, keyed here, loaded and cached by the query
// library. Change-feed events and the 15-second fallback only mark views stale (the library
// loads them again while shown and drops answers of loads it has replaced); actions refresh
// what they changed the same way.
import { notifyManager, QueryClient, queryOptions, type QueryKey } from '@tanstack/react-query';
import type { ServiceClient } from './client';
import { callProcedure, changeChannel, columns, table, unwrap, type ChangeFilter, type TableName } from './contract';

// Answers reach the views in a microtask rather than the library's default zero-delay timer:
// timers of a window in the background are held back, and an answer should show at once.
notifyManager.setScheduler(queueMicrotask);

/** One cache for the page: nothing is retried silently, every load is shown as it went. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false, refetchOnReconnect: false, staleTime: 0 },
    },
  });
}

/** The key of every view; a prefix marks all views below it (e.g. every list of one band). */
export const queryKeys = {
  groups: () => ['groups'] as const,
  band: (groupId: string) => ['band', groupId] as const,
  songs: (groupId: string) => ['band', groupId, 'songs'] as const,
  readySongs: (groupId: string) => ['band', groupId, 'songs', 'ready'] as const,
  jobs: (groupId: string) => ['band', groupId, 'jobs'] as const,
  members: (groupId: string, owner: boolean) => ['band', groupId, 'members', owner] as const,
  sessions: (groupId: string) => ['band', groupId, 'sessions'] as const,
  session: (groupId: string, sessionId: string) => ['band', groupId, 'sessions', sessionId] as const,
  sessionChart: (sessionId: string) => ['session-chart', sessionId] as const,
  mix: (sessionId: string, mixJobId: string | null, status: string) => ['mix', sessionId, mixJobId, status] as const,
  mixes: (groupId: string) => ['band', groupId, 'mixes'] as const,
};

const SESSION_COLUMNS = columns(
  'sessions', 'id', 'group_id', 'song_id', 'host_id', 'title', 'artist', 'player_count', 'status',
  'assignment_version', 'mix_job_id', 'reveal_at', 'created_at',
);
const PLAYER_COLUMNS = columns(
  'session_players', 'session_id', 'group_id', 'user_id', 'part', 'display_name', 'ready', 'finished', 'reveal_ready',
);
const MAX_SESSIONS = 50;
const MAX_MIXES = 100;

/** The views, each a query function of the client and the ids it is for. */
export const views = {
  groups: (client: ServiceClient) =>
    queryOptions({
      queryKey: queryKeys.groups(),
      queryFn: async () => unwrap(await table(client, 'groups').select(columns('groups', 'id', 'name', 'owner_id')).order('created_at', { ascending: true })),
    }),

  songs: (client: ServiceClient, groupId: string) =>
    queryOptions({
      queryKey: queryKeys.songs(groupId),
      queryFn: async () => unwrap(await table(client, 'songs').select('*').eq('group_id', groupId).order('created_at', { ascending: false })),
    }),

  jobs: (client: ServiceClient, groupId: string) =>
    queryOptions({
      queryKey: queryKeys.jobs(groupId),
      queryFn: async () =>
        unwrap(
          await table(client, 'jobs')
            .select(columns('jobs', 'id', 'song_id', 'status', 'progress', 'error_message'))
            .eq('group_id', groupId)
            .order('created_at', { ascending: false }),
        ),
    }),

  /** The band's members and, for its owner, the invite still valid (if any). */
  members: (client: ServiceClient, groupId: string, owner: boolean) =>
    queryOptions({
      queryKey: queryKeys.members(groupId, owner),
      queryFn: async () => {
        const [members, invites] = await Promise.all([
          callProcedure(client, 'list_group_members', { p_group: groupId }).then(unwrap),
          owner
            ? table(client, 'group_invites')
                .select(columns('group_invites', 'group_id', 'expires_at'))
                .eq('group_id', groupId)
                .gt('expires_at', new Date().toISOString())
                .then(unwrap)
            : [],
        ]);
        return { members, inviteUntil: invites[0]?.expires_at ?? '' };
      },
    }),

  sessions: (client: ServiceClient, groupId: string) =>
    queryOptions({
      queryKey: queryKeys.sessions(groupId),
      queryFn: async () =>
        unwrap(await table(client, 'sessions').select(SESSION_COLUMNS).eq('group_id', groupId).order('created_at', { ascending: false }).limit(MAX_SESSIONS)),
    }),

  readySongs: (client: ServiceClient, groupId: string) =>
    queryOptions({
      queryKey: queryKeys.readySongs(groupId),
      queryFn: async () =>
        unwrap(
          await table(client, 'songs')
            .select(columns('songs', 'id', 'title', 'artist', 'chart_version', 'status'))
            .eq('group_id', groupId)
            .eq('status', 'ready')
            .order('created_at', { ascending: false }),
        ),
    }),

  /** An open session of the band: its row (null when it is not the band's), players, chosen takes. */
  session: (client: ServiceClient, groupId: string, sessionId: string) =>
    queryOptions({
      queryKey: queryKeys.session(groupId, sessionId),
      queryFn: async () => {
        const [found, players, takes] = await Promise.all([
          table(client, 'sessions').select(SESSION_COLUMNS).eq('id', sessionId).eq('group_id', groupId).limit(1).then(unwrap),
          table(client, 'session_players').select(PLAYER_COLUMNS).eq('session_id', sessionId).order('part').then(unwrap),
          table(client, 'takes')
            .select(columns('takes', 'user_id'))
            .eq('session_id', sessionId)
            .eq('selected', true)
            .eq('upload_complete', true)
            .then(unwrap),
        ]);
        return { session: found[0] ?? null, players, takes };
      },
    }),

  /** A session's chart as the service keeps it (checked by the page). It never changes. */
  sessionChart: (client: ServiceClient, sessionId: string) =>
    queryOptions({
      queryKey: queryKeys.sessionChart(sessionId),
      queryFn: async () =>
        unwrap(await table(client, 'session_charts').select(columns('session_charts', 'chart', 'source_version')).eq('session_id', sessionId).single()),
      staleTime: Infinity,
    }),

  /** A session's mix job and newest mix, loaded anew for every state of the session. */
  mix: (client: ServiceClient, sessionId: string, mixJobId: string | null, status: string) =>
    queryOptions({
      queryKey: queryKeys.mix(sessionId, mixJobId, status),
      queryFn: async () => {
        const [job, mix] = await Promise.all([
          mixJobId
            ? table(client, 'jobs').select(columns('jobs', 'status', 'progress', 'error_message', 'error_code')).eq('id', mixJobId).maybeSingle().then(unwrap)
            : null,
          table(client, 'mixes')
            .select(columns('mixes', 'title', 'artist', 'duration_ms', 'wav_path', 'mp3_path', 'credits', 'voices'))
            .eq('session_id', sessionId)
            .order('created_at', { ascending: false })
            .limit(1)
            .maybeSingle()
            .then(unwrap),
        ]);
        return { job, mix };
      },
    }),

  mixes: (client: ServiceClient, groupId: string) =>
    queryOptions({
      queryKey: queryKeys.mixes(groupId),
      queryFn: async () =>
        unwrap(
          await table(client, 'mixes')
            .select(columns('mixes', 'id', 'session_id', 'title', 'artist', 'duration_ms', 'created_at'))
            .eq('group_id', groupId)
            .order('created_at', { ascending: false })
            .limit(MAX_MIXES),
        ),
    }),
};

export const RELOAD_EVERY_MS = 15_000;

/** What a change-feed channel follows and which views its changes make stale. */
export interface Following {
  channel: string;
  tables: readonly TableName[];
  filter: ChangeFilter;
  stale: readonly QueryKey[];
}

/** What the connection is doing, for the page's connection text. */
export type FeedState = 'subscribed' | 'live' | 'feedFailed' | 'reconnecting' | 'timerFailed';

/**
 * Follows a channel: every change and every 15 seconds the views in `stale` are marked stale,
 * so the shown ones load again. Returns the function that stops following.
 */
export function followChanges(client: ServiceClient, queries: QueryClient, following: Following, onState: (state: FeedState) => void): () => void {
  let live = true;
  // A load still running may have read the rows before this change: it is dropped (also a
  // first one, which the library would otherwise wait for) and the view loads anew.
  const refresh = () =>
    Promise.all(
      following.stale.map(async (queryKey) => {
        await queries.cancelQueries({ queryKey });
        await queries.invalidateQueries({ queryKey }, { throwOnError: true });
      }),
    );
  const onChange = () => {
    if (live) void refresh().catch(() => undefined);
  };
  const subscription = changeChannel(client, following.channel, following.tables, following.filter, onChange)
    .on('system', {}, (message: { status?: string }) => {
      if (!live) return;
      onState(message.status === 'ok' ? 'live' : 'feedFailed');
      if (message.status === 'ok') onChange();
    })
    .subscribe((status) => {
      if (!live) return;
      onState(status === 'SUBSCRIBED' ? 'subscribed' : 'reconnecting');
      if (status === 'SUBSCRIBED') onChange();
    });
  const timer = setInterval(() => {
    refresh().catch(() => live && onState('timerFailed'));
  }, RELOAD_EVERY_MS);
  return () => {
    live = false;
    clearInterval(timer);
    void client.removeChannel(subscription);
  };
}
