// The lyric line on a stage, its words lighting up one after another while a run plays them;
// the studio's stage and the reveal show it alike.
import type { ChartLine } from '../shared/chart/chart';
import type { Ms } from './engine';
import { followWords } from './lyrics';

export function StageLine({ line, positionMs, text }: {
  /** The line to follow; none shows `text`. */
  line: ChartLine | null | undefined;
  /** Where the run is, or null outside a run (no word lit). */
  positionMs: Ms | null;
  /** Shown when there is no line, or its words do not spell its text. */
  text: string;
}) {
  const words = line ? followWords(line, positionMs) : null;
  return (
    <p className="stage-line">
      {words
        ? words.map((word, i) => (
            <span key={i} className={word.active ? 'word active' : 'word'}>
              {word.text}{' '}
            </span>
          ))
        : text}
    </p>
  );
}
