// A number field that keeps what is typed and commits when it loses focus or on Enter; an
// empty field commits a value that is not a number, which the chart check then refuses.
// After a commit it shows the stored value again.
import { useState } from 'react';

export interface NumberFieldProps {
  label: string;
  value: number;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  onCommit(value: number): void;
}

export function NumberField({ label, value, min, max, step, disabled, onCommit }: NumberFieldProps) {
  const [typed, setTyped] = useState<string | null>(null);
  const commit = () => {
    if (typed === null) return;
    setTyped(null);
    onCommit(typed.trim() === '' ? Number.NaN : Number(typed));
  };
  return (
    <label>
      {label}
      <input
        type="number"
        value={typed ?? String(value)}
        min={min}
        max={max}
        step={step}
        disabled={disabled}
        onChange={(e) => setTyped(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
      />
    </label>
  );
}
