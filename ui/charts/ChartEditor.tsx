// The chart editor page: loads the song's chart (the edited version, else the generated one)
// and its waveform, applies every change as one checked edit with undo, keeps unsaved work as
// a draft in the app state, and saves new versions through the service.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ArrowLeft, Download, Redo2, RotateCcw, Save, Upload } from 'lucide-react';
import type { ServiceClient } from '../service/client';
import { errorMessage } from '../app/errors';
import { useAction } from '../app/useAction';
import type { AppStore } from '../app/store';
import { callProcedure } from '../service/contract';
import { validateChart, validateChartForSaving, type ChartLine, type PartName } from '../shared/chart/chart';
import { applyEditTo, selectionIn, snapshotOf, undoIn, voiceCountFor, type Edit, type EditState } from './editState';
import { LineDetails, type LineDetailsActions } from './LineDetails';
import { exportKaraokeText, importKaraokeFile, karaokeAudioName, karaokeFileName } from './karaokeText';
import { LineList } from './LineList';
import { openSong, type Song, type Waveform } from './loading';
import * as ops from './operations';
import { EDITOR } from './texts';
import { useLineListening } from './useLineListening';
import { WaveformView } from './Waveform';
import { ActionMessages } from '../app/ActionMessages';

export interface ChartEditorProps {
  client: ServiceClient;
  songId: string;
  userId: string;
  /** The app state the shell runs on. */
  store: AppStore;
  /** The service's base address, which prepared audio must come from. */
  serviceUrl: string;
}

interface Loaded extends EditState {
  song: Song;
  version: number;
  /** The chart as last loaded or saved, for the dirty test. */
  snapshot: string;
}

type WaveformState = { state: 'loading' } | { state: 'failed'; message: string } | { state: 'ready'; data: Waveform };

function isTyping(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
}

