import type { FormEvent } from 'react';
import { ShieldCheck } from 'lucide-react';

export type AuthMode = 'signin' | 'signup';

interface Props {
  connecting: boolean;
  connected: boolean;
  connectionError: string;
  mode: AuthMode;
  busy: boolean;
  onModeChange: (mode: AuthMode) => void;
  onSubmit: (mode: AuthMode, email: string, password: string, form: HTMLFormElement) => void;
  onReconnect: () => void;
  onOpenSetup: () => void;
}

export function SignInPanel(props: Props) {
  const { connecting, connected, connectionError, mode, busy } = props;
  const signup = mode === 'signup';

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const data = new FormData(form);
    props.onSubmit(mode, String(data.get('email') ?? ''), String(data.get('password') ?? ''), form);
  };

  let body;
  if (connecting) {
    body = (
      <div className="connect-state">
        <p>Lyrafold wird verbunden …</p>
        <button type="button" className="primary" disabled>
          Verbinde …
        </button>
      </div>
    );
  } else if (!connected) {
    body = (
      <div className="connect-state">
        <p>{connectionError || 'Verbinde Lyrafold und gründe eure Band.'}</p>
        <div className="button-row">
          <button type="button" className="primary" onClick={props.onReconnect}>
            Erneut verbinden
          </button>
          <button type="button" className="secondary" onClick={props.onOpenSetup}>
            Server einrichten
          </button>
        </div>
      </div>
    );
  } else {
    body = (
      <form className="auth-form" onSubmit={submit}>
        <label>
          E-Mail
          <input name="email" type="email" required maxLength={254} autoComplete="email" />
        </label>
        <label>
          Passwort
          <input
            name="password"
            type="password"
            required
            maxLength={128}
            minLength={signup ? 12 : 1}
            autoComplete={signup ? 'new-password' : 'current-password'}
            aria-describedby={signup ? 'password-hint' : undefined}
          />
        </label>
        {signup && (
          <p id="password-hint" className="hint">
            Mindestens 12 Zeichen. Nutze ein eigenes Passwort für Lyrafold.
          </p>
        )}
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Einen Moment …' : signup ? 'Konto erstellen' : 'Anmelden'}
        </button>
        <button
          type="button"
          className="text-button"
          disabled={busy}
          onClick={() => props.onModeChange(signup ? 'signin' : 'signup')}
        >
          {signup ? 'Schon dabei? Anmelden' : 'Neu hier? Konto erstellen'}
        </button>
      </form>
    );
  }

  return (
    <section className="signin-panel" aria-labelledby="signin-title">
      <h2 id="signin-title">{signup ? 'Dein Platz in der Band.' : 'Schön, dass du mitsingst.'}</h2>
      {body}
      <p className="privacy">
        <ShieldCheck aria-hidden="true" /> Songs und Stimmen bleiben in eurer Gruppe.
      </p>
    </section>
  );
}
