import { useEffect, useRef, useState } from 'react';
import { destroyWindow, onCloseRequested } from './native';
import type { AppStore } from './store';

const TEXT_GUARD_UNAVAILABLE = 'Der Schutz beim Schließen ist nicht verfügbar. Bitte vor dem Schließen speichern.';
const TEXT_CLOSE_FAILED = 'Fenster konnte nicht geschlossen werden. Dein Entwurf ist weiterhin vorhanden.';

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
        setFailure(TEXT_CLOSE_FAILED);
      }
    };
    try {
      return onCloseRequested(() => {
        const { editorDirty, audioBusy } = store.getState();
        if (editorDirty || audioBusy) setAsking(true);
        else close();
      });
    } catch {
      setFailure(TEXT_GUARD_UNAVAILABLE);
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
      setFailure(TEXT_CLOSE_FAILED);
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
        <h2 id="close-guard-title">Ungespeicherte Änderungen</h2>
        <p>
          Eine Wiedergabe, eine Aufnahme, ein Upload oder Chart-Änderungen sind noch offen. Beim Schließen wird der
          laufende Vorgang abgebrochen. Bereits gespeicherte Takes bleiben lokal erhalten.
        </p>
        <div className="dialog-actions">
          <button ref={back} type="button" className="primary" onClick={() => setAsking(false)}>
            Zurück zur App
          </button>
          <button type="button" className="secondary" onClick={closeNow}>
            Vorgang beenden und schließen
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
