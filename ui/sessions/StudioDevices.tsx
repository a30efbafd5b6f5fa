// The studio's devices: microphone and output (the engine's list, reloadable), the headphones
// promise, and a level test of the microphone.
import { useCallback, useState } from 'react';
import { engine, type Devices, type Status } from './engine';
import { STUDIO } from './texts';

export interface DeviceChoice {
  devices: Devices | null;
  input: string;
  output: string;
  headphones: boolean;
  setInput(name: string): void;
  setOutput(name: string): void;
  setHeadphones(on: boolean): void;
  /** Reads the engine's device list again. */
  load(): Promise<void>;
}

export function useDeviceChoice(closed: () => boolean): DeviceChoice {
  const [devices, setDevices] = useState<Devices | null>(null);
  const [input, setInput] = useState('');
  const [output, setOutput] = useState('');
  const [headphones, setHeadphones] = useState(false);
  const load = useCallback(async () => {
    const list = await engine.devices();
    if (!closed()) setDevices(list);
  }, [closed]);
  return { devices, input, output, headphones, setInput, setOutput, setHeadphones, load };
}

export function StudioDevices({ choice, status, locked, onReload, onTestLevel }: {
  choice: DeviceChoice;
  status: Status;
  locked: boolean;
  onReload(): void;
  onTestLevel(): void;
}) {
  const { devices } = choice;
  return (
    <>
      <div className="studio-devices">
        <button type="button" className="secondary" disabled={locked} onClick={onReload}>
          {STUDIO.reloadDevices}
        </button>
        <label>
          {STUDIO.microphone}
          <select aria-label={STUDIO.microphone} value={choice.input} disabled={locked} onChange={(e) => choice.setInput(e.target.value)}>
            <option value="">{STUDIO.systemDefault}</option>
            {devices?.inputs.map((name) => <option key={name} value={name}>{name}</option>)}
          </select>
        </label>
        <label>
          {STUDIO.output}
          <select aria-label={STUDIO.output} value={choice.output} disabled={locked} onChange={(e) => choice.setOutput(e.target.value)}>
            <option value="">{STUDIO.systemDefault}</option>
            {devices?.outputs.map((name) => <option key={name} value={name}>{name}</option>)}
          </select>
        </label>
        <label className="check">
          <input type="checkbox" checked={choice.headphones} disabled={locked} onChange={(e) => choice.setHeadphones(e.target.checked)} />
          {STUDIO.headphones}
        </label>
      </div>

      <div className="studio-level">
        <button type="button" className="secondary" disabled={locked} onClick={onTestLevel}>
          {STUDIO.testLevel}
        </button>
        <meter aria-label={STUDIO.level} min={0} max={1} high={0.9} value={status.peak} />
        <p>{status.peak > 0.95 ? STUDIO.tooLoud : STUDIO.levelHint}</p>
      </div>
    </>
  );
}
