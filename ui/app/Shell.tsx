import { lazy, Suspense, useEffect, useRef, useState, type ReactNode } from 'react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { createQueryClient } from '../service/queries';
import { AudioWaveform, CircleHelp, Disc3, Headphones, LogOut, Settings, Users } from 'lucide-react';
import { APP_VERSION } from './config';
import { CloseGuard } from './CloseGuard';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';
import { HelpDialog } from './HelpDialog';
import { invoke, isDesktop } from './native';
import { SetupPage } from './SetupPage';
import { SignInPanel, type AuthMode } from './SignInPanel';
import { AppStoreContext, resetForSignOut, type AppStore, type Page } from './store';
import { BAND_LINK, HEADINGS, SHELL } from './texts';
import { useAction } from './useAction';
import { useConnection } from './useConnection';
import { WelcomeStage } from './Welcome';
import { ActionMessages } from './ActionMessages';
import { fetchBandConfig, parseServiceLink, type ServiceLink } from './bandLink';
import { ServiceSwitchDialog } from './ServiceSwitchDialog';
import { callProcedure } from '../service/contract';

// Page modules fetched the first time their page is shown; a failed load is a rendering
// failure and reaches the recovery boundary. The library is one of them too, so that its
// upload and hashing code stays out of the first load.
const LibraryPage = lazy(() => import('../library/LibraryPage'));
const SessionsPage = lazy(() => import('../sessions/SessionsPage'));
const MixLibrary = lazy(() => import('../sessions/MixLibrary'));
const ChartEditor = lazy(() => import('../charts/ChartEditor'));

const NAVIGATION: readonly { page: Page; label: string; icon: typeof Disc3 }[] = [
  { page: 'library', label: SHELL.library, icon: Disc3 },
  { page: 'sessions', label: SHELL.sessions, icon: Users },
  { page: 'mixes', label: SHELL.mixes, icon: Disc3 },
  { page: 'setup', label: SHELL.setup, icon: Settings },
];

export function heading(page: Page, signedIn: boolean): readonly [string, string] {
  if (page === 'setup') return HEADINGS.setup;
  if (!signedIn) return HEADINGS.signedOut;
  if (page === 'mixes') return HEADINGS.mixes;
  if (page === 'sessions') return HEADINGS.sessions;
  if (page === 'editor') return HEADINGS.editor;
  return HEADINGS.library;
}

const caches = new WeakMap<ServiceClient, { userId: string; queries: QueryClient }>();

/** One cache of server state per client and user: another service or account starts empty. */
function queriesOf(client: ServiceClient, userId: string): QueryClient {
  let cache = caches.get(client);
  if (cache?.userId !== userId) {
    cache = { userId, queries: createQueryClient() };
    caches.set(client, cache);
  }
  return cache.queries;
}

function PageContent(props: {
  page: Page;
  songId: string;
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
  store: AppStore;
  onServiceLink: (link: string) => void;
}) {
  const { client, user } = props;
  const queries = queriesOf(client, user.id);
  return (
    <QueryClientProvider client={queries}>
      <Page {...props} />
    </QueryClientProvider>
  );
}

