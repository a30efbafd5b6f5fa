// The song's waveform from precomputed peaks, with the selected line as a region whose body
// and edges can be dragged, and a marker where a line being heard currently plays.
import { useEffect, useRef, useState } from 'react';
import WaveSurfer from 'wavesurfer.js';
import RegionsPlugin, { type Region } from 'wavesurfer.js/dist/plugins/regions.esm.js';
import type { ChartLine } from '../shared/chart/chart';
import type { Waveform } from './loading';
import { roundHalfUp } from './operations';
import { EDITOR } from './texts';

const STAGE = '#5e3bc4';
const REGION_COLOUR = STAGE + '33';
const MIN_PX_PER_SEC = 40;
const HEIGHT = 100;

export interface WaveformViewProps {
  waveform: Waveform;
  durationMs: number;
  line: ChartLine | null;
  /** Changes whenever the chart changes, so the selection is scrolled into view again. */
  chartKey: unknown;
  editable: boolean;
  markerMs: number | null;
  onRetime(line: ChartLine, startMs: number, endMs: number): void;
}

/** The region's shortest length in seconds: 10 ms, or one millisecond per word. */
export function minRegionSeconds(line: ChartLine): number {
  return Math.max(0.01, line.words.length / 1000);
}

/** Region seconds to whole milliseconds within the song: start ≤ length − 1, end ≤ length. */
export function regionToMs(start: number, end: number, durationMs: number): [number, number] {
  return [Math.min(durationMs - 1, roundHalfUp(start * 1000)), Math.min(durationMs, roundHalfUp(end * 1000))];
}

export function WaveformView({ waveform, durationMs, line, chartKey, editable, markerMs, onRetime }: WaveformViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<{ ws: WaveSurfer; regions: ReturnType<typeof RegionsPlugin.create> } | null>(null);
  const [drawn, setDrawn] = useState(false);
  const retime = useRef(onRetime);
  retime.current = onRetime;

  useEffect(() => {
    const regions = RegionsPlugin.create();
    const ws = WaveSurfer.create({
      container: container.current!,
      peaks: waveform.peaks,
      duration: waveform.duration,
      height: HEIGHT,
      waveColor: '#b6a3ea',
      progressColor: STAGE,
      cursorWidth: 0,
      minPxPerSec: MIN_PX_PER_SEC,
      interact: false,
      dragToSeek: false,
      autoScroll: false,
      autoCenter: false,
      plugins: [regions],
    });
    const drawnOnce = ws.on('redrawcomplete', () => setDrawn(true));
    setView({ ws, regions });
    return () => {
      drawnOnce();
      setView(null);
      setDrawn(false);
      ws.destroy();
    };
  }, [waveform]);

  // The selected line's region, rebuilt on every change of the line or the chart.
  useEffect(() => {
    if (!view || !line) return undefined;
    const region: Region = view.regions.addRegion({
      id: 'line',
      start: line.startMs / 1000,
      end: line.endMs / 1000,
      color: REGION_COLOUR,
      content: line.singers.join(' + '),
      drag: editable,
      resize: editable,
      minLength: minRegionSeconds(line),
    });
    const done = region.on('update-end', () => {
      const [start, end] = regionToMs(region.start, region.end, durationMs);
      // A refused retime leaves the chart as it was: the region goes back to the line.
      region.setOptions({ start: line.startMs / 1000, end: line.endMs / 1000 });
      retime.current(line, start, end);
    });
    // Centre the region horizontally.
    const scroller = view.ws.getWrapper().parentElement;
    if (scroller) {
      const pxPerSec = view.ws.getWrapper().scrollWidth / waveform.duration;
      const middle = ((line.startMs + line.endMs) / 2000) * pxPerSec;
      view.ws.setScroll(Math.max(0, middle - scroller.clientWidth / 2));
    }
    return () => {
      done();
      region.remove();
    };
  }, [view, line, chartKey, editable, durationMs, waveform.duration]);

  useEffect(() => {
    if (!view || markerMs === null) return undefined;
    const marker = view.regions.addRegion({ id: 'marker', start: markerMs / 1000, color: '#29223e', drag: false, resize: false });
    return () => marker.remove();
  }, [view, markerMs]);

  return <div ref={container} className="waveform" role="img" aria-label={EDITOR.waveformLabel} data-drawn={drawn ? 'true' : 'false'} />;
}
