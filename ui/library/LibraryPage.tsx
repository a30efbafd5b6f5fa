// The song library: bands, invites, joining, song uploads and their processing, followed live.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Copy, Link2, Pause, RefreshCw, UploadCloud } from 'lucide-react';
import { useAppStoreApi } from '../app/store';
import { useAction, useLoadError } from '../app/useAction';
import { useLiveQueries } from '../app/useLiveQueries';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { bucket, byGroup, callProcedure, CHANNELS, table, unwrap } from '../service/contract';
import { queryKeys, views } from '../service/queries';
import { UPLOAD } from '../service/texts';
import { startResumableUpload, type UploadHandle } from '../service/upload';
import { fileDigest } from './digest';
import { LIMITS } from '../shared/limits';
import {
  checkLyrics,
  checkSongFile,
  inviteLink,
  lyricsPath,
  parseInviteToken,
  RATE_WINDOW_MS,
  titleFromFileName,
  uploadRateText,
  type GroupEntry,
  type JobEntry,
  type SongEntry,
  type UploadSample,
} from './library';
import { Members } from './Members';
import { SongRow } from './SongRow';
import { LANGUAGES, LIBRARY, SONGS, UPLOAD_PANEL } from './texts';
import { ActionMessages } from '../app/ActionMessages';
import { parseServiceLink } from '../app/bandLink';

export interface LibraryPageProps {
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
  /** Takes over a pasted link of another service (the shell offers to connect to it). */
  onServiceLink?: (link: string) => void;
}

const NO_GROUPS: GroupEntry[] = [];
const NO_SONGS: SongEntry[] = [];
const NO_JOBS: JobEntry[] = [];

/** The invite field starts with the page's own address when it carries an invitation. */
function invitationInAddress(): string {
  return window.location.hash.startsWith('#invite=') ? window.location.href : '';
}

