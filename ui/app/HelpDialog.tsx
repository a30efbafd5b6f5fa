import { useEffect, useRef } from 'react';
import { X } from 'lucide-react';
import { HELP } from './texts';

/** The modal guide; `onClose` runs however it closes (button, Escape). */
export function HelpDialog({ onClose }: { onClose: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open) element.showModal();
    return () => element?.close();
  }, []);

  return (
    <dialog
      ref={dialog}
      className="help"
      aria-labelledby="help-title"
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
    >
      <header className="dialog-head">
        <h2 id="help-title">{HELP.title}</h2>
        <button type="button" className="icon-button" aria-label={HELP.close} title={HELP.close} onClick={onClose}>
          <X aria-hidden="true" />
        </button>
      </header>
      <ol className="help-steps">
        {HELP.steps.map(([lead, text]) => (
          <li key={lead}>
            <strong>{lead}</strong>
            <p>{text}</p>
          </li>
        ))}
      </ol>
      <details className="help-trouble">
        <summary>{HELP.troubleTitle}</summary>
        <p>{HELP.trouble}</p>
      </details>
      <p className="help-note">{HELP.note}</p>
      <button type="button" className="primary" onClick={onClose}>
        {HELP.start}
      </button>
    </dialog>
  );
}
