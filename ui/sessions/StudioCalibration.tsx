// The studio's calibration: the click offset of the device pair (measured by a click run, kept
// per pair on "Offset speichern"), how evenly the clicks came, and the guide voice's level.
import { useEffect, useState } from 'react';
import { decimal } from '../shared/format';
import type { Status } from './engine';
import { savedLatency, usableLatency } from './studio';
import { LIMITS } from '../shared/limits';
import { STUDIO } from './texts';

/** How evenly the three clicks of a calibration arrived, from the engine's lags. */
export function clickConsistency(lags: readonly number[] | null | undefined): string {
  if (!lags || lags.length === 0) return '';
  const spread = Math.max(...lags) - Math.min(...lags);
  const verdict = spread <= 1 ? STUDIO.clicksVeryEven : spread <= 3 ? STUDIO.clicksEven : STUDIO.clicksUneven;
  return STUDIO.clicks(lags.map((l) => decimal(l, 1)).join(' / '), decimal(spread, 1), verdict);
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export interface Calibration {
  latencyText: string;
  /** The offset in milliseconds; NaN while the field is empty. */
  latency: number;
  offsetSaved: boolean;
  clickLags: number[] | null;
  guideGain: number;
  setLatencyText(text: string): void;
  setGuideGain(gain: number): void;
  /** Takes a click run's measurement, if the report has one; returns it. */
  measured(report: Status): number | null;
  /** Keeps the offset for the device pair. */
  save(): void;
}

/** The calibration of the device pair `key` (see latencyKey). */
export function useCalibration(key: string): Calibration {
  const [latencyText, setLatencyText] = useState('0');
  const [offsetSaved, setOffsetSaved] = useState(true);
  const [clickLags, setClickLags] = useState<number[] | null>(null);
  const [guideGain, setGuideGain] = useState(0);

  // The saved offset of the device pair, read again whenever the pair changes.
  useEffect(() => {
    const saved = savedLatency(readStorage(key));
    setLatencyText(String(saved ?? 0));
    setOffsetSaved(saved !== null);
    setClickLags(null);
  }, [key]);

  const latency = latencyText.trim() === '' ? Number.NaN : Number(latencyText);
  return {
    latencyText,
    latency,
    offsetSaved,
    clickLags,
    guideGain,
    setLatencyText,
    setGuideGain,
    measured(report) {
      if (typeof report.latencyMs !== 'number') return null;
      setLatencyText(String(report.latencyMs));
      setClickLags(report.clickLagsMs ?? null);
      return report.latencyMs;
    },
    save() {
      localStorage.setItem(key, String(latency));
      setOffsetSaved(true);
    },
  };
}

export function StudioCalibration({ calibration, locked, onCalibrate, onSave }: {
  calibration: Calibration;
  locked: boolean;
  onCalibrate(): void;
  onSave(): void;
}) {
  const { clickLags, guideGain } = calibration;
  return (
    <div className="studio-calibration">
      <button type="button" className="secondary" disabled={locked} onClick={onCalibrate}>
        {STUDIO.calibrate}
      </button>
      <p>{STUDIO.calibrateHint}</p>
      {!calibration.offsetSaved && <p className="studio-prompt">{STUDIO.noOffsetSaved}</p>}
      {clickLags && <p className="studio-consistency">{clickConsistency(clickLags)}</p>}
      <label>
        {STUDIO.latency}
        <input type="number" min={-LIMITS.take.maxLatencyMs} max={LIMITS.take.maxLatencyMs} step={0.1} value={calibration.latencyText} disabled={locked} onChange={(e) => calibration.setLatencyText(e.target.value)} />
      </label>
      <button type="button" className="secondary" disabled={locked || !usableLatency(calibration.latency)} onClick={onSave}>
        {STUDIO.saveOffset}
      </button>
      <label>
        {STUDIO.guide(guideGain)}
        <input type="range" min={0} max={0.5} step={0.05} value={guideGain} disabled={locked} onChange={(e) => calibration.setGuideGain(Number(e.target.value))} />
      </label>
    </div>
  );
}
