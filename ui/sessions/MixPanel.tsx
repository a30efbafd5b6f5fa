// The mix panel of an open session: the host's mix settings, the mix's progress, and the
// reveal player that prepares the mix, plays it alone or at the shared moment, and saves it.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { errorMessage } from '../app/errors';
import { isDesktop } from '../app/native';
import { useAction } from '../app/useAction';
import { useAppStore } from '../app/store';
import type { Chart } from '../shared/chart/chart';
import { bySession, callProcedure, changeChannel, CHANNELS, columns, table, type Procedures, type Rows } from '../service/contract';
import { jobFailureText } from '../service/jobFailures';
import { engine, IDLE_STATUS, pollStatus, type Status } from './engine';
import { followWords } from './lyrics';
import { checked, signedUrl, useClosed, wait } from './panel';
import { MIX, REVEAL } from './texts';
import { estimateClockOffset, listenRequest, mixProgressText, revealStage, serverMs, timeToReveal, type ClockSample } from './reveal';
import { ActionMessages } from '../app/ActionMessages';

export type PlayerRow = Rows['session_players'];
type Job = Pick<Rows['jobs'], 'status' | 'progress' | 'error_message' | 'error_code'>;
type Mix = Pick<Rows['mixes'], 'title' | 'artist' | 'duration_ms' | 'wav_path' | 'mp3_path' | 'credits'>;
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

