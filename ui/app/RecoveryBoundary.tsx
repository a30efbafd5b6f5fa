import { Component, type ReactNode } from 'react';
import { invoke, isDesktop } from './native';

interface State {
  failed: boolean;
}

/** Replaces the whole interface with the recovery screen after a rendering failure. */
export class RecoveryBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(): void {
    // A recording may still run in the engine; stop it, whatever the answer.
    if (isDesktop()) invoke('audio_stop').catch(() => undefined);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="recovery">
        <h1>Die Ansicht konnte nicht geöffnet werden.</h1>
        <p>
          Bitte lade Lyrafold neu. Bereits gespeicherte lokale Takes bleiben erhalten; ungespeicherte Texte und eine
          laufende Aufnahme werden verworfen.
        </p>
        <button type="button" className="primary" onClick={() => window.location.reload()}>
          App neu laden
        </button>
      </main>
    );
  }
}
