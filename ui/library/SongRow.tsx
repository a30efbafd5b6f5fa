// One song of the setlist: its status, its processing bar and what its users may do with it.
import { Music2 } from 'lucide-react';
import { durationText, songJob, statusLabel, type JobEntry, type SongEntry } from './library';
import { SONGS } from './texts';
import { jobFailureText } from '../service/jobFailures';

interface Props {
  song: SongEntry;
  jobs: readonly JobEntry[];
  userId: string;
  busy: boolean;
  uploading: boolean;
  onDiscard(song: SongEntry): void;
  onRetry(song: SongEntry): void;
  onSing(songId: string): void;
  onChart(songId: string): void;
}

export function SongRow({ song, jobs, userId, busy, uploading, onDiscard, onRetry, onSing, onChart }: Props) {
  const job = songJob(jobs, song.id);
  const working = job && (job.status === 'queued' || job.status === 'running');
  const uploader = song.uploaded_by === userId;
  const ready = song.upload_complete && song.status === 'ready';
  const failure = jobFailureText(song);
  return (
    <li className="song-row" aria-label={song.title}>
      <Music2 className="song-mark" aria-hidden="true" />
      <div className="song-main">
        <p className="song-title">{song.title}</p>
        <p className="song-artist">
          {song.artist || SONGS.unknownArtist}
          {durationText(song.duration_ms)}
        </p>
        <p className="song-status">{statusLabel(song)}</p>
        {working && <progress max={100} value={job.progress ?? 0} aria-label={SONGS.processing + song.title} />}
        {failure && <p className="song-error">{failure}</p>}
      </div>
      <div className="song-actions">
        {!song.upload_complete && uploader && (
          <button type="button" className="secondary" disabled={busy || uploading} onClick={() => onDiscard(song)}>
            {SONGS.discard}
          </button>
        )}
        {ready && (
          <>
            <button type="button" className="primary" disabled={busy || uploading} onClick={() => onSing(song.id)}>
              {SONGS.sing}
            </button>
            <button type="button" className="secondary" disabled={busy || uploading} onClick={() => onChart(song.id)}>
              {SONGS.editChart}
            </button>
          </>
        )}
        {song.upload_complete && song.status === 'failed' && uploader && (
          <button type="button" className="secondary" disabled={busy} onClick={() => onRetry(song)}>
            {SONGS.retry}
          </button>
        )}
      </div>
    </li>
  );
}
