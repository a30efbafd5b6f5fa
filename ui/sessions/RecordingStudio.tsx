// The recording studio of an open session: devices, level, click offset, the stems, recording
// one line or all of mine, local takes with their outline, upload and choice, submitting.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { errorMessage } from '../app/errors';
import { isDesktop } from '../app/native';
import { useAction } from '../app/useAction';
import { useAppStore } from '../app/store';
import type { Chart } from '../shared/chart/chart';
import { bucket, callProcedure, columns, table, type Rows } from '../service/contract';
import { engine, IDLE_STATUS, pollStatus, samplesToMs, type Devices, type Status, type Take } from './engine';
import { followWords } from './lyrics';
import { checked, signedUrl, useClosed } from './panel';
import {
  canSubmit, chosenCount, latencyKey, myLines, savedLatency, selectedLine, singersNote, studioRequest, studioStage,
  takeSummary, usableLatency, type StudioMode, type TakeRow,
} from './studio';
import { LIMITS } from '../shared/limits';
import { STUDIO } from './texts';
import { isSilent, outlineWav, type TakeOutline } from './wav';
import { ActionMessages } from '../app/ActionMessages';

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

export type PlayerRow = Rows['session_players'];

export interface RecordingStudioProps {
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
  session: Rows['sessions'];
  /** The user's own player row. */
  player: PlayerRow;
  /** The session chart, already through the chart check. */
  chart: Chart;
  startResumableUpload: StartResumableUpload;
}

const OUTLINE_BINS = 120;

