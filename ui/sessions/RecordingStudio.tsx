// The recording studio of an open session, put together from one part per concern: devices
// (StudioDevices), calibration (StudioCalibration), lines and takes (StudioTakes, useTakes) and
// submission (StudioSubmission). This file holds what they share: the audio session, the chosen
// line, the stems and the run request.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { errorMessage } from '../app/errors';
import { isDesktop } from '../app/native';
import { useAction } from '../app/useAction';
import type { Chart } from '../shared/chart/chart';
import { callProcedure, columns, table, unwrap, type Rows } from '../service/contract';
import type { Status, Take } from './engine';
import { signedUrl } from './panel';
import { latencyKey, myLines, selectedLine, studioRequest, type StudioMode } from './studio';
import { STUDIO } from './texts';
import type { PlayerRow } from './sessions';
import { ActionMessages } from '../app/ActionMessages';
import { useAudioSession } from './useAudioSession';
import { useTakes } from './useTakes';
import { StudioDevices, useDeviceChoice } from './StudioDevices';
import { StudioCalibration, useCalibration } from './StudioCalibration';
import { StudioTakes, type StartResumableUpload } from './StudioTakes';
import { StudioSummary, SubmitVoice } from './StudioSubmission';

export type { StartResumableUpload, UploadHandle } from './StudioTakes';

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

/**
 * The studio, rebuilt from scratch for another user or session and closed (everything it
 * began stopped and released) once the session leaves the recording phase.
 */
export default function RecordingStudio(props: RecordingStudioProps) {
  if (props.session.status !== 'recording') return null;
  return <Studio key={`${props.user.id}:${props.session.id}`} {...props} />;
}

function Studio(props: RecordingStudioProps) {
  const { client, config, user, session, player, chart } = props;
  const desktop = isDesktop();
  const action = useAction();
  const { busy, run, setError, setNotice } = action;

  const lines = useMemo(() => myLines(chart, player.part), [chart, player.part]);
  const [selectedId, setSelectedId] = useState('');
  const selected = selectedLine(lines, selectedId);
  const [stems, setStems] = useState({ instrumentalId: '', guideId: '' });
  // Whether the latest run records, so the stage shows the pitch lane while it runs.
  const [recordRun, setRecordRun] = useState(false);

  const showError = useCallback((failure: unknown) => setError(errorMessage(failure)), [setError]);
  const onRunEnded = (report: Status) => {
    takes.reload().catch(showError);
    const measured = calibration.measured(report);
    if (measured !== null) setNotice(STUDIO.measured(measured));
  };
  const audio = useAudioSession({ follow: desktop, onError: setError, onRunEnded });
  const devices = useDeviceChoice(audio.closed);
  const calibration = useCalibration(latencyKey(devices.input, devices.output, devices.devices));
  const takes = useTakes(client, user.id, session.id, desktop, audio.closed);

  // Opening: takes and, in the desktop app, devices.
  const { reload: reloadTakes } = takes;
  const { load: loadDevices } = devices;
  useEffect(() => {
    reloadTakes().catch(showError);
    if (desktop) loadDevices().catch(showError);
  }, [desktop, loadDevices, reloadTakes, showError]);

  const { status } = audio;
  const running = status.running;
  const locked = busy || running;

  const startRun = (mode: StudioMode | 'all', take?: Take) =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      const runLines = mode === 'all' ? lines : selected ? [selected] : [];
      const request = studioRequest(
        mode === 'all' ? 'record' : mode,
        {
          userId: user.id,
          sessionId: session.id,
          devices: devices.devices,
          input: devices.input,
          output: devices.output,
          guideGain: calibration.guideGain,
          latencyMs: calibration.latency,
          ...stems,
          melody: chart.referencePitch,
        },
        runLines,
        selected,
        take,
      );
      setRecordRun(request.mode === 'record');
      await audio.start(request);
    });

  const loadStems = () =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      const song = unwrap(
        await table(client, 'songs').select(columns('songs', 'instrumental_path', 'vocals_path')).eq('id', session.song_id).single(),
      );
      for (const [path, isGuide] of [[song.instrumental_path, false], [song.vocals_path, true]] as const) {
        if (!path) {
          if (!isGuide) throw STUDIO.noInstrumental;
          continue;
        }
        const id = await audio.prepare(path, () => signedUrl(client, 'stems', path), config.url);
        if (id === null) return;
        setStems((old) => (isGuide ? { ...old, guideId: id } : { ...old, instrumentalId: id }));
      }
    });

  const reloadDevices = () =>
    run(async () => {
      if (!isDesktop()) throw STUDIO.openDesktop;
      await devices.load();
      setNotice(STUDIO.devicesReloaded);
    });

  const saveOffset = () =>
    run(async () => {
      calibration.save();
      setNotice(STUDIO.offsetSaved);
    });

  const submit = () =>
    run(async () => {
      unwrap(await callProcedure(client, 'finish_recording', { p_session: session.id, p_latency: calibration.latency }));
      setNotice(STUDIO.submitted);
    });

  const summary = <StudioSummary part={player.part} lines={lines} rows={takes.rows} finished={player.finished} />;
  const submitButton = <SubmitVoice lines={lines} rows={takes.rows} finished={player.finished} busy={busy} onSubmit={() => void submit()} />;
  const messages = <ActionMessages error={action.error} notice={action.notice} />;

  if (!desktop) {
    return (
      <section className="card studio" aria-label={STUDIO.title}>
        {summary}
        <p>{STUDIO.outside}</p>
        {submitButton}
        {messages}
      </section>
    );
  }

  return (
    <section className="card studio" aria-label={STUDIO.title}>
      {summary}
      {lines.length === 0 && <p>{STUDIO.noLines}</p>}
      <StudioDevices choice={devices} status={status} locked={locked} onReload={() => void reloadDevices()} onTestLevel={() => void startRun('meter')} />
      <StudioCalibration calibration={calibration} locked={locked} onCalibrate={() => void startRun('calibrate')} onSave={() => void saveOffset()} />
      <StudioTakes
        client={client}
        config={config}
        sessionId={session.id}
        part={player.part}
        lines={lines}
        selected={selected}
        onSelect={setSelectedId}
        takes={takes}
        audio={audio}
        status={status}
        melody={recordRun ? chart.referencePitch : null}
        busy={busy}
        locked={locked}
        canRecord={!locked && devices.headphones && stems.instrumentalId !== ''}
        stems={stems}
        run={run}
        onRun={(mode, take) => void startRun(mode, take)}
        onLoadStems={() => void loadStems()}
        setError={setError}
        setNotice={setNotice}
        startResumableUpload={props.startResumableUpload}
      />
      {submitButton}
      {messages}
    </section>
  );
}