const RELOAD_MS = 15_000;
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
  const closed = useClosed();
  const audioBusy = useAppStore((s) => s.audioBusy);

  const isHost = session.host_id === user.id;
  const me = players.find((p) => p.user_id === user.id);

  const [job, setJob] = useState<Job | null>(null);
  const [mix, setMix] = useState<Mix | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [preset, setPreset] = useState<Preset>('clean');
  const [autotune, setAutotune] = useState(false);
  const [strength, setStrength] = useState(0.4);
  const [guideBlend, setGuideBlend] = useState(false);
  const [outputs, setOutputs] = useState<string[]>([]);
  const [output, setOutput] = useState('');
  const [mixId, setMixId] = useState('');
  const [status, setStatus] = useState<Status>(IDLE_STATUS);

  const cache = useRef(new Map<string, string>());
  const prepared = useRef<string[]>([]);
  const lastReveal = useRef<string | null>(null);
  const loads = useRef(0);
  // A load counter: only the newest load's answer is applied.
  const nextLoad = useCallback(() => ++loads.current, []);
  const isNewest = useCallback((load: number) => load === loads.current, []);
  const lastStatusError = useRef('');

  const load = useCallback(async () => {
    if (session.status === 'recording') return;
    const count = nextLoad();
    try {
      const [jobAnswer, mixAnswer] = await Promise.all([
        session.mix_job_id
          ? table(client, 'jobs').select(columns('jobs', 'status', 'progress', 'error_message', 'error_code')).eq('id', session.mix_job_id).maybeSingle()
          : Promise.resolve({ data: null, error: null }),
        table(client, 'mixes')
          .select(columns('mixes', 'title', 'artist', 'duration_ms', 'wav_path', 'mp3_path', 'credits'))
          .eq('session_id', session.id)
          .order('created_at', { ascending: false })
          .limit(1)
          .maybeSingle(),
      ]);
      if (!isNewest(count) || closed()) return;
      const nextJob = checked(jobAnswer) as unknown as Job | null;
      const nextMix = checked(mixAnswer) as unknown as Mix | null;
      setJob(nextJob);
      setMix(nextMix);
      setLoadFailed(false);
    } catch (failure) {
      if (!isNewest(count) || closed()) return;
      setLoadFailed(true);
      setError(errorMessage(failure));
    }
  }, [client, closed, isNewest, nextLoad, session.id, session.mix_job_id, session.status, setError]);

  // Loading and live updates follow the session's id, state and mix job.
  useEffect(() => {
    if (session.status === 'recording') return;
    void load();
    const channel = changeChannel(client, CHANNELS.mix.name(session.id), CHANNELS.mix.tables, bySession(session.id), () => void load());
    channel.subscribe();
    const timer = setInterval(() => void load(), RELOAD_MS);
    return () => {
      nextLoad();
      clearInterval(timer);
      void client.removeChannel(channel);
    };
  }, [client, load, nextLoad, session.id, session.status]);

  // Devices on opening; on closing, stop and release everything this panel prepared.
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
    const cached = cache.current;
    return () => {
      void engine.stop().catch(() => undefined);
      for (const id of prepared.current) void engine.release(id).catch(() => undefined);
      prepared.current = [];
      cached.clear();
      useAppStore.setState({ audioBusy: false });
    };
  }, [closed, desktop, setError]);

  // The engine's state, once a mix is prepared.
  useEffect(() => {
    if (!desktop || mixId === '') return;
    return pollStatus(
      (report) => {
        if (closed()) return;
        setStatus(report);
        if (useAppStore.getState().audioBusy !== report.running) useAppStore.setState({ audioBusy: report.running });
        if (report.error !== '' && report.error !== lastStatusError.current) setError(report.error);
        lastStatusError.current = report.error;
      },
      (failure: unknown) => setError(errorMessage(failure)),
    );
  }, [closed, desktop, mixId, setError]);

  /** The prepared id of a mix object, preparing it on first use. */
  const prepareFile = useCallback(
    async (path: string): Promise<string> => {
      const known = cache.current.get(path);
      if (known) return known;
      const id = await engine.prepare(await signedUrl(client, 'mixes', path), config.url);
      if (closed()) {
        void engine.release(id).catch(() => undefined);
        throw REVEAL.closed;
      }
      prepared.current.push(id);
      cache.current.set(path, id);
      return id;
    },
    [client, closed, config.url],
  );

  /** Plays the prepared mix: at once, or at the shared moment `revealAt` of the service clock. */
  const play = useCallback(
    async (revealAt: string | null) => {
      if (mixId === '' || !mix) return;
      const durationMs = mix.duration_ms ?? 0;
      let target = 0;
      if (revealAt !== null) {
        const samples: ClockSample[] = [];
        for (let i = 0; i < 3; i++) {
          const sent = Date.now();
          const answer = await callProcedure(client, 'server_clock', {});
          const received = Date.now();
          samples.push({ sent, received, server: serverMs(checked(answer)) });
        }
        const offset = estimateClockOffset(samples);
        const toGo = timeToReveal(revealAt, Date.now(), offset, durationMs);
        if (toGo === null) return;
        target = performance.now() + toGo;
      }
      if (closed()) return;
      await engine.stop();
      for (let i = 0; i < STOP_CHECKS; i++) {
        if (!(await engine.status()).running) break;
        await wait(STOP_CHECK_MS);
      }
      if (closed()) return;
      const delay = revealAt !== null ? target - performance.now() : 0;
      useAppStore.setState({ audioBusy: true });
      try {
        await engine.start(listenRequest({ mixId, output, durationMs, userId: user.id, sessionId: session.id }, delay, revealAt !== null));
      } catch (failure) {
        useAppStore.setState({ audioBusy: false });
        throw failure;
      }
    },
    [client, closed, mix, mixId, output, session.id, user.id],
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
      checked(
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
      checked(await callProcedure(client, 'retry_mix', { p_session: session.id, p_cancel: cancel }));
      await load();
    });

  const preparePlayer = () =>
    run(async () => {
      if (!mix) return;
      const id = await prepareFile(mix.wav_path);
      if (me) checked(await callProcedure(client, 'set_reveal_ready', { p_session: session.id, p_ready: true }));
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
            <button type="button" className="secondary" disabled={busy} onClick={() => void run(load)}>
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
  const words = stage.line ? followWords(stage.line, running ? status.positionMs : null) : null;
  const readyCount = players.filter((p) => p.reveal_ready).length;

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
        <p className="stage-line">
          {words
            ? words.map((word, i) => (
                <span key={i} className={word.active ? 'word active' : 'word'}>
                  {word.text}{' '}
                </span>
              ))
            : stage.text}
        </p>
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
                  <button type="button" className="secondary" onClick={() => void engine.stop().catch((f: unknown) => setError(errorMessage(f)))}>
                    {REVEAL.stop}
                  </button>
                )}
                {isHost && (
                  <button
                    type="button"
                    className="secondary"
                    disabled={busy || running || !meReady}
                    onClick={() => run(async () => void checked(await callProcedure(client, 'schedule_reveal', { p_session: session.id })))}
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
          </div>
        </>
      ) : (
        <p>{REVEAL.outside}</p>
      )}
      <p className="note">{REVEAL.inLibrary}</p>
      {messages}
    </section>
  );
}
