// The connection to the service: configuration, client and sign-in session.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Session } from '@supabase/supabase-js';
import {
  checkServiceHealth,
  fetchAppConfig,
  loadServerConfig,
  storeServerConfig,
  validateServer,
} from './connection';
import { createServiceClient, type ServerConfig, type ServiceClient } from '../service/client';
import { REQUEST_TIMEOUT_MS } from './config';
import { errorMessage } from './errors';
import { applySignedInUser, type AppStore } from './store';
import { CONNECTION } from './texts';

export interface Connection {
  config: ServerConfig | null;
  connecting: boolean;
  connectionError: string;
  client: ServiceClient | null;
  session: Session | null;
  /** Fetches the default configuration again and goes to the library. */
  reconnect: () => Promise<void>;
  /** Checks and switches to a private service; throws the German text on failure. */
  enterPrivateService: (address: string, key: string) => Promise<void>;
  /**
   * Switches to a checked configuration as a private service: signs the old client out,
   * stores the configuration and goes to the library.
   */
  switchService: (config: ServerConfig) => Promise<void>;
  /** Marks the page signed out after a successful sign-out. */
  clearSession: () => void;
}

export function useConnection(store: AppStore): Connection {
  const [config, setConfig] = useState<ServerConfig | null>(() => loadServerConfig());
  const [connecting, setConnecting] = useState(() => config === null);
  const [connectionError, setConnectionError] = useState('');
  const [client, setClient] = useState<ServiceClient | null>(null);
  const [session, setSession] = useState<Session | null>(null);
  const lastUserId = useRef<string | null>(null);
  const mounted = useRef(true);
  // Set once the user has chosen a configuration; a slower start-up fetch then loses.
  const chosen = useRef(false);

  // Connecting at start: a configuration the user entered is used as it is; otherwise the
  // default service's configuration is fetched, at every start.
  useEffect(() => {
    mounted.current = true;
    if (loadServerConfig()) return () => void (mounted.current = false);
    let live = true;
    setConnecting(true);
    fetchAppConfig().then(
      (fetched) => {
        if (!live || chosen.current) return;
        try {
          storeServerConfig(fetched, true);
        } catch {
          // A full or blocked storage loses nothing here: an automatic entry is never read
          // at start, so the fetched configuration is used all the same.
        }
        setConnectionError('');
        setConnecting(false);
        setConfig(fetched);
      },
      () => {
        if (!live || chosen.current) return;
        setConnectionError(CONNECTION.startUnreachable);
        setConnecting(false);
      },
    );
    return () => {
      live = false;
      mounted.current = false;
    };
  }, []);

  // One client per configuration; the previous one is unsubscribed and stopped.
  useEffect(() => {
    if (!config) return undefined;
    const current = createServiceClient(config);
    setClient(current);
    setSession(null);
    void current.auth.startAutoRefresh();
    const { data } = current.auth.onAuthStateChange((_event, next) => {
      if (next) lastUserId.current = applySignedInUser(store, lastUserId.current, next.user.id);
      setSession(next);
    });
    return () => {
      data.subscription.unsubscribe();
      void current.auth.stopAutoRefresh();
      void current.removeAllChannels();
    };
  }, [config, store]);

  // A new configuration ends the session in the same render: no page may see the old
  // client's session beside the new configuration until the new client exists.
  const switchTo = useCallback((next: ServerConfig) => {
    setSession(null);
    setConfig(next);
  }, []);

  const reconnect = useCallback(async () => {
    chosen.current = true;
    setConnecting(true);
    setConnectionError('');
    try {
      const fetched = await fetchAppConfig();
      if (!mounted.current) return;
      storeServerConfig(fetched, true);
      switchTo(fetched);
      store.getState().setPage('library');
    } catch (error) {
      if (mounted.current) setConnectionError(errorMessage(error));
    } finally {
      if (mounted.current) setConnecting(false);
    }
  }, [store, switchTo]);

  const switchService = useCallback(
    async (checked: ServerConfig) => {
      // Leaving the old service: its sign-out may fail or hang (it may be gone); the switch
      // goes on after the usual request limit at the latest.
      if (client) {
        const limit = new Promise((resolve) => setTimeout(resolve, REQUEST_TIMEOUT_MS));
        await Promise.race([client.auth.signOut().catch(() => undefined), limit]);
      }
      storeServerConfig(checked, false);
      chosen.current = true;
      setConnecting(false);
      setConnectionError('');
      switchTo(checked);
      store.getState().setPage('library');
    },
    [client, store, switchTo],
  );

  const enterPrivateService = useCallback(
    async (address: string, key: string) => {
      const checked = validateServer(address, key);
      if (!checked) throw new Error(CONNECTION.serverMissing);
      await checkServiceHealth(checked);
      await switchService(checked);
    },
    [switchService],
  );

  const clearSession = useCallback(() => setSession(null), []);

  return { config, connecting, connectionError, client, session, reconnect, enterPrivateService, switchService, clearSession };
}
