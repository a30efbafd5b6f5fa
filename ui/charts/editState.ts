// The editor's chart, its undo history and the selected line, changed only by whole edits:
// an edit either passes the chart check and becomes current, or changes nothing.
import { validateChartEdit, type Chart } from '../shared/chart/chart';

export const HISTORY_LIMIT = 20;

export interface EditState {
  chart: Chart;
  /** Previous charts, oldest first, at most `HISTORY_LIMIT`. */
  history: Chart[];
  selectedId: string | null;
}

export type Edit = (chart: Chart) => Chart;

/** `wanted` if that line exists, else the first line, else none. */
export function selectionIn(chart: Chart, wanted: string | null): string | null {
  if (wanted !== null && chart.lines.some((line) => line.id === wanted)) return wanted;
  return chart.lines[0]?.id ?? null;
}

/**
 * The edit applied and checked; throws the edit's or the check's text and leaves `state` as it
 * was. The history holds the previous charts themselves: edits never change a chart in place
 * and share every unchanged line, so keeping 20 costs little.
 */
export function applyEditTo(state: EditState, edit: Edit, selectId?: string): EditState {
  const chart = validateChartEdit(state.chart, edit(state.chart));
  const history = [...state.history, state.chart].slice(-HISTORY_LIMIT);
  return { chart, history, selectedId: selectionIn(chart, selectId ?? state.selectedId) };
}

/** The last chart of the history made current again, unchecked; null with an empty history. */
export function undoIn(state: EditState): EditState | null {
  const chart = state.history.at(-1);
  if (!chart) return null;
  return { chart, history: state.history.slice(0, -1), selectedId: selectionIn(chart, state.selectedId) };
}

/**
 * The text a dirty test compares. The reference pitch is carried through every edit as the
 * same object and can hold millions of values, so it stays out of the per-keystroke text.
 */
export function snapshotOf(chart: Chart): string {
  return JSON.stringify([chart.schemaVersion, chart.song, chart.parts, chart.lines]);
}

/** The number of parts the automatic distribution starts from: the chart's, at least 2. */
export function voiceCountFor(chart: Chart): number {
  return Math.max(2, chart.parts.length);
}
