// The mix panel of an open session: the host's mix settings, the mix's progress, and the
// reveal player that prepares the mix, plays it alone or at the shared moment, and saves it.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { errorMessage } from '../app/errors';
import { isDesktop } from '../app/native';
import { useAction, useLoadError } from '../app/useAction';
import { useAppStore } from '../app/store';
import type { Chart } from '../shared/chart/chart';
import { bySession, callProcedure, CHANNELS, timedServerClock, unwrap, type Procedures, type Rows } from '../service/contract';
import { jobFailureText } from '../service/jobFailures';
import { queryKeys, views } from '../service/queries';
import { useLiveQueries } from '../app/useLiveQueries';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { engine } from './engine';
import { signedUrl, wait } from './panel';
import { StageLine } from './StageLine';
import { useAudioSession } from './useAudioSession';
import { MIX, REVEAL } from './texts';
import type { PlayerRow } from './sessions';
import {
  listenRequest, mixProgressText, pageClock, revealOnPageClock, revealStage, revealStartLog, sampleServiceClock, serverMs, voiceDownloads,
  type ClockEstimate,
} from './reveal';
import { ActionMessages } from '../app/ActionMessages';

type Preset = Procedures['start_mix']['args']['p_preset'];

export interface MixPanelProps {
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
  session: Rows['sessions'];
  /** All player rows of the session. */
  players: PlayerRow[];
  /** The session chart, already through the chart check. */
  chart: Chart;
}

const STOP_CHECKS = 30;
const STOP_CHECK_MS = 50;

const PRESETS: readonly Preset[] = ['clean', 'warm', 'party'];

/** The mix panel, rebuilt from scratch for another user or session. */
export default function MixPanel(props: MixPanelProps) {
  return <Panel key={`${props.user.id}:${props.session.id}`} {...props} />;
}

