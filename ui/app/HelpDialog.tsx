import { useEffect, useRef } from 'react';
import { X } from 'lucide-react';

const STEPS: readonly [string, string][] = [
  [
    'Findet eure Band.',
    'Konto erstellen, Band anlegen und den Einladungslink teilen. Eingeladene Freunde fügen ihn in ihrer Songbibliothek ein.',
  ],
  [
    'Bringt einen Song mit.',
    'Eine Audiodatei bis sechs Minuten hochladen. Der Server trennt Stimmen und Instrumental. Text und Zeiten lassen sich anschließend im Editor korrigieren.',
  ],
  [
    'Verteilt die Bühne.',
    'Eine Session für 2–8 Stimmen eröffnen. Jeder wählt einen Namen und bestätigt seinen Part. Der Host startet die Aufnahmephase.',
  ],
  [
    'Singt in eurem Tempo.',
    'Kopfhörer aufsetzen, Mikrofon und Ausgabe wählen, Pegel testen und den Klick-Offset kalibrieren. Gute Takes ausdrücklich hochladen und auswählen. Ihr müsst nicht gleichzeitig aufnehmen.',
  ],
  [
    'Hört euch gemeinsam.',
    'Nach der Abgabe startet der Host den Mix. Alle bereiten ihren Player vor, dann beginnt die gemeinsame Premiere. WAV und MP3 könnt ihr in „Eure Mixe“ herunterladen.',
  ],
];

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
        <h2 id="help-title">Euer erster gemeinsamer Song</h2>
        <button type="button" className="icon-button" aria-label="Anleitung schließen" title="Anleitung schließen" onClick={onClose}>
          <X aria-hidden="true" />
        </button>
      </header>
      <ol className="help-steps">
        {STEPS.map(([lead, text]) => (
          <li key={lead}>
            <strong>{lead}</strong>
            <p>{text}</p>
          </li>
        ))}
      </ol>
      <details className="help-trouble">
        <summary>Kein Mikrofon oder kein Ton?</summary>
        <p>
          Unter macOS in Systemeinstellungen → Datenschutz &amp; Sicherheit → Mikrofon Lyrafold erlauben. Unter Windows in
          den Datenschutzeinstellungen den Mikrofonzugriff für Desktop-Apps erlauben. Danach Geräte neu laden und die
          richtigen Kopfhörer auswählen. Bluetooth kann zusätzliche Latenz verursachen; nach einem Gerätewechsel erneut
          kalibrieren.
        </p>
      </details>
      <p className="help-note">
        Songs und Takes sind privat für eure Band. Nur lokal gespeicherte Takes bleiben auch ohne Verbindung verfügbar. Es
        gibt keine Live-Übertragung eurer Mikrofone.
      </p>
      <button type="button" className="primary" onClick={onClose}>
        Los geht’s
      </button>
    </dialog>
  );
}
