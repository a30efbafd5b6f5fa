// The selected line's fields and actions, its word times and the song's data.
import type { Chart, ChartLine, PartName } from '../shared/chart/chart';
import { NumberField } from './NumberField';
import { LIMITS } from '../shared/limits';
import { EDITOR } from './texts';

export interface LineDetailsActions {
  retext(line: ChartLine, text: string): void;
  retime(line: ChartLine, startMs: number, endMs: number): void;
  toggleSinger(line: ChartLine, part: PartName): void;
  setWordTime(line: ChartLine, index: number, bound: 'startMs' | 'endMs', ms: number): void;
  split(line: ChartLine): void;
  merge(line: ChartLine): void;
  remove(line: ChartLine): void;
  setSongText(field: 'title' | 'artist' | 'key', value: string): void;
  setBpm(bpm: number): void;
}

export interface LineDetailsProps {
  chart: Chart;
  line: ChartLine | null;
  number: number;
  isLast: boolean;
  disabled: boolean;
  actions: LineDetailsActions;
  listen: { available: boolean; playing: boolean; preparing: boolean; toggle(): void };
}

function SongData({ chart, disabled, actions }: Pick<LineDetailsProps, 'chart' | 'disabled' | 'actions'>) {
  const { song } = chart;
  return (
    <details className="line-details-section">
      <summary>{EDITOR.songData}</summary>
      <div className="field-grid">
        <label>
          {EDITOR.title}
          <input value={song.title} maxLength={200} disabled={disabled} onChange={(e) => actions.setSongText('title', e.target.value)} />
        </label>
        <label>
          {EDITOR.artist}
          <input value={song.artist} maxLength={200} disabled={disabled} onChange={(e) => actions.setSongText('artist', e.target.value)} />
        </label>
        <label>
          {EDITOR.key}
          <input value={song.key} maxLength={30} disabled={disabled} onChange={(e) => actions.setSongText('key', e.target.value)} />
        </label>
        <NumberField label={EDITOR.bpm} value={song.bpm} min={20} max={400} disabled={disabled} onCommit={actions.setBpm} />
      </div>
    </details>
  );
}

export function LineDetails({ chart, line, number, isLast, disabled, actions, listen }: LineDetailsProps) {
  if (!line) {
    return (
      <section className="line-details card">
        <p>{EDITOR.noSelection}</p>
        <SongData chart={chart} disabled={disabled} actions={actions} />
      </section>
    );
  }
  const duration = chart.song.durationMs;
  return (
    <section className="line-details card" aria-label={EDITOR.lineDetailsTitle + number + EDITOR.lineDetailsTitleEnd}>
      <h3>{EDITOR.lineDetailsTitle + number + EDITOR.lineDetailsTitleEnd}</h3>
      <p className="hint-text">{EDITOR.lineDetailsHint}</p>
      {/* A label around a textarea would take the textarea's text into its own. */}
      <label htmlFor={`text-${line.id}`}>{EDITOR.lineText}</label>
      <textarea id={`text-${line.id}`} value={line.text} maxLength={LIMITS.chart.maxLineChars} rows={2} disabled={disabled} onChange={(e) => actions.retext(line, e.target.value)} />
      <div className="field-row">
        <NumberField key={`s${line.id}`} label={EDITOR.start} value={line.startMs} min={0} max={duration} step={10} disabled={disabled} onCommit={(ms) => actions.retime(line, ms, line.endMs)} />
        <NumberField key={`e${line.id}`} label={EDITOR.end} value={line.endMs} min={0} max={duration} step={10} disabled={disabled} onCommit={(ms) => actions.retime(line, line.startMs, ms)} />
      </div>
      <fieldset className="singers">
        <legend>{EDITOR.singers}</legend>
        {chart.parts.map((part) => {
          const checked = line.singers.includes(part);
          return (
            <label key={part} className="check">
              <input
                type="checkbox"
                checked={checked}
                disabled={disabled || (checked && line.singers.length === 1)}
                onChange={() => actions.toggleSinger(line, part)}
              />
              {part}
            </label>
          );
        })}
      </fieldset>
      <div className="button-row">
        {listen.available && (
          <button type="button" className="primary" disabled={listen.preparing} onClick={listen.toggle}>
            {listen.playing ? EDITOR.listenStop : listen.preparing ? EDITOR.listenPreparing : EDITOR.listen}
          </button>
        )}
        <button type="button" className="secondary" disabled={disabled} onClick={() => actions.split(line)}>
          {EDITOR.split}
        </button>
        <button type="button" className="secondary" disabled={disabled || isLast} onClick={() => actions.merge(line)}>
          {EDITOR.merge}
        </button>
        <button type="button" className="secondary" disabled={disabled} onClick={() => actions.remove(line)}>
          {EDITOR.remove}
        </button>
      </div>
      <details className="line-details-section">
        <summary>{EDITOR.wordTimes + line.words.length + ')'}</summary>
        <ol className="word-times">
          {line.words.map((word, i) => (
            <li key={`${line.id}:${i}:${word.text}`}>
              <span className="word-text">{word.text}</span>
              <NumberField label={EDITOR.wordStart + word.text} value={word.startMs} min={line.startMs} max={line.endMs} disabled={disabled} onCommit={(ms) => actions.setWordTime(line, i, 'startMs', ms)} />
              <NumberField label={EDITOR.wordEnd + word.text} value={word.endMs} min={line.startMs} max={line.endMs} disabled={disabled} onCommit={(ms) => actions.setWordTime(line, i, 'endMs', ms)} />
            </li>
          ))}
        </ol>
      </details>
      <SongData chart={chart} disabled={disabled} actions={actions} />
    </section>
  );
}