function Panel(props: MixPanelProps) {
  const { client, config, user, session, players, chart } = props;
  const desktop = isDesktop();
  const action = useAction();
  const { busy, run, setError, setNotice } = action;
  const audioBusy = useAppStore((s) => s.audioBusy);
  const queries = useQueryClient();

  const isHost = session.host_id === user.id;
  const me = players.find((p) => p.user_id === user.id);

  const [preset, setPreset] = useState<Preset>('clean');
  const [autotune, setAutotune] = useState(false);
  const [strength, setStrength] = useState(0.4);
  const [guideBlend, setGuideBlend] = useState(false);
  const [outputs, setOutputs] = useState<string[]>([]);
  const [output, setOutput] = useState('');
  const [mixId, setMixId] = useState('');

  const lastReveal = useRef<string | null>(null);

  const audio = useAudioSession({ follow: desktop && mixId !== '', onError: setError });
  const { closed, status, prepare: prepareSource, start: startAudio, stop: stopAudio } = audio;

  const following = session.status !== 'recording';
  const view = useQuery({ ...views.mix(client, session.id, session.mix_job_id, session.status), enabled: following });
  useLoadError(view.error, setError);
  const job = view.data?.job ?? null;
  const mix = view.data?.mix ?? null;
  const loadFailed = view.isError;
  /** Loads job and mix again and waits for them. */
  const reload = () => queries.invalidateQueries({ queryKey: queryKeys.mix(session.id, session.mix_job_id, session.status) }, { throwOnError: true });
  useLiveQueries({
    client,
    channel: following ? CHANNELS.mix.name(session.id) : null,
    tables: CHANNELS.mix.tables,
    filter: bySession(session.id),
    stale: [queryKeys.mix(session.id, session.mix_job_id, session.status)],
    feedFailed: '',
  });

  // The output list, on opening.
  useEffect(() => {
    if (!desktop) return;
    engine
      .devices()
      .then((devices) => {
        if (closed()) return;
        setOutputs(devices.outputs);
        setOutput(devices.defaultOutput ?? '');
      })
      .catch((failure: unknown) => setError(errorMessage(failure)));
  }, [closed, desktop, setError]);

  /** The prepared id of a mix object, preparing it on first use. */
  const prepareFile = useCallback(
    async (path: string): Promise<string> => {
      const id = await prepareSource(path, () => signedUrl(client, 'mixes', path), config.url);
      if (id === null) throw REVEAL.closed;
      return id;
    },
    [client, config.url, prepareSource],
  );

  /** The host's schedule_reveal call while it is under way: the clock samples wait for it. */
  const scheduling = useRef<Promise<unknown>>(Promise.resolve());

  /** Plays the prepared mix: at once, or at the shared moment `revealAt` of the service clock. */
  const play = useCallback(
    async (revealAt: string | null) => {
      if (mixId === '' || !mix) return;
      const durationMs = mix.duration_ms ?? 0;
      let shared: { startAtMs: number; clock: ClockEstimate } | null = null;
      if (revealAt !== null) {
        // Each sample's round trip alone: not beside the host's own call that set the moment.
        await scheduling.current;
        const clock = await sampleServiceClock(async () => {
          const { sent, received, answer } = await timedServerClock(client, config, pageClock);
          return { sent, received, server: serverMs(answer) };
        });
        const startAtMs = revealOnPageClock(revealAt, pageClock(), clock.offset, durationMs);
        if (startAtMs === null) return;
        shared = { startAtMs, clock };
      }
      if (closed()) return;
      await stopAudio();
      for (let i = 0; i < STOP_CHECKS; i++) {
        if (!(await engine.status()).running) break;
        await wait(STOP_CHECK_MS);
      }
      if (closed()) return;
      await startAudio(listenRequest({ mixId, output, durationMs, userId: user.id, sessionId: session.id }, shared?.startAtMs ?? null));
      // The log line waits for the engine's first belief of where song position 0 lies.
      if (revealAt !== null && shared) {
        const { startAtMs, clock } = shared;
        void engine.status().then((report) => console.info(revealStartLog(revealAt, startAtMs, clock, report)), () => undefined);
      }
    },
    [client, closed, config, mix, mixId, output, session.id, startAudio, stopAudio, user.id],
  );

  // The shared reveal: a new moment plays once in every prepared player that is ready.
  const revealAt = session.reveal_at;
  const meReady = me?.reveal_ready === true;
  useEffect(() => {
    if (!desktop || mixId === '' || !mix || !meReady || !revealAt || revealAt === lastReveal.current) return;
    lastReveal.current = revealAt;
    void run(() => play(revealAt));
  }, [desktop, meReady, mix, mixId, play, revealAt, run]);

  const startMix = () =>
    run(async () => {
      const partial = players.some((p) => !p.finished);
      if (partial && !window.confirm(MIX.partial)) return;
      unwrap(
        await callProcedure(client, 'start_mix', {
          p_session: session.id,
          p_autotune: autotune,
          p_strength: strength,
          p_preset: preset,
          p_guide: guideBlend,
          p_allow_partial: partial,
        }),
      );
      setNotice(MIX.queuedNotice);
    });

  const retry = (cancel: boolean) =>
    run(async () => {
      if (cancel && !window.confirm(MIX.cancelQuestion)) return;
      unwrap(await callProcedure(client, 'retry_mix', { p_session: session.id, p_cancel: cancel }));
      await reload();
    });

  const preparePlayer = () =>
    run(async () => {
      if (!mix) return;
      const id = await prepareFile(mix.wav_path);
      if (me) unwrap(await callProcedure(client, 'set_reveal_ready', { p_session: session.id, p_ready: true }));
      setMixId(id);
      setNotice(REVEAL.prepared);
    });

  const download = (extension: 'wav' | 'mp3') =>
    run(async () => {
      if (!mix) return;
      const id = extension === 'wav' && mixId !== '' ? mixId : await prepareFile(extension === 'wav' ? mix.wav_path : mix.mp3_path);
      const path = await engine.exportMix(id, extension, mix.title);
      setNotice(REVEAL.saved + path);
    });

  /** Each singer's voice file, prepared and saved one after another, named by the singer. */
  const downloadVoices = () =>
    run(async () => {
      if (!mix) return;
      const saved: string[] = [];
      for (const voice of voiceDownloads(mix, players)) {
        const id = await prepareFile(voice.path);
        saved.push(await engine.exportMix(id, 'wav', voice.title));
      }
      setNotice(REVEAL.saved + saved.join(', '));
    });

  const messages = (
    <>
      <ActionMessages error={action.error} notice={action.notice} />
    </>
  );

  if (session.status === 'recording') {
    if (!isHost) return null;
    return (
      <section className="card mix-settings" aria-label={MIX.label}>
        <h2>{MIX.settingsTitle}</h2>
        <p>{MIX.settingsText}</p>
        <label>
          {MIX.sound}
          <select aria-label={MIX.sound} value={preset} disabled={busy} onChange={(e) => setPreset(e.target.value as Preset)}>
            {PRESETS.map((value) => <option key={value} value={value}>{MIX.presets[value]}</option>)}
          </select>
        </label>
        <label className="check">
          <input type="checkbox" checked={autotune} disabled={busy} onChange={(e) => setAutotune(e.target.checked)} />
          {MIX.pitch}
        </label>
        <label>
          {MIX.strength(strength)}
          <input type="range" min={0} max={1} step={0.05} value={strength} disabled={busy || !autotune} onChange={(e) => setStrength(Number(e.target.value))} />
        </label>
        <label className="check">
          <input type="checkbox" checked={guideBlend} disabled={busy} onChange={(e) => setGuideBlend(e.target.checked)} />
          {MIX.guideBlend}
        </label>
        <button type="button" className="primary" disabled={busy || audioBusy} onClick={startMix}>
          {MIX.start}
        </button>
        {messages}
      </section>
    );
  }

  if (session.status === 'mixing') {
    const failed = job?.status === 'failed';
    return (
      <section className="card mix-progress" aria-label={MIX.label}>
        <h2>{failed ? MIX.failedTitle : MIX.progressTitle}</h2>
        <p>{(job && jobFailureText(job)) || MIX.progressText}</p>
        <progress max={100} value={job?.progress ?? 0} aria-label={MIX.progressLabel} />
        <p>{mixProgressText(job)}</p>
        {isHost && failed && (
          <div className="button-row">
            <button type="button" className="primary" disabled={busy} onClick={() => retry(false)}>
              {MIX.retry}
            </button>
            <button type="button" className="secondary" disabled={busy} onClick={() => retry(true)}>
              {MIX.cancel}
            </button>
          </div>
        )}
        {messages}
      </section>
    );
  }

  if (session.status !== 'done') return null;

  if (!mix) {
    return (
      <section className="card reveal" aria-label={MIX.label}>
        {loadFailed ? (
          <>
            <p>{MIX.loadFailed}</p>
            <button type="button" className="secondary" disabled={busy} onClick={() => void run(reload)}>
              {MIX.reload}
            </button>
          </>
        ) : (
          <p>{MIX.loading}</p>
        )}
        {messages}
      </section>
    );
  }

  const running = status.running;
  const stage = revealStage(chart, mix, status);
  const readyCount = players.filter((p) => p.reveal_ready).length;
  const hasVoices = voiceDownloads(mix, players).length > 0;

  return (
    <section className="card reveal" aria-label={MIX.label}>
      <p className="eyebrow">{REVEAL.eyebrow}</p>
      <h2>{REVEAL.title}</h2>
      <p>
        {mix.title} · {mix.artist}
      </p>
      <div className="stage reveal-stage" aria-label={REVEAL.stage}>
        <p className="stage-eyebrow">{stage.eyebrow}</p>
        <p className="stage-countdown">{stage.countdown}</p>
        <StageLine line={stage.line} positionMs={running ? status.positionMs : null} text={stage.text} />
        <p className="stage-singers">{stage.singers}</p>
      </div>
      {desktop ? (
        <>
          <label>
            {REVEAL.output}
            <select aria-label={REVEAL.output} value={output} disabled={busy || running} onChange={(e) => setOutput(e.target.value)}>
              <option value="">{REVEAL.systemDefault}</option>
              {outputs.map((name) => <option key={name} value={name}>{name}</option>)}
            </select>
          </label>
          <div className="button-row">
            {mixId === '' ? (
              <button type="button" className="primary" disabled={busy} onClick={preparePlayer}>
                {busy ? REVEAL.preparing : REVEAL.prepare}
              </button>
            ) : (
              <>
                <button type="button" className="primary" disabled={busy || running} onClick={() => run(() => play(null))}>
                  {REVEAL.playAlone}
                </button>
                {running && (
                  <button type="button" className="secondary" onClick={() => void stopAudio().catch((f: unknown) => setError(errorMessage(f)))}>
                    {REVEAL.stop}
                  </button>
                )}
                {isHost && (
                  <button
                    type="button"
                    className="secondary"
                    disabled={busy || running || !meReady}
                    onClick={() =>
                      run(async () => {
                        const call = callProcedure(client, 'schedule_reveal', { p_session: session.id });
                        scheduling.current = call.catch(() => undefined);
                        unwrap(await call);
                      })
                    }
                  >
                    {REVEAL.startReveal}
                  </button>
                )}
              </>
            )}
          </div>
          <p>
            {readyCount}
            {REVEAL.readyCount}
          </p>
          <div className="button-row">
            {(['wav', 'mp3'] as const).map((extension) => (
              <button key={extension} type="button" className="secondary" disabled={busy} onClick={() => download(extension)}>
                {REVEAL.download(extension)}
              </button>
            ))}
            {hasVoices && (
              <button type="button" className="secondary" disabled={busy} onClick={downloadVoices}>
                {REVEAL.downloadVoices}
              </button>
            )}
          </div>
          {hasVoices && <p className="note">{REVEAL.voicesNote}</p>}
        </>
      ) : (
        <p>{REVEAL.outside}</p>
      )}
      <p className="note">{REVEAL.inLibrary}</p>
      {messages}
    </section>
  );
}