export default function LibraryPage({ client, config, user, onServiceLink }: LibraryPageProps) {
  const store = useAppStoreApi();
  const groupId = store((s) => s.groupId);
  const action = useAction();
  const { busy, run, setError } = action;

  const queries = useQueryClient();
  const groupsQuery = useQuery(views.groups(client));
  const songsQuery = useQuery({ ...views.songs(client, groupId), enabled: groupId !== '' });
  const jobsQuery = useQuery({ ...views.jobs(client, groupId), enabled: groupId !== '' });
  useLoadError(groupsQuery.error, setError);
  // A failed refresh of lists already shown is told by the connection text alone.
  useLoadError(songsQuery.data ? null : songsQuery.error, setError);
  useLoadError(jobsQuery.data ? null : jobsQuery.error, setError);
  const groups: GroupEntry[] = groupsQuery.data ?? NO_GROUPS;
  const groupsLoading = groupsQuery.isPending;
  const songs: SongEntry[] = songsQuery.data ?? NO_SONGS;
  const jobs: JobEntry[] = jobsQuery.data ?? NO_JOBS;
  const [invite, setInvite] = useState('');
  const [uploading, setUploading] = useState(false);
  const [percent, setPercent] = useState(0);
  const [rate, setRate] = useState('');
  const [hashing, setHashing] = useState(false);
  const handle = useRef<UploadHandle | null>(null);
  const abort = useRef<AbortController | null>(null);
  const samples = useRef<UploadSample[]>([]);

  // A band list without the selected band (left, removed, or none chosen yet) selects the first.
  useEffect(() => {
    const list = groupsQuery.data;
    if (list && !list.some((group) => group.id === store.getState().groupId)) store.getState().setGroupId(list[0]?.id ?? '');
  }, [groupsQuery.data, store]);

  // Another band: the invite shown was the old one's.
  useEffect(() => setInvite(''), [groupId]);

  /** Loads the band list again and waits for it. */
  const reloadGroups = useCallback(() => queries.invalidateQueries({ queryKey: queryKeys.groups() }, { throwOnError: true }), [queries]);
  /** Loads the shown band's songs and jobs again and waits for them. */
  const reloadLibrary = () =>
    Promise.all([
      queries.invalidateQueries({ queryKey: queryKeys.songs(groupId) }, { throwOnError: true }),
      queries.invalidateQueries({ queryKey: queryKeys.jobs(groupId) }, { throwOnError: true }),
    ]).then(() => undefined);

  const connection = useLiveQueries({
    client,
    channel: groupId ? CHANNELS.library.name(groupId) : null,
    tables: CHANNELS.library.tables,
    filter: byGroup(groupId),
    stale: [queryKeys.songs(groupId), queryKeys.jobs(groupId)],
    feedFailed: LIBRARY.feedFailed,
    timerFailed: LIBRARY.timerFailed,
  });

  // Leaving the page: a running upload stops and stays resumable.
  useEffect(
    () => () => {
      abort.current?.abort(new Error(UPLOAD.paused));
      handle.current?.cancel();
    },
    [],
  );

  const selected = groups.find((group) => group.id === groupId);
  const owner = selected?.owner_id === user.id;

  const createGroup = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const name = String(new FormData(form).get('name') ?? '').trim();
    void run(async () => {
      const row = unwrap(await table(client, 'groups').insert({ name, owner_id: user.id }).select('id').single());
      await reloadGroups();
      store.getState().setGroupId(row.id);
      form.reset();
    });
  };

  const joinGroup = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const text = String(new FormData(form).get('invite') ?? '');
    void run(async () => {
      const link = parseServiceLink(text);
      if (link && link.base !== config.url && onServiceLink) {
        onServiceLink(text);
        return;
      }
      const token = parseInviteToken(text);
      const joined = unwrap(await callProcedure(client, 'join_group', { p_token: token }));
      await reloadGroups();
      if (joined) store.getState().setGroupId(joined);
      form.reset();
    });
  };

  const createInvite = () =>
    void run(async () => {
      const token = unwrap(await callProcedure(client, 'create_group_invite', { p_group: groupId }));
      if (token) setInvite(inviteLink(config.url, token));
    });

  const copyInvite = () =>
    void run(async () => {
      await navigator.clipboard.writeText(invite);
      action.setNotice(LIBRARY.inviteCopied);
    });

  const refresh = () => void run(reloadLibrary);

  const onProgress = (next: number, sent: number, total: number) => {
    setPercent(next);
    const now = performance.now();
    samples.current = [...samples.current.filter((s) => s.at >= now - RATE_WINDOW_MS), { at: now, sent }];
    setRate(uploadRateText(samples.current, total));
  };

  const uploadSong = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const data = new FormData(form);
    const chosen = data.get('file');
    const file = chosen instanceof File ? chosen : null;
    const group = groupId;
    void run(async () => {
      const extension = checkSongFile(file);
      const lyrics = checkLyrics(String(data.get('lyrics') ?? ''));
      const song = file!;
      const controller = new AbortController();
      abort.current = controller;
      samples.current = [];
      setUploading(true);
      setPercent(0);
      setRate('');
      try {
        setHashing(true);
        const digest = await fileDigest(song, controller.signal).finally(() => setHashing(false));
        controller.signal.throwIfAborted();
        const registered = unwrap(
          await callProcedure(client, 'register_song', {
            p_group: group,
            p_title: String(data.get('title') ?? '').trim() || titleFromFileName(song.name),
            p_artist: String(data.get('artist') ?? '').trim(),
            p_extension: extension,
            p_size: song.size,
            p_digest: digest,
            p_language: String(data.get('language') ?? '') || 'de',
          }),
        );
        if (!registered) throw new Error(UPLOAD.interrupted);
        controller.signal.throwIfAborted();
        const stored = await callProcedure(client, 'complete_song_upload', { p_song: registered.id });
        if (stored.error) {
          // Not stored yet: the lyrics go first, so the processing finds them beside the song.
          if (lyrics) {
            // Bytes, not a Blob: the client sends a Blob as a form, which only some services take.
            const bytes = new TextEncoder().encode(lyrics);
            unwrap(await bucket(client, 'songs').upload(lyricsPath(registered.original_path), bytes, { upsert: true, contentType: 'text/plain;charset=utf-8' }));
            controller.signal.throwIfAborted();
          }
          handle.current = startResumableUpload(client, config, 'songs', registered.original_path, song, digest, onProgress);
          await handle.current.completion;
          controller.signal.throwIfAborted();
          unwrap(await callProcedure(client, 'complete_song_upload', { p_song: registered.id }));
        }
        action.setNotice(UPLOAD_PANEL.uploaded);
        form.reset();
        await reloadLibrary();
      } finally {
        abort.current = null;
        handle.current = null;
        setUploading(false);
        setRate('');
      }
    });
  };

  const pause = () => {
    abort.current?.abort(new Error(UPLOAD.paused));
    handle.current?.cancel();
  };

  const discard = (song: SongEntry) =>
    void run(async () => {
      unwrap(await bucket(client, 'songs').remove([song.original_path, lyricsPath(song.original_path)]));
      unwrap(await callProcedure(client, 'cancel_song_upload', { p_song: song.id }));
      await reloadLibrary();
    });

  const retry = (song: SongEntry) =>
    void run(async () => {
      unwrap(await callProcedure(client, 'retry_song', { p_song: song.id }));
      await reloadLibrary();
    });

  return (
    <section className="page-frame library" aria-label={LIBRARY.title}>
      <ActionMessages error={action.error} notice={action.notice} />

      <div className="group-bar" role="group" aria-label={LIBRARY.groupBar}>
        <label>
          {LIBRARY.groupSelect}
          <select value={groupId} disabled={uploading || groupsLoading} onChange={(e) => store.getState().setGroupId(e.target.value)}>
            <option value="" disabled>
              {LIBRARY.chooseGroup}
            </option>
            {groups.map((group) => (
              <option key={group.id} value={group.id}>
                {group.name}
              </option>
            ))}
          </select>
        </label>
        {owner && (
          <button type="button" className="secondary" disabled={busy} onClick={createInvite}>
            <Link2 aria-hidden="true" /> {LIBRARY.invite}
          </button>
        )}
        {groupId && <span className="live-state">{connection}</span>}
      </div>

      {invite && (
        <div className="invite-box">
          <label>
            {LIBRARY.inviteBox}
            <input readOnly value={invite} onFocus={(e) => e.currentTarget.select()} />
          </label>
          <button type="button" className="secondary" disabled={busy} onClick={copyInvite}>
            <Copy aria-hidden="true" /> {LIBRARY.copy}
          </button>
        </div>
      )}

      {groupId && selected && (
        <Members
          client={client}
          user={user}
          groupId={groupId}
          owner={owner}
          action={action}
          invite={invite}
          onLeft={reloadGroups}
          onInviteRevoked={() => setInvite('')}
        />
      )}

      <details className="fold-out" open={!groupsLoading && groups.length === 0 ? true : undefined}>
        <summary>{LIBRARY.createOrJoin}</summary>
        <form className="inline-form" onSubmit={createGroup}>
          <label>
            {LIBRARY.newBand}
            <input name="name" required maxLength={LIMITS.band.nameMaxChars} placeholder={LIBRARY.newBandPlaceholder} />
          </label>
          <button type="submit" className="primary" disabled={busy || uploading}>
            {LIBRARY.createGroup}
          </button>
        </form>
        <form className="inline-form" onSubmit={joinGroup}>
          <label>
            {LIBRARY.inviteField}
            <input name="invite" required defaultValue={invitationInAddress()} placeholder={LIBRARY.invitePlaceholder} />
          </label>
          <button type="submit" className="primary" disabled={busy || uploading}>
            {LIBRARY.joinGroup}
          </button>
        </form>
      </details>

      {groupsLoading ? (
        <p className="loading">{LIBRARY.loadingGroups}</p>
      ) : !groupId ? (
        <div className="empty">
          <h2>{LIBRARY.noGroupTitle}</h2>
          <p>{LIBRARY.noGroupText}</p>
        </div>
      ) : (
        <>
          <form className="card upload-panel" onSubmit={uploadSong}>
            <fieldset disabled={busy}>
              <h2>{UPLOAD_PANEL.title}</h2>
              <p className="hint-line">{UPLOAD_PANEL.formats}</p>
              <label>
                {UPLOAD_PANEL.file}
                <input name="file" type="file" required accept={LIMITS.song.extensions.map((e) => `.${e}`).join(',')} />
              </label>
              <div className="field-row">
                <label>
                  {UPLOAD_PANEL.songTitle}
                  <input name="title" maxLength={LIMITS.song.titleMaxChars} placeholder={UPLOAD_PANEL.songTitlePlaceholder} />
                </label>
                <label>
                  {UPLOAD_PANEL.artist}
                  <input name="artist" maxLength={LIMITS.song.artistMaxChars} placeholder={UPLOAD_PANEL.artistPlaceholder} />
                </label>
                <label>
                  {UPLOAD_PANEL.language}
                  <select name="language" defaultValue="de">
                    {LANGUAGES.map(([code, name]) => (
                      <option key={code} value={code}>
                        {name}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
              <label>
                {UPLOAD_PANEL.lyrics}
                {/* The limit is checked on upload with its own text; the field itself cuts nothing. */}
                <textarea name="lyrics" rows={4} placeholder={UPLOAD_PANEL.lyricsPlaceholder} data-max-chars={LIMITS.lyrics.maxChars} />
              </label>
              <button type="submit" className="primary">
                <UploadCloud aria-hidden="true" /> {uploading ? UPLOAD_PANEL.uploading : UPLOAD_PANEL.submit}
              </button>
            </fieldset>
            {uploading && (
              <div className="upload-progress">
                <progress max={100} value={percent} aria-label={UPLOAD_PANEL.uploading} />
                <span className="percent">{percent}%</span>
                {hashing ? <span className="rate">{UPLOAD_PANEL.hashing}</span> : rate && <span className="rate">{rate}</span>}
                <button type="button" className="secondary" onClick={pause}>
                  <Pause aria-hidden="true" /> {UPLOAD_PANEL.pause}
                </button>
              </div>
            )}
            <p className="hint-line">{UPLOAD_PANEL.resumeHint}</p>
          </form>

          <div className="list-head">
            <h2>
              {SONGS.setlist}
              {songs.length}
            </h2>
            <button type="button" className="icon-button" aria-label={SONGS.refresh} title={SONGS.refresh} disabled={busy} onClick={refresh}>
              <RefreshCw aria-hidden="true" />
            </button>
          </div>
          {songs.length === 0 ? (
            <div className="empty">
              <h3>{SONGS.emptyTitle}</h3>
              <p>{SONGS.emptyText}</p>
            </div>
          ) : (
            <ul className="song-list">
              {songs.map((song) => (
                <SongRow
                  key={song.id}
                  song={song}
                  jobs={jobs}
                  userId={user.id}
                  busy={busy}
                  uploading={uploading}
                  onDiscard={discard}
                  onRetry={retry}
                  onSing={(id) => store.getState().openSessionSetup(id)}
                  onChart={(id) => store.getState().openChart(id)}
                />
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}
