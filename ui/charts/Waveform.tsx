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

export function WaveformView({ waveform, durationMs, line, editable, markerMs, onRetime }: WaveformViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<{ ws: WaveSurfer; regions: ReturnType<typeof RegionsPlugin.create> } | null>(null);
  const [drawn, setDrawn] = useState(false);
  const retime = useRef(onRetime);
  retime.current = onRetime;
  const shown = useRef(line);
  shown.current = line;
  const region = useRef<Region | null>(null);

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

  // The selected line's region: made when the selection changes; every edit of the line
  // moves and relabels it in place below (a new region per keystroke would cost a frame).
  const lineId = line?.id ?? null;
  useEffect(() => {
    const first = shown.current;
    if (!view || lineId === null || !first) return undefined;
    const made: Region = view.regions.addRegion({
      id: 'line',
      start: first.startMs / 1000,
      end: first.endMs / 1000,
      color: REGION_COLOUR,
      content: first.singers.join(' + '),
      drag: false,
      resize: false,
      minLength: minRegionSeconds(first),
    });
    const done = made.on('update-end', () => {
      const current = shown.current;
      if (!current) return;
      const [start, end] = regionToMs(made.start, made.end, durationMs);
      // A refused retime leaves the chart as it was: the region goes back to the line.
      made.setOptions({ start: current.startMs / 1000, end: current.endMs / 1000 });
      retime.current(current, start, end);
    });
    region.current = made;
    return () => {
      done();
      region.current = null;
      made.remove();
    };
  }, [view, lineId, durationMs]);

  const startMs = line?.startMs;
  const endMs = line?.endMs;
  const label = line?.singers.join(' + ');
  const minLength = line ? minRegionSeconds(line) : 0;
  useEffect(() => {
    const r = region.current;
    if (!r || startMs === undefined || endMs === undefined || label === undefined) return;
    if (r.start !== startMs / 1000 || r.end !== endMs / 1000) r.setOptions({ start: startMs / 1000, end: endMs / 1000 });
    if (r.getContent() !== label) r.setOptions({ content: label });
    if (r.drag !== editable || r.resize !== editable) r.setOptions({ drag: editable, resize: editable });
    r.minLength = minLength;
  }, [view, lineId, startMs, endMs, label, minLength, editable]);

  // The selected line centred horizontally, when it is selected and when its times change.
  useEffect(() => {
    if (!view || startMs === undefined || endMs === undefined) return;
    const scroller = view.ws.getWrapper().parentElement;
    if (!scroller) return;
    const pxPerSec = view.ws.getWrapper().scrollWidth / waveform.duration;
    const middle = ((startMs + endMs) / 2000) * pxPerSec;
    view.ws.setScroll(Math.max(0, middle - scroller.clientWidth / 2));
  }, [view, lineId, startMs, endMs, waveform.duration]);

  useEffect(() => {
    if (!view || markerMs === null) return undefined;
    const marker = view.regions.addRegion({ id: 'marker', start: markerMs / 1000, color: '#29223e', drag: false, resize: false });
    return () => marker.remove();
  }, [view, markerMs]);

  return <div ref={container} className="waveform" role="img" aria-label={EDITOR.waveformLabel} data-drawn={drawn ? 'true' : 'false'} />;
}
