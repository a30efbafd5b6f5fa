import { useEffect, useRef } from 'react';
import type { ServiceLink } from './bandLink';
import { BAND_LINK } from './texts';

interface Props {
  link: ServiceLink;
  busy: boolean;
  onConfirm: () => void;
  /** Runs however the dialog is dismissed (button, Escape). */
  onCancel: () => void;
}

/** Asks before the app leaves its service for the one a pasted link leads to. */
export function ServiceSwitchDialog({ link, busy, onConfirm, onCancel }: Props) {
  const dialog = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open) element.showModal();
    return () => element?.close();
  }, []);

  return (
    <dialog
      ref={dialog}
      className="service-switch"
      aria-labelledby="service-switch-title"
      aria-describedby="service-switch-text"
      onCancel={(event) => {
        event.preventDefault();
        if (!busy) onCancel();
      }}
    >
      <h2 id="service-switch-title">{BAND_LINK.confirmTitle}</h2>
      <p id="service-switch-text">{link.kind === 'invite' ? BAND_LINK.confirmInvite : BAND_LINK.confirmSession}</p>
      <p className="service-address">
        {BAND_LINK.address}: <strong>{link.base}</strong>
      </p>
      <div className="button-row">
        <button type="button" className="primary" disabled={busy} onClick={onConfirm}>
          {BAND_LINK.confirm}
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={onCancel} autoFocus>
          {BAND_LINK.cancel}
        </button>
      </div>
    </dialog>
  );
}