export default function ChartEditor({ client, songId, userId, store, serviceUrl }: ChartEditorProps) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadState, setLoadState] = useState<'loading' | 'failed' | 'ready'>('loading');
  const [waveform, setWaveform] = useState<WaveformState>({ state: 'loading' });
  // Error and notice of the page; `busy` is the saving flag (saving is the editor's one action).
  const action = useAction();
  const { error, notice, setError, setNotice, clear, busy: saving } = action;
  const [reloads, setReloads] = useState(0);
  const [voices, setVoices] = useState(2);
  const dirty = store((s) => s.editorDirty);
  const fileInput = useRef<HTMLInputElement>(null);

  // The latest values for callbacks that outlive a render.
  const current = useRef<Loaded | null>(null);
  current.current = loaded;
  const savingNow = useRef(false);
  savingNow.current = saving;

  // Opening and every reload: chart and waveform fetched side by side; late answers are dropped.
  useEffect(() => {
    let live = true;
    setLoaded(null);
    setLoadState('loading');
    setWaveform({ state: 'loading' });
    clear();
    const opening = openSong(client, songId);
    opening.waveform.then(
      (data) => live && setWaveform({ state: 'ready', data }),
      (failure: unknown) => live && setWaveform({ state: 'failed', message: errorMessage(failure) }),
    );
    opening.chart.then(
      ({ song, chart, version }) => {
        if (!live) return;
        const snapshot = snapshotOf(chart);
        let shown = chart;
        let shownVersion = version;
        const draft = store.getState().editorDraft;
        let restored = false;
        if (draft && draft.userId === userId && draft.songId === songId) {
          try {
            shown = validateChart(draft.chart);
            shownVersion = draft.version;
            restored = true;
          } catch {
            store.getState().setEditorDraft(null);
          }
        }
        store.getState().setEditorDirty(restored);
        if (restored) setNotice(EDITOR.draftRestored);
        setLoaded({ song, chart: shown, version: shownVersion, history: [], selectedId: selectionIn(shown, null), snapshot });
        setVoices(voiceCountFor(shown));
        setLoadState('ready');
      },
      (failure: unknown) => {
        if (!live) return;
        setError(errorMessage(failure));
        setLoadState('failed');
      },
    );
    return () => {
      live = false;
    };
  }, [client, songId, userId, store, reloads, clear, setError, setNotice]);

  // While dirty, closing or reloading the page asks first.
  useEffect(() => {
    if (!dirty) return undefined;
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [dirty]);

  const applyEdit = useCallback(
    (edit: Edit, selectId?: string) => {
      const state = current.current;
      if (!state || savingNow.current) return;
      let next: EditState;
      try {
        next = applyEditTo(state, edit, selectId);
      } catch (failure) {
        setError(errorMessage(failure));
        return;
      }
      const updated = { ...state, ...next };
      current.current = updated;
      setLoaded(updated);
      store.getState().setEditorDraft({ userId, songId, version: state.version, chart: next.chart });
      store.getState().setEditorDirty(true);
      setError('');
      setNotice(EDITOR.unsaved);
    },
    [store, userId, songId, setError, setNotice],
  );

  const select = useCallback((id: string) => {
    const state = current.current;
    if (state) setLoaded({ ...state, selectedId: id });
  }, []);

  const undo = useCallback(() => {
    const state = current.current;
    if (!state || savingNow.current) return;
    const back = undoIn(state);
    if (!back) return;
    const updated = { ...state, ...back };
    current.current = updated;
    setLoaded(updated);
    setVoices(voiceCountFor(back.chart));
    const isDirty = snapshotOf(back.chart) !== state.snapshot;
    store.getState().setEditorDraft(isDirty ? { userId, songId, version: state.version, chart: back.chart } : null);
    store.getState().setEditorDirty(isDirty);
    setError('');
    setNotice(EDITOR.undone);
  }, [store, userId, songId, setError, setNotice]);

  const reload = () => {
    if (store.getState().editorDirty && !window.confirm(EDITOR.discardAndReload)) return;
    store.getState().setEditorDraft(null);
    store.getState().setEditorDirty(false);
    setReloads((n) => n + 1);
  };

  const save = () =>
    void action.run(async () => {
      const state = current.current;
      if (!state || savingNow.current) return;
      savingNow.current = true;
      try {
        const chart = validateChartForSaving(state.chart);
        const { data, error: failure } = await callProcedure(client, 'save_chart', { p_song: songId, p_version: state.version, p_chart: chart });
        if (failure) throw failure;
        const updated = { ...(current.current ?? state), version: Number(data), snapshot: snapshotOf(chart) };
        current.current = updated;
        setLoaded(updated);
        store.getState().setEditorDraft(null);
        store.getState().setEditorDirty(false);
        setNotice(EDITOR.saved);
      } finally {
        savingNow.current = false;
      }
    });

  const listening = useLineListening(client, loaded?.song ?? null, serviceUrl, userId, store, setError);
  const selectedLine = loaded?.chart.lines.find((l) => l.id === loaded.selectedId) ?? null;

  const toggleListening = useCallback(
    (line: ChartLine) => {
      setError('');
      listening.toggle(line).catch((failure: unknown) => setError(errorMessage(failure)));
    },
    [listening, setError],
  );

  // Keys outside text fields: space plays or stops the selected line, arrows move the
  // selection, Ctrl+Z undoes.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isTyping(event.target) || event.altKey || event.metaKey) return;
      const state = current.current;
      if (!state) return;
      if ((event.ctrlKey && event.key.toLowerCase() === 'z') && !event.shiftKey) {
        event.preventDefault();
        undo();
        return;
      }
      if (event.ctrlKey || event.shiftKey) return;
      const lines = state.chart.lines;
      const index = lines.findIndex((l) => l.id === state.selectedId);
      if (event.key === 'ArrowDown' || event.key === 'ArrowRight' || event.key === 'ArrowUp' || event.key === 'ArrowLeft') {
        if (lines.length === 0) return;
        event.preventDefault();
        const step = event.key === 'ArrowDown' || event.key === 'ArrowRight' ? 1 : -1;
        const next = lines[Math.min(lines.length - 1, Math.max(0, index < 0 ? 0 : index + step))]!;
        select(next.id);
      } else if (event.key === ' ' && listening.available && index >= 0) {
        event.preventDefault();
        toggleListening(lines[index]!);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [undo, select, toggleListening, listening.available]);

  const actions: LineDetailsActions = useMemo(
    () => ({
      retext: (line, text) => applyEdit((c) => ops.replaceLine(c, line.id, ops.retextLine(line, text))),
      retime: (line, start, end) => applyEdit((c) => ops.replaceLine(c, line.id, ops.retimeLine(line, start, end))),
      toggleSinger: (line, part: PartName) => applyEdit((c) => ops.replaceLine(c, line.id, ops.toggleSinger(line, part))),
      setWordTime: (line, i, bound, ms) => applyEdit((c) => ops.replaceLine(c, line.id, ops.setWordTime(line, i, bound, ms))),
      split: (line) => applyEdit((c) => ops.splitLine(c, line.id)),
      merge: (line) => applyEdit((c) => ops.mergeWithNext(c, line.id)),
      remove: (line) => applyEdit((c) => ops.removeLine(c, line.id)),
      setSongText: (field, value) => applyEdit((c) => ops.setSongField(c, field, value)),
      setBpm: (bpm) => applyEdit((c) => ops.setSongField(c, 'bpm', bpm)),
    }),
    [applyEdit],
  );

  const addLine = () => {
    const state = current.current;
    if (!state) return;
    let id = '';
    applyEdit((c) => {
      const added = ops.addLine(c);
      id = added.id;
      return added.chart;
    });
    if (id !== '' && current.current !== state) select(id);
  };

  const importFile = async (file: File) => {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const state = current.current;
    let warnings: string[] = [];
    applyEdit((c) => {
      const imported = importKaraokeFile(c, bytes);
      warnings = imported.warnings;
      return imported.chart;
    });
    if (state && current.current !== state) setNotice([EDITOR.imported, ...warnings].join(' '));
  };

  const exportFile = () => {
    const state = current.current;
    if (!state) return;
    const text = exportKaraokeText(state.chart, karaokeAudioName(state.chart, state.song.original_path));
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = karaokeFileName(state.chart);
    link.click();
    window.setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  const retimeFromRegion = useCallback(
    (line: ChartLine, start: number, end: number) => applyEdit((c) => ops.replaceLine(c, line.id, ops.retimeLine(line, start, end))),
    [applyEdit],
  );

  const chart = loaded?.chart ?? null;
  const selectedIndex = chart && selectedLine ? chart.lines.indexOf(selectedLine) : -1;
  const editable = chart !== null && !saving;

  return (
    <section className="page-frame editor" aria-label={EDITOR.editorLabel}>
      <div className="editor-toolbar">
        <button type="button" className="secondary" onClick={() => store.getState().setPage('library')}>
          <ArrowLeft aria-hidden="true" /> {EDITOR.back}
        </button>
        {loaded && <span className="version">{EDITOR.version + loaded.version}</span>}
        <span className="toolbar-gap" />
        <button type="button" className="secondary" disabled={!loaded || loaded.history.length === 0 || saving} onClick={undo}>
          <RotateCcw aria-hidden="true" /> {EDITOR.undo}
        </button>
        <button type="button" className="secondary" disabled={saving} onClick={reload}>
          <Redo2 aria-hidden="true" /> {EDITOR.reload}
        </button>
        <button type="button" className="secondary" disabled={!editable} onClick={() => fileInput.current?.click()}>
          <Upload aria-hidden="true" /> {EDITOR.importFile}
        </button>
        <button type="button" className="secondary" disabled={!chart} onClick={exportFile}>
          <Download aria-hidden="true" /> {EDITOR.exportFile}
        </button>
        <button type="button" className="primary" disabled={!chart || saving} onClick={save}>
          <Save aria-hidden="true" /> {saving ? EDITOR.saving : EDITOR.save}
        </button>
        <input
          ref={fileInput}
          type="file"
          accept=".txt,text/plain"
          hidden
          aria-label={EDITOR.importFile}
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = '';
            if (file) importFile(file).catch((failure: unknown) => setError(errorMessage(failure)));
          }}
        />
      </div>
      <ActionMessages error={error} notice={notice} />
      {loadState === 'loading' && <p className="loading">{EDITOR.chartLoading}</p>}
      {loadState === 'failed' && <p className="loading">{EDITOR.chartLoadFailed}</p>}
      {loaded && chart && (
        <div className="editor-head">
          <h2>{chart.song.title}</h2>
          <p>{chart.song.artist}</p>
          <p className="hint-text">{EDITOR.hint}</p>
        </div>
      )}
      {/* The waveform is drawn as soon as it arrives, also while the chart is still on its way. */}
      {loadState !== 'failed' &&
        (waveform.state === 'ready' ? (
          <WaveformView
            waveform={waveform.data}
            durationMs={chart?.song.durationMs ?? Math.round(waveform.data.duration * 1000)}
            line={selectedLine}
            editable={editable}
            markerMs={listening.markerMs}
            onRetime={retimeFromRegion}
          />
        ) : (
          loaded && <p className="waveform-message">{waveform.state === 'loading' ? EDITOR.waveformLoading : waveform.message}</p>
        ))}
      {loaded && chart && (
        <>
          <div className="distribution">
            <p className="hint-text">{EDITOR.distributeHint}</p>
            <label className="inline">
              {EDITOR.parts}
              <select value={voices} disabled={!editable} onChange={(e) => setVoices(Number(e.target.value))}>
                {[2, 3, 4, 5, 6, 7, 8].map((n) => (
                  <option key={n} value={n}>
                    {n + EDITOR.voices}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className="secondary" disabled={!editable} onClick={() => applyEdit((c) => ops.autoDistribute(c, voices))}>
              {EDITOR.distribute}
            </button>
          </div>
          <div className="editor-columns">
            <section className="card lines-card">
              <div className="lines-head">
                <h3>{EDITOR.lines}</h3>
                <button type="button" className="secondary" disabled={!editable} onClick={addLine}>
                  {EDITOR.add}
                </button>
              </div>
              <LineList lines={chart.lines} selectedId={loaded.selectedId} onSelect={select} />
            </section>
            <LineDetails
              chart={chart}
              line={selectedLine}
              number={selectedIndex + 1}
              isLast={selectedIndex === chart.lines.length - 1}
              disabled={!editable}
              actions={actions}
              listen={{
                available: listening.available,
                playing: selectedLine !== null && listening.playingId === selectedLine.id,
                preparing: listening.preparing,
                toggle: () => selectedLine && toggleListening(selectedLine),
              }}
            />
          </div>
        </>
      )}
    </section>
  );
}
