// The numbered list of the chart's lines; rows of unchanged lines are not drawn again.
import { memo, useEffect, useRef } from 'react';
import type { ChartLine } from '../shared/chart/chart';
import { EDITOR } from './texts';
import { ordinal, secondsValue } from '../shared/format';

const seconds = (ms: number) => secondsValue(ms, 2);

/** "1,00–3,50 s · P1 + P2" */
export function lineSummary(line: ChartLine): string {
  return `${seconds(line.startMs)}–${seconds(line.endMs)} s · ${line.singers.join(' + ')}`;
}

const Row = memo(function Row({ line, index, selected, onSelect }: { line: ChartLine; index: number; selected: boolean; onSelect(id: string): void }) {
  return (
    <li>
      <button type="button" className={selected ? 'line-row selected' : 'line-row'} aria-current={selected ? 'true' : undefined} onClick={() => onSelect(line.id)}>
        <span className="line-number">{ordinal(index + 1)}</span>
        <span className="line-text">{line.text.trim() === '' ? EDITOR.emptyLine : line.text}</span>
        <span className="line-times">{lineSummary(line)}</span>
      </button>
    </li>
  );
});

export function LineList({ lines, selectedId, onSelect }: { lines: ChartLine[]; selectedId: string | null; onSelect(id: string): void }) {
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    list.current?.querySelector('[aria-current]')?.scrollIntoView({ block: 'nearest' });
  }, [selectedId]);
  return (
    <ol ref={list} className="line-list" aria-label={EDITOR.lines}>
      {lines.map((line, index) => (
        <Row key={line.id} line={line} index={index} selected={line.id === selectedId} onSelect={onSelect} />
      ))}
    </ol>
  );
}
