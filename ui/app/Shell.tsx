import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AudioWaveform, CircleHelp, Disc3, Headphones, LogOut, Settings, Users } from 'lucide-react';
import { APP_VERSION } from './config';
import { CloseGuard } from './CloseGuard';
import type { ServerConfig, ServiceClient, SignedInUser } from './connection';
import { errorMessage } from './errors';
import { HelpDialog } from './HelpDialog';
import { invoke, isDesktop } from './native';
import { SetupPage } from './SetupPage';
import { SignInPanel, type AuthMode } from './SignInPanel';
import { resetForSignOut, type AppStore, type Page } from './store';
import { useConnection } from './useConnection';
import { WelcomeStage } from './Welcome';
import { LibraryPage } from '../library/LibraryPage';

// Page modules fetched the first time their page is shown; a failed load is a rendering
// failure and reaches the recovery boundary.
const SessionsPage = lazy(() => import('../sessions/SessionsPage'));
const MixLibrary = lazy(() => import('../sessions/MixLibrary'));
const ChartEditor = lazy(() => import('../charts/ChartEditor'));

const TEXT_BRIDGE_FAILED = 'Desktop-Verbindung konnte nicht geöffnet werden.';
const TEXT_AUDIO_BUSY = 'Bitte zuerst die Aufnahme oder den Upload beenden.';
const TEXT_DISCARD_AND_SIGN_OUT = 'Ungespeicherte Chart-Änderungen verwerfen und abmelden?';
const TEXT_ACCOUNT_PENDING = 'Konto angelegt. Bestätige gegebenenfalls die E-Mail oder wende dich an den Gruppenhost.';
const TEXT_SERVER_CONNECTED = 'Server verbunden. Du kannst dich jetzt anmelden.';
const SUBTITLE = 'Dein Solo. Euer Refrain. Ein ziemlich guter Abend.';

const NAVIGATION: readonly { page: Page; label: string; icon: typeof Disc3 }[] = [
  { page: 'library', label: 'Songbibliothek', icon: Disc3 },
  { page: 'sessions', label: 'Sessions', icon: Users },
  { page: 'mixes', label: 'Eure Mixe', icon: Disc3 },
  { page: 'setup', label: 'Einrichtung', icon: Settings },
];

export function heading(page: Page, signedIn: boolean): [string, string] {
  if (page === 'setup') return ['Die Bühne vorbereiten.', 'Verbinde deine App mit eurem privaten Server.'];
  if (!signedIn) return ['Eure Stimmen. Ein Song.', SUBTITLE];
  if (page === 'mixes') return ['Das seid ihr.', SUBTITLE];
  if (page === 'sessions') return ['Die Bühne gehört euch.', SUBTITLE];
  if (page === 'editor') return ['Euer Song. Eure Parts.', 'Macht aus dem Song euren gemeinsamen Auftritt.'];
  return ['Was singt ihr heute?', SUBTITLE];
}

function PageContent(props: {
  page: Page;
  songId: string;
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
  store: AppStore;
}) {
  const { page, client, config, user } = props;
  switch (page) {
    case 'mixes':
      return (
        <Suspense fallback={<p className="loading">Mixe werden geladen …</p>}>
          <MixLibrary client={client} />
        </Suspense>
      );
    case 'sessions':
      return (
        <Suspense fallback={<p className="loading">Sessions werden geladen …</p>}>
          <SessionsPage client={client} user={user} config={config} />
        </Suspense>
      );
    case 'editor':
      return (
        <Suspense fallback={<p className="loading">Editor wird geladen …</p>}>
          <ChartEditor
            key={`${user.id}:${props.songId}`}
            client={client}
            songId={props.songId}
            userId={user.id}
            store={props.store}
            serviceUrl={config.url}
          />
        </Suspense>
      );
    default:
      return <LibraryPage client={client} config={config} user={user} />;
  }
}

