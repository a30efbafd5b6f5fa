import { Component, type ReactNode } from 'react';
import { invoke, isDesktop } from './native';
import { RECOVERY } from './texts';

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
        <h1>{RECOVERY.title}</h1>
        <p>{RECOVERY.text}</p>
        <button type="button" className="primary" onClick={() => window.location.reload()}>
          {RECOVERY.reload}
        </button>
      </main>
    );
  }
}
