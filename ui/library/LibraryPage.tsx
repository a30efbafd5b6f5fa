// The song library: bands, invites, joining, song uploads and their processing, followed live.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { Copy, Link2, Pause, RefreshCw, UploadCloud } from 'lucide-react';
import { errorMessage } from '../app/errors';
import { useAppStoreApi } from '../app/store';
import { useAction } from '../app/useAction';
import { useLiveReload } from '../app/useLiveReload';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { bucket, byGroup, callProcedure, CHANNELS, columns, rows, table } from '../service/contract';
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

/** Throws the service's error of a `{ data, error }` answer, else gives the data. */
function answer<T>({ data, error }: { data: T; error: unknown }): T {
  if (error) throw error;
  return data;
}


/** The invite field starts with the page's own address when it carries an invitation. */
function invitationInAddress(): string {
  return window.location.hash.startsWith('#invite=') ? window.location.href : '';
}

export default function LibraryPage({ client, config, user, onServiceLink }: LibraryPageProps) {
  const store = useAppStoreApi();
  const groupId = store((s) => s.groupId);
  const action = useAction();
  const { busy, run, setError } = action;

  const [groups, setGroups] = useState<GroupEntry[]>([]);
  const [groupsLoading, setGroupsLoading] = useState(true);
  const [songs, setSongs] = useState<SongEntry[]>([]);
  const [jobs, setJobs] = useState<JobEntry[]>([]);
  const [invite, setInvite] = useState('');
  const [uploading, setUploading] = useState(false);
  const [percent, setPercent] = useState(0);
  const [rate, setRate] = useState('');
  const [hashing, setHashing] = useState(false);
  const generation = useRef(0);
  const shownGroup = useRef(groupId);
  const handle = useRef<UploadHandle | null>(null);
  const abort = useRef<AbortController | null>(null);
  const samples = useRef<UploadSample[]>([]);

  const loadGroups = useCallback(async () => {
    const list = rows<GroupEntry>(
      await table(client, 'groups').select(columns('groups', 'id', 'name', 'owner_id')).order('created_at', { ascending: true }),
    );
    setGroups(list);
    const selected = store.getState().groupId;
    if (!list.some((group) => group.id === selected)) store.getState().setGroupId(list[0]?.id ?? '');
    return list;
  }, [client, store]);

  /** Loads songs and jobs of the shown group; a result for another group is dropped. */
  const loadLibrary = useCallback(async () => {
    const group = shownGroup.current;
    if (!group) return;
    const mine = generation.current;
    const [songRows, jobRows] = await Promise.all([
      table(client, 'songs').select('*').eq('group_id', group).order('created_at', { ascending: false }),
      table(client, 'jobs')
        .select(columns('jobs', 'id', 'song_id', 'status', 'progress', 'error_message'))
        .eq('group_id', group)
        .order('created_at', { ascending: false }),
    ]).catch((failure: unknown) => {
      if (mine !== generation.current) return [null, null] as const;
      throw failure;
    });
    if (mine !== generation.current || songRows === null || jobRows === null) return;
    const loadedSongs = rows<SongEntry>(songRows);
    const loadedJobs = rows<JobEntry>(jobRows);
    if (mine !== generation.current) return;
    setSongs(loadedSongs);
    setJobs(loadedJobs);
  }, [client]);

  // Opening the page: the band list.
  useEffect(() => {
    let live = true;
    loadGroups()
      .catch((failure: unknown) => live && setError(errorMessage(failure)))
      .finally(() => live && setGroupsLoading(false));
    return () => void (live = false);
  }, [loadGroups, setError]);

  // A change of group: forget the old lists at once, then load the new group's.
  useEffect(() => {
    generation.current += 1;
    shownGroup.current = groupId;
    setSongs([]);
    setJobs([]);
    setInvite('');
    if (!groupId) return undefined;
    let live = true;
    loadLibrary().catch((failure: unknown) => live && setError(errorMessage(failure)));
    return () => {
      live = false;
      generation.current += 1;
    };
  }, [groupId, loadLibrary, setError]);

  const connection = useLiveReload({
    client,
    channel: groupId ? CHANNELS.library.name(groupId) : null,
    tables: CHANNELS.library.tables,
    filter: byGroup(groupId),
    reload: loadLibrary,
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
      const row = answer(await table(client, 'groups').insert({ name, owner_id: user.id }).select('id').single()) as { id: string };
      await loadGroups();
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
      const joined = answer(await callProcedure(client, 'join_group', { p_token: token }));
      await loadGroups();
      if (joined) store.getState().setGroupId(joined);
      form.reset();
    });
  };

  const createInvite = () =>
    void run(async () => {
      const token = answer(await callProcedure(client, 'create_group_invite', { p_group: groupId }));
      if (token) setInvite(inviteLink(config.url, token));
    });

  const copyInvite = () =>
    void run(async () => {
      await navigator.clipboard.writeText(invite);
      action.setNotice(LIBRARY.inviteCopied);
    });

  const refresh = () => void run(loadLibrary);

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
        const registered = answer(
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
            answer(await bucket(client, 'songs').upload(lyricsPath(registered.original_path), bytes, { upsert: true, contentType: 'text/plain;charset=utf-8' }));
            controller.signal.throwIfAborted();
          }
          handle.current = startResumableUpload(client, config, 'songs', registered.original_path, song, digest, onProgress);
          await handle.current.completion;
          controller.signal.throwIfAborted();
          answer(await callProcedure(client, 'complete_song_upload', { p_song: registered.id }));
        }
        action.setNotice(UPLOAD_PANEL.uploaded);
        form.reset();
        await loadLibrary();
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
      answer(await bucket(client, 'songs').remove([song.original_path, lyricsPath(song.original_path)]));
      answer(await callProcedure(client, 'cancel_song_upload', { p_song: song.id }));
      await loadLibrary();
    });

  const retry = (song: SongEntry) =>
    void run(async () => {
      answer(await callProcedure(client, 'retry_song', { p_song: song.id }));
      await loadLibrary();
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
          onLeft={loadGroups}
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
