// Who may reach the service from a browser: pages of the app's own origins only, and on a
// service bound to loopback only requests that name it by a loopback name or its public name
// (a page whose name was pointed at 127.0.0.1 cannot use the service as its own).
import { isLoopbackHost } from './settings.js';

/** The desktop program's page. */
export const APP_ORIGIN = 'lyrafold://app';

/** How long a connection may go without a byte in either direction before it is closed. */
export const DEFAULT_IDLE_TIMEOUT_MS = 30_000;

export interface Callers {
  /** Whether a page of this origin may call (no Origin header: not a cross-origin browser call). */
  originAllowed(origin: string | undefined): boolean;
  /** Whether the Host header names this service (always, on a service not bound to loopback). */
  hostAllowed(host: string | undefined): boolean;
}

const hostnameOf = (host: string): string | null => {
  try {
    return new URL(`http://${host}`).hostname.replace(/^\[(.*)\]$/, '$1').toLowerCase();
  } catch {
    return null;
  }
};

export function callers(bindHost: string, webOrigins: string[], publicUrl: string | undefined): Callers {
  const origins = new Set([APP_ORIGIN, ...webOrigins, ...(publicUrl ? [publicUrl] : [])]);
  const publicName = publicUrl ? new URL(publicUrl).hostname.toLowerCase() : null;
  const loopback = isLoopbackHost(bindHost);
  return {
    originAllowed: (origin) => origin === undefined || origins.has(origin),
    hostAllowed(host) {
      if (!loopback) return true;
      if (host === undefined) return false;
      const name = hostnameOf(host);
      return name !== null && (isLoopbackHost(name) || name === publicName);
    },
  };
}