export function Shell({ store }: { store: AppStore }) {
  const page = store((s) => s.page);
  const songId = store((s) => s.songId);
  const audioBusy = store((s) => s.audioBusy);
  const setPage = store((s) => s.setPage);
  const connection = useConnection(store);
  const { config, client, session } = connection;

  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [online, setOnline] = useState(() => navigator.onLine);
  const [nativeReady, setNativeReady] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [authMode, setAuthMode] = useState<AuthMode>('signin');
  const helpButton = useRef<HTMLButtonElement>(null);
  const desktop = isDesktop();

  // The bridge probe, once, in the desktop program only.
  useEffect(() => {
    if (!desktop) return undefined;
    let live = true;
    invoke('runtime_info').then(
      () => live && setNativeReady(true),
      () => live && setError(TEXT_BRIDGE_FAILED),
    );
    return () => void (live = false);
  }, [desktop]);

  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    window.addEventListener('online', update);
    window.addEventListener('offline', update);
    return () => {
      window.removeEventListener('online', update);
      window.removeEventListener('offline', update);
    };
  }, []);

  /** Every button or form action of the shell: clear texts, busy, run, show a failure, not busy. */
  const runAction = useCallback(async (action: () => Promise<void>) => {
    setError('');
    setNotice('');
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setBusy(false);
    }
  }, []);

  const signInOrUp = (mode: AuthMode, email: string, password: string, form: HTMLFormElement) =>
    void runAction(async () => {
      if (!client) return; // the form is shown only once the client exists
      if (mode === 'signin') {
        const { error: failure } = await client.auth.signInWithPassword({ email, password });
        if (failure) throw failure;
      } else {
        const { data, error: failure } = await client.auth.signUp({ email, password });
        if (failure) throw failure;
        if (!data.session) setNotice(TEXT_ACCOUNT_PENDING);
      }
      form.reset();
    });

  const signOut = () =>
    void runAction(async () => {
      if (store.getState().editorDirty && !window.confirm(TEXT_DISCARD_AND_SIGN_OUT)) return;
      if (store.getState().audioBusy) throw new Error(TEXT_AUDIO_BUSY);
      if (client) {
        const { error: failure } = await client.auth.signOut();
        if (failure) throw failure;
      }
      resetForSignOut(store);
      connection.clearSession();
    });

  const enterPrivateService = (address: string, key: string) =>
    void runAction(async () => {
      await connection.enterPrivateService(address, key);
      setNotice(TEXT_SERVER_CONNECTED);
    });

  // Focus goes back to the help button once the dialog has really closed (a modal dialog
  // keeps the rest of the page inert until then).
  const helpWasOpen = useRef(false);
  useEffect(() => {
    if (helpOpen) helpWasOpen.current = true;
    else if (helpWasOpen.current) helpButton.current?.focus();
  }, [helpOpen]);
  const closeHelp = () => setHelpOpen(false);

  const user: SignedInUser | null = session ? { id: session.user.id, email: session.user.email ?? '' } : null;
  const signedIn = user !== null;
  const [title, subtitle] = heading(page, signedIn);

  let content: ReactNode;
  if (page === 'setup') {
    content = (
      <SetupPage
        config={config}
        connecting={connection.connecting}
        connectionError={connection.connectionError}
        busy={busy}
        audioBusy={audioBusy}
        onReconnect={() => void connection.reconnect()}
        onSubmit={enterPrivateService}
      />
    );
  } else if (user && client && config) {
    content = <PageContent page={page} songId={songId} client={client} config={config} user={user} store={store} />;
  } else {
    content = (
      <div className="welcome-row">
        <WelcomeStage />
        <SignInPanel
          // The client follows its configuration one render later.
          connecting={connection.connecting || (config !== null && client === null)}
          connected={config !== null}
          connectionError={connection.connectionError}
          mode={authMode}
          busy={busy}
          onModeChange={(mode) => {
            setAuthMode(mode);
            setError('');
            setNotice('');
          }}
          onSubmit={signInOrUp}
          onReconnect={() => void connection.reconnect()}
          onOpenSetup={() => setPage('setup')}
        />
      </div>
    );
  }

  return (
    <div className="shell">
      {desktop && <CloseGuard store={store} />}
      <header className="top">
        <span className="brand">
          <AudioWaveform aria-hidden="true" />
          <span>
            <b>lyra</b>fold
          </span>
        </span>
        <div className="top-actions">
          <button
            ref={helpButton}
            type="button"
            className="icon-button"
            aria-label="So funktioniert Lyrafold"
            title="So funktioniert Lyrafold"
            onClick={() => setHelpOpen(true)}
          >
            <CircleHelp aria-hidden="true" />
          </button>
          <span className="native-state">{nativeReady ? 'Desktop-App' : 'Browser-Vorschau'}</span>
          {signedIn && (
            <button type="button" className="icon-button" aria-label="Abmelden" title="Abmelden" disabled={busy} onClick={signOut}>
              <LogOut aria-hidden="true" />
            </button>
          )}
          <button
            type="button"
            className="icon-button"
            aria-label="Einrichtung öffnen"
            title="Einrichtung öffnen"
            onClick={() => setPage('setup')}
          >
            <Settings aria-hidden="true" />
          </button>
        </div>
      </header>
      {!online && (
        <p className="offline-line" role="status">
          Du bist offline. Bereits gespeicherte Takes bleiben auf diesem Rechner. Uploads und gemeinsame Änderungen
          brauchen eine Verbindung.
        </p>
      )}
      <div className={page === 'editor' && signedIn ? 'columns wide' : 'columns'}>
        <aside className="sidebar">
          <div className="band">
            <Users aria-hidden="true" />
            <div>
              <p className="band-title">Deine Band. Euer Sound.</p>
              <p className="band-user">{user ? user.email : 'Dein Platz ist noch frei.'}</p>
            </div>
          </div>
          <nav aria-label="Hauptnavigation">
            {NAVIGATION.map(({ page: target, label, icon: Icon }) => (
              <button
                key={target}
                type="button"
                className={target === page ? 'nav active' : 'nav'}
                aria-current={target === page ? 'page' : undefined}
                onClick={() => setPage(target)}
              >
                <Icon aria-hidden="true" /> {label}
              </button>
            ))}
          </nav>
          <div className="side-note">
            <Headphones aria-hidden="true" />
            <h3>Jeder auf seine Weise.</h3>
            <p>Ihr verteilt die Zeilen. Jeder singt seine Parts in Ruhe. Gemeinsam hört ihr euren fertigen Song.</p>
          </div>
          <p className="platforms">Für macOS &amp; Windows</p>
        </aside>
        <main className="main">
          {audioBusy && (
            <p className="busy-line" role="status">
              Audio oder Upload läuft. Zum Wechseln bitte zuerst beenden.
            </p>
          )}
          <h1>{title}</h1>
          <p className="subtitle">{subtitle}</p>
          {error && (
            <p className="error-line" role="alert">
              {error}
            </p>
          )}
          {notice && (
            <p className="notice-line" role="status">
              {notice}
            </p>
          )}
          {content}
        </main>
      </div>
      <footer className="foot">
        <span>Made for the memories.</span>
        <span>Lyrafold {APP_VERSION}</span>
      </footer>
      {helpOpen && <HelpDialog onClose={closeHelp} />}
    </div>
  );
}