/** How evenly the three clicks of a calibration arrived, from the engine's lags. */
export function clickConsistency(lags: readonly number[] | null | undefined): string {
  if (!lags || lags.length === 0) return '';
  const spread = Math.max(...lags) - Math.min(...lags);
  const verdict = spread <= 1 ? STUDIO.clicksVeryEven : spread <= 3 ? STUDIO.clicksEven : STUDIO.clicksUneven;
  return STUDIO.clicks(lags.map((l) => l.toFixed(1)).join(' / '), spread.toFixed(1), verdict);
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/**
 * The studio, rebuilt from scratch for another user or session and closed (everything it
 * began stopped and released) once the session leaves the recording phase.
 */
export default function RecordingStudio(props: RecordingStudioProps) {
  if (props.session.status !== 'recording') return null;
  return <Studio key={`${props.user.id}:${props.session.id}`} {...props} />;
}

function Studio(props: RecordingStudioProps) {
  const { client, config, user, session, player, chart, startResumableUpload } = props;
  const desktop = isDesktop();
  const action = useAction();
  const { busy, run, setError, setNotice } = action;
  const closed = useClosed();

  const lines = useMemo(() => myLines(chart, player.part), [chart, player.part]);
  const [selectedId, setSelectedId] = useState('');
  const selected = selectedLine(lines, selectedId);

  const [devices, setDevices] = useState<Devices | null>(null);
  const [input, setInput] = useState('');
  const [output, setOutput] = useState('');
  const [headphones, setHeadphones] = useState(false);
  const [guideGain, setGuideGain] = useState(0);
  const [latencyText, setLatencyText] = useState('0');
  const [offsetSaved, setOffsetSaved] = useState(true);
  const [clickLags, setClickLags] = useState<number[] | null>(null);
  const [instrumentalId, setInstrumentalId] = useState('');
  const [guideId, setGuideId] = useState('');
  const [localTakes, setLocalTakes] = useState<Take[]>([]);
  const [rows, setRows] = useState<TakeRow[]>([]);
  const [outlines, setOutlines] = useState<ReadonlyMap<string, TakeOutline | 'unreadable'>>(new Map());
  const [status, setStatus] = useState<Status>(IDLE_STATUS);
  const [uploading, setUploading] = useState(false);
  const [percent, setPercent] = useState(0);

  const prepared = useRef<string[]>([]);
  const upload = useRef<UploadHandle | null>(null);
  const uploadingRef = useRef(false);
  const wasRunning = useRef(false);
  const lastStatusError = useRef('');
  const takeBytes = useRef(new Map<string, ArrayBuffer>());

  const latency = latencyText.trim() === '' ? Number.NaN : Number(latencyText);
  const running = status.running;
  const locked = busy || running;
  const key = latencyKey(input, output, devices);

  const reloadTakes = useCallback(async () => {
    const [local, service] = await Promise.all([
      desktop ? engine.takes(user.id, session.id) : Promise.resolve([] as Take[]),
      table(client, 'takes')
        .select(columns('takes', 'id', 'line_id', 'storage_path', 'selected', 'upload_complete', 'attempt'))
        .eq('session_id', session.id)
        .eq('user_id', user.id)
        .order('attempt', { ascending: true }),
    ]);
    const serviceRows = checked(service) as unknown as TakeRow[];
    if (closed()) return;
    setLocalTakes(local);
    setRows(serviceRows ?? []);
  }, [client, closed, desktop, session.id, user.id]);

  const loadDevices = useCallback(async () => {
    const list = await engine.devices();
    if (!closed()) setDevices(list);
  }, [closed]);

  // Opening: takes, devices and the status poll; closing: stop everything this panel began.
  useEffect(() => {
    const showError = (failure: unknown) => setError(errorMessage(failure));
    reloadTakes().catch(showError);
    if (!desktop) return;
    loadDevices().catch(showError);
    const stopPolling = pollStatus((report) => {
      if (closed()) return;
      setStatus(report);
      const busyNow = report.running || uploadingRef.current;
      if (useAppStore.getState().audioBusy !== busyNow) useAppStore.setState({ audioBusy: busyNow });
      if (report.error !== '' && report.error !== lastStatusError.current) setError(report.error);
      lastStatusError.current = report.error;
      if (wasRunning.current && !report.running) {
        reloadTakes().catch(showError);
        if (typeof report.latencyMs === 'number') {
          setLatencyText(String(report.latencyMs));
          setClickLags(report.clickLagsMs ?? null);
          setNotice(STUDIO.measured(report.latencyMs));
        }
      }
      wasRunning.current = report.running;
    }, showError);
    return () => {
      stopPolling();
      upload.current?.cancel();
      upload.current = null;
      uploadingRef.current = false;
      useAppStore.setState({ audioBusy: false });
      void engine.stop().catch(() => undefined);
      for (const id of prepared.current) void engine.release(id).catch(() => undefined);
      prepared.current = [];
    };
  }, [closed, desktop, loadDevices, reloadTakes, setError, setNotice]);

  // The saved offset of the device pair, read again whenever the pair changes.
  useEffect(() => {
    const saved = savedLatency(readStorage(key));
    setLatencyText(String(saved ?? 0));
    setOffsetSaved(saved !== null);
    setClickLags(null);
  }, [key]);

  // Each take's outline, from its WAV bytes read once; the same bytes go up on upload.
  useEffect(() => {
    if (!desktop) return;
    const missing = localTakes.filter((take) => !outlines.has(take.id));
    if (missing.length === 0) return;
    let cancelled = false;
    void (async () => {
      const found = new Map<string, TakeOutline | 'unreadable'>();
      for (const take of missing) {
        try {
          const bytes = await engine.readTake(take.id, user.id);
          takeBytes.current.set(take.id, bytes);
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
  }, [closed, desktop, localTakes, outlines, user.id]);

  const startRun = (mode: StudioMode | 'all', take?: Take) =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      const runLines = mode === 'all' ? lines : selected ? [selected] : [];
      const request = studioRequest(
        mode === 'all' ? 'record' : mode,
        { userId: user.id, sessionId: session.id, devices, input, output, guideGain, latencyMs: latency, instrumentalId, guideId },
        runLines,
        selected,
        take,
      );
      useAppStore.setState({ audioBusy: true });
      try {
        await engine.start(request);
      } catch (failure) {
        useAppStore.setState({ audioBusy: false });
        throw failure;
      }
      // An accepted run counts as running even if it ends before the next report.
      wasRunning.current = true;
    });

  const loadSources = () =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      const song = checked(
        await table(client, 'songs').select(columns('songs', 'instrumental_path', 'vocals_path')).eq('id', session.song_id).single(),
      ) as unknown as Pick<Rows['songs'], 'instrumental_path' | 'vocals_path'>;
      for (const [path, isGuide] of [[song.instrumental_path, false], [song.vocals_path, true]] as const) {
        if (!path) {
          if (!isGuide) throw STUDIO.noInstrumental;
          continue;
        }
        const id = await engine.prepare(await signedUrl(client, 'stems', path), config.url);
        if (closed()) {
          void engine.release(id).catch(() => undefined);
          return;
        }
        prepared.current.push(id);
        if (isGuide) setGuideId(id);
        else setInstrumentalId(id);
      }
    });

  const refreshDevices = () =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      await loadDevices();
      setNotice(STUDIO.devicesReloaded);
    });

  const saveOffset = () =>
    run(async () => {
      localStorage.setItem(key, String(latency));
      setOffsetSaved(true);
      setNotice(STUDIO.offsetSaved);
    });

  const uploadAndSelect = (take: Take) =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      const bytes = takeBytes.current.get(take.id) ?? (await engine.readTake(take.id, user.id));
      const file = new File([bytes], take.id + '.wav', { type: 'audio/wav' });
      const registered = checked(
        await callProcedure(client, 'register_take', {
          p_id: take.id,
          p_session: session.id,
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
        const handle = startResumableUpload(client, config, 'takes', entry.storage_path, file, take.id, (p) => {
          if (!closed()) setPercent(p);
        });
        upload.current = handle;
        uploadingRef.current = true;
        setUploading(true);
        useAppStore.setState({ audioBusy: true });
        try {
          await handle.completion;
        } finally {
          upload.current = null;
          uploadingRef.current = false;
          if (!closed()) {
            setUploading(false);
            useAppStore.setState({ audioBusy: false });
          }
        }
        checked(await callProcedure(client, 'complete_take_upload', { p_take: take.id }));
      }
      checked(await callProcedure(client, 'select_take', { p_take: take.id }));
      await reloadTakes();
      setNotice(STUDIO.uploaded);
    });

  const deleteTake = (take: Take) =>
    run(async () => {
      if (!window.confirm(STUDIO.removeQuestion)) return;
      const row = rows.find((r) => r.id === take.id);
      if (row) {
        checked(await bucket(client, 'takes').remove([row.storage_path]));
        checked(await callProcedure(client, 'remove_take', { p_take: take.id }));
      }
      await engine.deleteTake(take.id, user.id);
      takeBytes.current.delete(take.id);
      await reloadTakes();
    });

  const submit = () =>
    run(async () => {
      checked(await callProcedure(client, 'finish_recording', { p_session: session.id, p_latency: latency }));
      setNotice(STUDIO.submitted);
    });

  const chosen = chosenCount(lines, rows);
  const heading = (
    <>
      <h2>{STUDIO.title}</h2>
      <p className="studio-summary">
        {player.part} · {chosen}{STUDIO.chosenOf}{lines.length}{STUDIO.chosenLines}{player.finished ? STUDIO.submittedMark : ''}
      </p>
    </>
  );
  const submitButton = (
    <button type="button" className="primary" disabled={busy || !canSubmit(lines, rows, player.finished)} onClick={submit}>
      {STUDIO.submit}
    </button>
  );
  const messages = (
    <>
      <ActionMessages error={action.error} notice={action.notice} />
    </>
  );

  if (!desktop) {
    return (
      <section className="card studio" aria-label={STUDIO.title}>
        {heading}
        <p>{STUDIO.outside}</p>
        {submitButton}
        {messages}
      </section>
    );
  }

  const stage = studioStage(status, lines, selected);
  const words = stage.line ? followWords(stage.line, running ? status.positionMs : null) : null;
  const lineTakes = selected ? localTakes.filter((t) => t.lineId === selected.id) : [];
  const canRecord = !locked && headphones && instrumentalId !== '';

  return (
    <section className="card studio" aria-label={STUDIO.title}>
      {heading}
      {lines.length === 0 && <p>{STUDIO.noLines}</p>}

      <div className="studio-devices">
        <button type="button" className="secondary" disabled={locked} onClick={refreshDevices}>
          {STUDIO.reloadDevices}
        </button>
        <label>
          {STUDIO.microphone}
          <select aria-label={STUDIO.microphone} value={input} disabled={locked} onChange={(e) => setInput(e.target.value)}>
            <option value="">{STUDIO.systemDefault}</option>
            {devices?.inputs.map((name) => <option key={name} value={name}>{name}</option>)}
          </select>
        </label>
        <label>
          {STUDIO.output}
          <select aria-label={STUDIO.output} value={output} disabled={locked} onChange={(e) => setOutput(e.target.value)}>
            <option value="">{STUDIO.systemDefault}</option>
            {devices?.outputs.map((name) => <option key={name} value={name}>{name}</option>)}
          </select>
        </label>
        <label className="check">
          <input type="checkbox" checked={headphones} disabled={locked} onChange={(e) => setHeadphones(e.target.checked)} />
          {STUDIO.headphones}
        </label>
      </div>

      <div className="studio-level">
        <button type="button" className="secondary" disabled={locked} onClick={() => startRun('meter')}>
          {STUDIO.testLevel}
        </button>
        <meter aria-label={STUDIO.level} min={0} max={1} high={0.9} value={status.peak} />
        <p>{status.peak > 0.95 ? STUDIO.tooLoud : STUDIO.levelHint}</p>
      </div>

      <div className="studio-calibration">
        <button type="button" className="secondary" disabled={locked} onClick={() => startRun('calibrate')}>
          {STUDIO.calibrate}
        </button>
        <p>{STUDIO.calibrateHint}</p>
        {!offsetSaved && <p className="studio-prompt">{STUDIO.noOffsetSaved}</p>}
        {clickLags && <p className="studio-consistency">{clickConsistency(clickLags)}</p>}
        <label>
          {STUDIO.latency}
          <input type="number" min={-LIMITS.take.maxLatencyMs} max={LIMITS.take.maxLatencyMs} step={0.1} value={latencyText} disabled={locked} onChange={(e) => setLatencyText(e.target.value)} />
        </label>
        <button type="button" className="secondary" disabled={locked || !usableLatency(latency)} onClick={saveOffset}>
          {STUDIO.saveOffset}
        </button>
        <label>
          {STUDIO.guide(guideGain)}
          <input type="range" min={0} max={0.5} step={0.05} value={guideGain} disabled={locked} onChange={(e) => setGuideGain(Number(e.target.value))} />
        </label>
      </div>

      <div className="studio-sources">
        {instrumentalId === '' ? (
          <button type="button" className="secondary" disabled={locked} onClick={loadSources}>
            {busy ? STUDIO.loadingAudio : STUDIO.loadSources}
          </button>
        ) : (
          <p>{guideId !== '' ? STUDIO.sourcesReady : STUDIO.instrumentalReady}</p>
        )}
      </div>

      <div className="stage" aria-label={STUDIO.stage}>
        <p className="stage-eyebrow">{running ? status.phase : STUDIO.nextLine}</p>
        <p className="stage-countdown">{stage.countdown}</p>
        {stage.line && (
          <>
            <p className="stage-line">
              {words
                ? words.map((word, i) => (
                    <span key={i} className={word.active ? 'word active' : 'word'}>
                      {word.text}{' '}
                    </span>
                  ))
                : stage.line.text}
            </p>
            <p className="stage-singers">{singersNote(stage.line, player.part)}</p>
          </>
        )}
      </div>

      <label>
        {STUDIO.chooseLine}
        <select aria-label={STUDIO.chooseLine} value={selected?.id ?? ''} disabled={locked} onChange={(e) => setSelectedId(e.target.value)}>
          {lines.map((line, i) => (
            <option key={line.id} value={line.id}>
              {i + 1}. {line.text}
            </option>
          ))}
        </select>
      </label>

      <div className="studio-record">
        <button type="button" className="primary" disabled={!canRecord} onClick={() => startRun('record')}>
          {STUDIO.recordLine}
        </button>
        <button type="button" className="secondary" disabled={!canRecord} onClick={() => startRun('all')}>
          {STUDIO.recordAll}
        </button>
        {running && (
          <button type="button" className="secondary" onClick={() => void engine.stop().catch((f: unknown) => setError(errorMessage(f)))}>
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
          const row = rows.find((r) => r.id === take.id);
          const outline = outlines.get(take.id);
          const title = STUDIO.attempt(i + 1);
          return (
            <li key={take.id}>
              <p className="take-title">{title}</p>
              <p>{takeSummary(take, row)}</p>
              {outline && outline !== 'unreadable' && selected && <TakeWave title={title} take={take} outline={outline} lineStartMs={selected.startMs} lineEndMs={selected.endMs} />}
              {outline && outline !== 'unreadable' && isSilent(outline) && <p className="take-warning" role="note">{STUDIO.silentTake}</p>}
              <div className="take-actions">
                <button type="button" className="secondary" disabled={locked} onClick={() => startRun('preview', take)}>
                  {STUDIO.listen}
                </button>
                <button type="button" className="secondary" disabled={locked || row?.selected === true} onClick={() => uploadAndSelect(take)}>
                  {row?.upload_complete ? STUDIO.select : STUDIO.uploadAndSelect}
                </button>
                <button type="button" className="secondary" disabled={locked || row?.selected === true} onClick={() => deleteTake(take)}>
                  {STUDIO.remove}
                </button>
              </div>
            </li>
          );
        })}
      </ol>

      {submitButton}
      {messages}
    </section>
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
