// The studio's lines and takes: the stems to sing against, the stage following the line, the
// line to record (or all of mine), and the line's takes with outline, listening, upload and
// choice for the mix, and deleting.
import { useEffect, useRef, useState } from 'react';
import type { ServerConfig, ServiceClient } from '../service/client';
import { bucket, callProcedure, unwrap } from '../service/contract';
import type { ChartLine, PartName } from '../shared/chart/chart';
import { errorMessage } from '../app/errors';
import { isDesktop } from '../app/native';
import { samplesToMs, type Status, type Take } from './engine';
import { PitchLane } from './PitchLane';
import type { Melody } from './pitch';
import { StageLine } from './StageLine';
import { singersNote, studioStage, takeScores, takeSummary, type StudioMode } from './studio';
import { STUDIO } from './texts';
import type { AudioSession } from './useAudioSession';
import type { Takes } from './useTakes';
import { isSilent, type TakeOutline } from './wav';

/** A running resumable upload: `completion` settles when it has ended, `cancel` pauses it. */
export interface UploadHandle {
  completion: Promise<unknown>;
  cancel(): void;
}

/** The resumable uploader of the song library, handed in by the sessions page. */
export type StartResumableUpload = (
  client: ServiceClient,
  config: ServerConfig,
  bucket: 'takes',
  path: string,
  file: File,
  fingerprintId: string,
  onProgress: (percent: number) => void,
) => UploadHandle;

export interface StudioTakesProps {
  client: ServiceClient;
  config: ServerConfig;
  sessionId: string;
  part: PartName;
  lines: ChartLine[];
  selected: ChartLine | undefined;
  onSelect(lineId: string): void;
  takes: Takes;
  audio: AudioSession;
  status: Status;
  /** The melody of a record run, for the pitch lane; null when the run does not record. */
  melody: Melody | null;
  busy: boolean;
  locked: boolean;
  /** Recording needs headphones on and the instrumental prepared. */
  canRecord: boolean;
  stems: { instrumentalId: string; guideId: string };
  run(action: () => Promise<void>): Promise<boolean>;
  onRun(mode: StudioMode | 'all', take?: Take): void;
  onLoadStems(): void;
  setError(text: string): void;
  setNotice(text: string): void;
  startResumableUpload: StartResumableUpload;
}

