// The page's one way to the native side. The desktop program injects a frozen global before
// the page's scripts; in a plain browser it is absent and nothing here sends a command.

interface DesktopShell {
  readonly desktop: true;
  /** Calls a native command; settles once with its value, or rejects with its failure text. */
  readonly invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  /** The service origin the program was started with (--service), absent without one. */
  readonly defaultService?: string;
  onCloseRequested(cb: () => void): () => void;
  destroyWindow(): void;
}

declare global {
  interface Window {
    readonly __LYRAFOLD__?: DesktopShell;
  }
}

const NOT_DESKTOP = 'Nur in der Desktop-App verfügbar.';
const BRIDGE_LOST = 'Die Verbindung zur Desktop-App ist unterbrochen.';

function shell(): DesktopShell | undefined {
  const candidate = typeof window === 'undefined' ? undefined : window.__LYRAFOLD__;
  return candidate?.desktop === true ? candidate : undefined;
}

export function isDesktop(): boolean {
  return shell() !== undefined;
}

/**
 * Calls a native command. Settles once: with the command's JSON result (an ArrayBuffer for
 * byte replies), or rejects with a plain string, the native side's text unchanged.
 */
export async function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const native = shell();
  if (!native) throw NOT_DESKTOP;
  try {
    return (await native.invoke(name, args ?? {})) as T;
  } catch (failure) {
    throw typeof failure === 'string' && failure !== '' ? failure : BRIDGE_LOST;
  }
}

/** The service origin the desktop program was started with, or null (none given, or a plain browser). */
export function startService(): string | null {
  const service = shell()?.defaultService;
  return typeof service === 'string' && service !== '' ? service : null;
}

/** Registers for the window's close request; returns the unsubscribe. Throws outside the desktop program. */
export function onCloseRequested(handler: () => void): () => void {
  const native = shell();
  if (!native) throw new Error(NOT_DESKTOP);
  return native.onCloseRequested(handler);
}

/** Destroys the main window, which ends the program. Throws when that is impossible. */
export function destroyWindow(): void {
  const native = shell();
  if (!native) throw new Error(NOT_DESKTOP);
  native.destroyWindow();
}
