// The studio's pitch lane while recording: the melody as a line, the voice as dots coloured by
// whether they hit it, and the current line's words underneath, scrolling with the song.
import type { ChartLine } from '../shared/chart/chart';
import type { Ms, PitchFrame } from './engine';
import { laneDrawing, type Melody } from './pitch';
import { STUDIO } from './texts';

const WIDTH = 600;
const PITCH_HEIGHT = 120;
const WORDS_HEIGHT = 28;

export function PitchLane({ melody, frames, line, positionMs }: {
  melody: Melody;
  frames: readonly PitchFrame[];
  /** The line on the stage, whose words run under the lane. */
  line: ChartLine | undefined;
  positionMs: Ms;
}) {
  const drawing = laneDrawing(melody, frames, line, positionMs, { width: WIDTH, height: PITCH_HEIGHT });
  return (
    <svg className="pitch-lane" viewBox={`0 0 ${WIDTH} ${PITCH_HEIGHT + WORDS_HEIGHT}`} role="img" aria-label={STUDIO.pitchLane}>
      <path className="pitch-melody" d={drawing.melodyPath} />
      <line className="pitch-now" x1={drawing.nowX} x2={drawing.nowX} y1={0} y2={PITCH_HEIGHT} />
      {drawing.dots.map((dot, i) => (
        <circle key={i} className={`pitch-dot ${dot.tone}`} cx={dot.x} cy={dot.y} r={3} />
      ))}
      {drawing.words.map((word, i) => (
        <text key={i} className={word.active ? 'pitch-word active' : 'pitch-word'} x={word.x} y={PITCH_HEIGHT + 20}>
          {word.text}
        </text>
      ))}
    </svg>
  );
}