export function StudioTakes(props: StudioTakesProps) {
  const { client, config, takes, audio, status, selected, lines, busy, locked, run, setNotice } = props;
  const [uploading, setUploading] = useState(false);
  const [percent, setPercent] = useState(0);
  const upload = useRef<UploadHandle | null>(null);
  const { closed } = audio;

  // Closing pauses a running upload; it stays resumable.
  useEffect(
    () => () => {
      upload.current?.cancel();
      upload.current = null;
    },
    [],
  );

  const uploadAndSelect = (take: Take) =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      const bytes = await takes.bytesOf(take);
      const file = new File([bytes], take.id + '.wav', { type: 'audio/wav' });
      const registered = unwrap(
        await callProcedure(client, 'register_take', {
          p_id: take.id,
          p_session: props.sessionId,
          p_line: take.lineId,
          p_samples: take.durationSamples,
          p_start: take.songStartSample,
          p_latency: take.latencyOffsetSamples,
          p_bytes: file.size,
        }),
      );
      const entry = Array.isArray(registered) ? registered[0] : registered;
      if (!entry) throw new Error(STUDIO.notAccepted);
      if (!entry.upload_complete) {
        setPercent(0);
        const handle = props.startResumableUpload(client, config, 'takes', entry.storage_path, file, take.id, (p) => {
          if (!closed()) setPercent(p);
        });
        upload.current = handle;
        setUploading(true);
        audio.hold(true);
        try {
          await handle.completion;
        } finally {
          upload.current = null;
          audio.hold(false);
          if (!closed()) setUploading(false);
        }
        takes.uploaded(take.id);
        unwrap(await callProcedure(client, 'complete_take_upload', { p_take: take.id }));
      }
      unwrap(await callProcedure(client, 'select_take', { p_take: take.id }));
      await takes.reload();
      setNotice(STUDIO.uploaded);
    });

  const deleteTake = (take: Take) =>
    run(async () => {
      if (!window.confirm(STUDIO.removeQuestion)) return;
      const row = takes.rows.find((r) => r.id === take.id);
      if (row) {
        unwrap(await bucket(client, 'takes').remove([row.storage_path]));
        unwrap(await callProcedure(client, 'remove_take', { p_take: take.id }));
      }
      await takes.deleteLocal(take);
      await takes.reload();
    });

  const running = status.running;
  const stage = studioStage(status, lines, selected);
  const lineTakes = selected ? takes.local.filter((t) => t.lineId === selected.id) : [];

  return (
    <>
      <div className="studio-sources">
        {props.stems.instrumentalId === '' ? (
          <button type="button" className="secondary" disabled={locked} onClick={props.onLoadStems}>
            {busy ? STUDIO.loadingAudio : STUDIO.loadSources}
          </button>
        ) : (
          <p>{props.stems.guideId !== '' ? STUDIO.sourcesReady : STUDIO.instrumentalReady}</p>
        )}
      </div>

      <div className="stage" aria-label={STUDIO.stage}>
        <p className="stage-eyebrow">{running ? status.phase : STUDIO.nextLine}</p>
        <p className="stage-countdown">{stage.countdown}</p>
        {stage.line && (
          <>
            <StageLine line={stage.line} positionMs={running ? status.positionMs : null} text={stage.line.text} />
            <p className="stage-singers">{singersNote(stage.line, props.part)}</p>
          </>
        )}
        {running && props.melody && <PitchLane melody={props.melody} frames={audio.pitch} line={stage.line} positionMs={status.positionMs} />}
      </div>

      <label>
        {STUDIO.chooseLine}
        <select aria-label={STUDIO.chooseLine} value={selected?.id ?? ''} disabled={locked} onChange={(e) => props.onSelect(e.target.value)}>
          {lines.map((line, i) => (
            <option key={line.id} value={line.id}>
              {i + 1}. {line.text}
            </option>
          ))}
        </select>
      </label>

      <div className="studio-record">
        <button type="button" className="primary" disabled={!props.canRecord} onClick={() => props.onRun('record')}>
          {STUDIO.recordLine}
        </button>
        <button type="button" className="secondary" disabled={!props.canRecord} onClick={() => props.onRun('all')}>
          {STUDIO.recordAll}
        </button>
        {running && (
          <button type="button" className="secondary" onClick={() => void audio.stop().catch((f: unknown) => props.setError(errorMessage(f)))}>
            {STUDIO.cancel}
          </button>
        )}
        <p className="hint">{STUDIO.preRoll}</p>
      </div>

      {uploading && (
        <div className="studio-upload">
          <progress max={100} value={percent} aria-label={STUDIO.upload} />
          <button type="button" className="secondary" onClick={() => upload.current?.cancel()}>
            {STUDIO.pauseUpload}
          </button>
        </div>
      )}

      <ol className="take-list" aria-label={STUDIO.takes}>
        {lineTakes.map((take, i) => {
          const row = takes.rows.find((r) => r.id === take.id);
          const outline = takes.outlines.get(take.id);
          const title = STUDIO.attempt(i + 1);
          const scores = takeScores(take);
          return (
            <li key={take.id}>
              <p className="take-title">{title}</p>
              <p>{takeSummary(take, row)}</p>
              {scores.length > 0 && <p className="take-scores">{scores.join(' · ')}</p>}
              {outline && outline !== 'unreadable' && selected && <TakeWave title={title} take={take} outline={outline} lineStartMs={selected.startMs} lineEndMs={selected.endMs} />}
              {outline && outline !== 'unreadable' && isSilent(outline) && <p className="take-warning" role="note">{STUDIO.silentTake}</p>}
              <div className="take-actions">
                <button type="button" className="secondary" disabled={locked} onClick={() => props.onRun('preview', take)}>
                  {STUDIO.listen}
                </button>
                <button type="button" className="secondary" disabled={locked || row?.selected === true} onClick={() => void uploadAndSelect(take)}>
                  {row?.upload_complete ? STUDIO.select : STUDIO.uploadAndSelect}
                </button>
                <button type="button" className="secondary" disabled={locked || row?.selected === true} onClick={() => void deleteTake(take)}>
                  {STUDIO.remove}
                </button>
              </div>
            </li>
          );
        })}
      </ol>
    </>
  );
}

/** The take's outline with its line's span marked, so an early or late take shows at a glance. */
function TakeWave(props: { title: string; take: Take; outline: TakeOutline; lineStartMs: number; lineEndMs: number }) {
  const { take, outline } = props;
  const width = 240;
  const height = 40;
  const startMs = samplesToMs(take.songStartSample);
  const lengthMs = Math.max(samplesToMs(take.durationSamples), 1);
  const x = (ms: number) => Math.min(width, Math.max(0, ((ms - startMs) / lengthMs) * width));
  const bar = width / Math.max(outline.peaks.length, 1);
  return (
    <svg className="take-wave" viewBox={`0 0 ${width} ${height}`} role="img" aria-label={STUDIO.outline(props.title)}>
      <rect className="take-wave-line" x={x(props.lineStartMs)} y={0} width={x(props.lineEndMs) - x(props.lineStartMs)} height={height} />
      {outline.peaks.map((peak, i) => {
        const h = Math.max(peak * height, 0.5);
        return <rect key={i} className="take-wave-bar" x={i * bar} y={(height - h) / 2} width={Math.max(bar - 0.5, 0.5)} height={h} />;
      })}
    </svg>
  );
}
