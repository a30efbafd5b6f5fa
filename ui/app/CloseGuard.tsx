import { useEffect, useRef, useState } from 'react';
import { destroyWindow, onCloseRequested } from './native';
import type { AppStore } from './store';
import { CLOSE_GUARD } from './texts';

/**
 * Holds the window open while audio, an upload or a chart edit is unfinished. Mounted only
 * in the desktop program.
 */
export function CloseGuard({ store }: { store: AppStore }) {
  const [asking, setAsking] = useState(false);
  const [failure, setFailure] = useState('');
  const dialog = useRef<HTMLDialogElement>(null);
  const back = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const close = () => {
      try {
        destroyWindow();
      } catch {
        setAsking(false);
        setFailure(CLOSE_GUARD.closeFailed);
      }
    };
    try {
      return onCloseRequested(() => {
        const { editorDirty, audioBusy } = store.getState();
        if (editorDirty || audioBusy) setAsking(true);
        else close();
      });
    } catch {
      setFailure(CLOSE_GUARD.unavailable);
      return undefined;
    }
  }, [store]);

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    if (asking && !element.open) {
      element.showModal();
      back.current?.focus();
    }
    if (!asking && element.open) element.close();
  }, [asking]);

  const closeNow = () => {
    try {
      destroyWindow();
    } catch {
      setAsking(false);
      setFailure(CLOSE_GUARD.closeFailed);
    }
  };

  return (
    <>
      <dialog
        ref={dialog}
        className="close-guard"
        aria-labelledby="close-guard-title"
        onCancel={(event) => {
          event.preventDefault();
          setAsking(false);
        }}
      >
        <h2 id="close-guard-title">{CLOSE_GUARD.title}</h2>
        <p>{CLOSE_GUARD.text}</p>
        <div className="dialog-actions">
          <button ref={back} type="button" className="primary" onClick={() => setAsking(false)}>
            {CLOSE_GUARD.back}
          </button>
          <button type="button" className="secondary" onClick={closeNow}>
            {CLOSE_GUARD.closeNow}
          </button>
        </div>
      </dialog>
      {failure && (
        <p className="error-line" role="alert">
          {failure}
        </p>
      )}
    </>
  );
}