function Page(props: Parameters<typeof PageContent>[0]) {
  const { page, client, config, user } = props;
  switch (page) {
    case 'mixes':
      return (
        <Suspense fallback={<p className="loading">{SHELL.loadingMixes}</p>}>
          <MixLibrary client={client} />
        </Suspense>
      );
    case 'sessions':
      return (
        <Suspense fallback={<p className="loading">{SHELL.loadingSessions}</p>}>
          <SessionsPage client={client} user={user} config={config} onServiceLink={props.onServiceLink} />
        </Suspense>
      );
    case 'editor':
      return (
        <Suspense fallback={<p className="loading">{SHELL.loadingEditor}</p>}>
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
      return (
        <Suspense fallback={<p className="loading">{SHELL.loadingLibrary}</p>}>
          <LibraryPage client={client} config={config} user={user} onServiceLink={props.onServiceLink} />
        </Suspense>
      );
  }
}

/** The sign-in panel's line about a link waiting for the sign-in at the current service. */
function invitationLine(link: ServiceLink | null, config: ServerConfig | null): string {
  if (!link || !config || link.base !== config.url) return '';
  const host = new URL(link.base).host;
  return link.kind === 'invite' ? BAND_LINK.invitation(host) : BAND_LINK.sessionWaiting(host);
}

export function Shell({ store }: { store: AppStore }) {
  const page = store((s) => s.page);
  const songId = store((s) => s.songId);
  const audioBusy = store((s) => s.audioBusy);
  const setPage = store((s) => s.setPage);
  const connection = useConnection(store);
  const { config, client, session } = connection;

  const { busy, error, notice, run: runAction, setError, setNotice, clear } = useAction();
  const [online, setOnline] = useState(() => navigator.onLine);
  const [nativeReady, setNativeReady] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [authMode, setAuthMode] = useState<AuthMode>('signin');
  // A link of another service awaiting the user's answer, with that service's configuration.
  const [offer, setOffer] = useState<{ link: ServiceLink; config: ServerConfig } | null>(null);
  // The invitation or session to take up once signed in at the link's service.
  const [pendingLink, setPendingLink] = useState<ServiceLink | null>(null);
  const pendingStarted = useRef<ServiceLink | null>(null);
  const helpButton = useRef<HTMLButtonElement>(null);
  const desktop = isDesktop();

  // The bridge probe, once, in the desktop program only.
  useEffect(() => {
    if (!desktop) return undefined;
    let live = true;
    invoke('runtime_info').then(
      () => live && setNativeReady(true),
      () => live && setError(SHELL.bridgeFailed),
    );
    return () => void (live = false);
  }, [desktop, setError]);

  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    window.addEventListener('online', update);
    window.addEventListener('offline', update);
    return () => {
      window.removeEventListener('online', update);
      window.removeEventListener('offline', update);
    };
  }, []);

  const signInOrUp = (mode: AuthMode, email: string, password: string, form: HTMLFormElement) =>
    void runAction(async () => {
      if (!client) return; // the form is shown only once the client exists
      if (mode === 'signin') {
        const { error: failure } = await client.auth.signInWithPassword({ email, password });
        if (failure) throw failure;
      } else {
        // The band's service may let only invited people make an account.
        const invite = pendingLink?.kind === 'invite' && pendingLink.base === config?.url ? pendingLink.id : undefined;
        const { data, error: failure } = await client.auth.signUp(
          invite ? { email, password, options: { data: { invite } } } : { email, password },
        );
        if (failure) throw failure;
        if (!data.session) setNotice(SHELL.accountPending);
      }
      form.reset();
    });

  const signOut = () =>
    void runAction(async () => {
      if (store.getState().editorDirty && !window.confirm(SHELL.discardAndSignOut)) return;
      if (store.getState().audioBusy) throw new Error(SHELL.audioBusy);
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
      setNotice(SHELL.serverConnected);
    });

  // A pasted invite or session link. One of the current service waits for the sign-in (or is
  // taken up at once); one of another service is offered, nothing switched before the answer.
  const openLink = (text: string) =>
    void runAction(async () => {
      const link = parseServiceLink(text);
      if (!link) throw new Error(BAND_LINK.badLink);
      if (config && link.base === config.url) {
        setPendingLink(link);
        if (!session) setAuthMode(link.kind === 'invite' ? 'signup' : 'signin');
        return;
      }
      // Switching signs out, which a running recording or upload forbids.
      if (store.getState().audioBusy) throw new Error(SHELL.audioBusy);
      setOffer({ link, config: await fetchBandConfig(link.base) });
    });

  const confirmOffer = () => {
    const current = offer;
    if (!current) return;
    void runAction(async () => {
      try {
        if (store.getState().audioBusy) throw new Error(SHELL.audioBusy);
        await connection.switchService(current.config);
        setPendingLink(current.link);
        setAuthMode(current.link.kind === 'invite' ? 'signup' : 'signin');
        setNotice(BAND_LINK.connected);
      } finally {
        setOffer(null);
      }
    });
  };

  // Signed in at the link's service: join the band, or open the session.
  useEffect(() => {
    if (!pendingLink || !session || !client || !config) return;
    if (pendingLink.base !== config.url) {
      setPendingLink(null);
      return;
    }
    if (pendingStarted.current === pendingLink) return;
    pendingStarted.current = pendingLink;
    const link = pendingLink;
    void runAction(async () => {
      try {
        if (link.kind === 'session') {
          store.getState().openSession(link.id);
          return;
        }
        const { data, error: failure } = await callProcedure(client, 'join_group', { p_token: link.id });
        if (failure) throw failure;
        if (data) store.getState().setGroupId(data);
        store.getState().setPage('library');
        setNotice(BAND_LINK.joined);
      } finally {
        setPendingLink(null);
      }
    });
  }, [pendingLink, session, client, config, runAction, store, setNotice]);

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
  } else if (user && client && config && pendingLink?.kind === 'invite' && pendingLink.base === config.url) {
    // The pages wait for the join, so that the library's band list already holds the band.
    content = <p className="loading">{BAND_LINK.joining}</p>;
  } else if (user && client && config) {
    content = (
      <PageContent page={page} songId={songId} client={client} config={config} user={user} store={store} onServiceLink={openLink} />
    );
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
            clear();
          }}
          onSubmit={signInOrUp}
          onReconnect={() => void connection.reconnect()}
          onOpenSetup={() => setPage('setup')}
          invitation={invitationLine(pendingLink, config)}
          onOpenLink={openLink}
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
            aria-label={SHELL.help}
            title={SHELL.help}
            onClick={() => setHelpOpen(true)}
          >
            <CircleHelp aria-hidden="true" />
          </button>
          <span className="native-state">{nativeReady ? SHELL.desktop : SHELL.browserPreview}</span>
          {signedIn && (
            <button type="button" className="icon-button" aria-label={SHELL.signOut} title={SHELL.signOut} disabled={busy} onClick={signOut}>
              <LogOut aria-hidden="true" />
            </button>
          )}
          <button
            type="button"
            className="icon-button"
            aria-label={SHELL.openSetup}
            title={SHELL.openSetup}
            onClick={() => setPage('setup')}
          >
            <Settings aria-hidden="true" />
          </button>
        </div>
      </header>
      {!online && (
        <p className="offline-line" role="status">
          {SHELL.offline}
        </p>
      )}
      <div className={page === 'editor' && signedIn ? 'columns wide' : 'columns'}>
        <aside className="sidebar">
          <div className="band">
            <Users aria-hidden="true" />
            <div>
              <p className="band-title">{SHELL.bandTitle}</p>
              <p className="band-user">{user ? user.email : SHELL.seatFree}</p>
            </div>
          </div>
          <nav aria-label={SHELL.navigation}>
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
            <h3>{SHELL.noteTitle}</h3>
            <p>{SHELL.note}</p>
          </div>
          <p className="platforms">{SHELL.platforms}</p>
        </aside>
        <main className="main">
          {audioBusy && (
            <p className="busy-line" role="status">
              {SHELL.audioBusyLine}
            </p>
          )}
          <h1>{title}</h1>
          <p className="subtitle">{subtitle}</p>
          <ActionMessages error={error} notice={notice} />
          <AppStoreContext.Provider value={store}>{content}</AppStoreContext.Provider>
        </main>
      </div>
      <footer className="foot">
        <span>{SHELL.footer}</span>
        <span>Lyrafold {APP_VERSION}</span>
      </footer>
      {helpOpen && <HelpDialog onClose={closeHelp} />}
      {offer && <ServiceSwitchDialog link={offer.link} busy={busy} onConfirm={confirmOffer} onCancel={() => setOffer(null)} />}
    </div>
  );
}
