import type { FormEvent } from 'react';
import { defaultServiceUrl, type ServerConfig } from './connection';

interface Props {
  config: ServerConfig | null;
  connecting: boolean;
  connectionError: string;
  busy: boolean;
  audioBusy: boolean;
  onReconnect: () => void;
  onSubmit: (address: string, key: string) => void;
}

export function SetupPage({ config, connecting, connectionError, busy, audioBusy, onReconnect, onSubmit }: Props) {
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const data = new FormData(event.currentTarget);
    onSubmit(String(data.get('url') ?? ''), String(data.get('key') ?? ''));
  };

  return (
    <div className="setup">
      <section className="card" aria-labelledby="setup-server">
        <h2 id="setup-server">Euer privater Server</h2>
        <p className="state">{config ? 'Server eingerichtet' : 'Noch nicht eingerichtet'}</p>
        <button type="button" className="primary" disabled={connecting || busy || audioBusy} onClick={onReconnect}>
          {connecting ? 'Verbinde …' : 'Mit Lyrafold verbinden'}
        </button>
        {connectionError && <p className="connection-error">{connectionError}</p>}
      </section>
      {/* Keyed by the configuration so that the prefilled values follow a change of server. */}
      <form key={config ? `${config.url} ${config.key}` : 'none'} className="card setup-form" onSubmit={submit}>
        <label>
          Serveradresse
          <input name="url" type="url" required defaultValue={config?.url ?? defaultServiceUrl()} />
        </label>
        <label>
          Öffentlicher App-Schlüssel
          <input
            name="key"
            type="text"
            required
            autoComplete="off"
            spellCheck={false}
            defaultValue={config?.key ?? ''}
            placeholder="Vom Betreiber bereitgestellt"
          />
        </label>
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Prüfe Verbindung …' : 'Verbinden'}
        </button>
      </form>
      <p className="note">
        Nur die öffentliche Verbindung wird gespeichert. Zugangsdaten bleiben während dieser Sitzung im Arbeitsspeicher.
      </p>
    </div>
  );
}
