// The studio's head and end: how many of my lines have a chosen take, and submitting my voice
// with the click offset once every line has one.
import type { ChartLine, PartName } from '../shared/chart/chart';
import { canSubmit, chosenCount, type TakeRow } from './studio';
import { STUDIO } from './texts';

export function StudioSummary({ part, lines, rows, finished }: { part: PartName; lines: readonly ChartLine[]; rows: readonly TakeRow[]; finished: boolean }) {
  return (
    <>
      <h2>{STUDIO.title}</h2>
      <p className="studio-summary">
        {part} · {chosenCount(lines, rows)}{STUDIO.chosenOf}{lines.length}{STUDIO.chosenLines}{finished ? STUDIO.submittedMark : ''}
      </p>
    </>
  );
}

export function SubmitVoice({ lines, rows, finished, busy, onSubmit }: {
  lines: readonly ChartLine[];
  rows: readonly TakeRow[];
  finished: boolean;
  busy: boolean;
  onSubmit(): void;
}) {
  return (
    <button type="button" className="primary" disabled={busy || !canSubmit(lines, rows, finished)} onClick={onSubmit}>
      {STUDIO.submit}
    </button>
  );
}
