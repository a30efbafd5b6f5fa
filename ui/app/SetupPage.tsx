import type { FormEvent } from 'react';
import type { ServerConfig } from '../service/client';
import { defaultServiceUrl } from './connection';
import { SETUP } from './texts';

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
        <h2 id="setup-server">{SETUP.title}</h2>
        <p className="state">{config ? SETUP.configured : SETUP.notConfigured}</p>
        <button type="button" className="primary" disabled={connecting || busy || audioBusy} onClick={onReconnect}>
          {connecting ? SETUP.connecting : SETUP.connectDefault}
        </button>
        {connectionError && <p className="connection-error">{connectionError}</p>}
      </section>
      {/* Keyed by the configuration so that the prefilled values follow a change of server. */}
      <form key={config ? `${config.url} ${config.key}` : 'none'} className="card setup-form" onSubmit={submit}>
        <label>
          {SETUP.address}
          <input name="url" type="url" required defaultValue={config?.url ?? defaultServiceUrl()} />
        </label>
        <label>
          {SETUP.key}
          <input
            name="key"
            type="text"
            required
            autoComplete="off"
            spellCheck={false}
            defaultValue={config?.key ?? ''}
            placeholder={SETUP.keyPlaceholder}
          />
        </label>
        <button type="submit" className="primary" disabled={busy}>
          {busy ? SETUP.checking : SETUP.connect}
        </button>
      </form>
      <p className="note">{SETUP.note}</p>
    </div>
  );
}
