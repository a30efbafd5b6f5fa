// Following a chart line word by word, shared by the studio's stage and the reveal display.
import type { ChartLine } from '../shared/chart/chart';
import type { Ms } from './engine';

export interface ShownWord {
  text: string;
  active: boolean;
}

/**
 * The line's words, each marked active while `position` lies inside it (start inclusive, end
 * exclusive), or null when the words do not spell the line's text (then the text is shown
 * as a whole). Outside a run (`position` null) no word is active.
 */
export function followWords(line: ChartLine, position: Ms | null): ShownWord[] | null {
  if (line.words.length === 0) return null;
  if (line.words.map((w) => w.text).join(' ').trim() !== line.text.trim()) return null;
  return line.words.map((w) => ({
    text: w.text,
    active: position !== null && position >= w.startMs && position < w.endMs,
  }));
}
