// Invite and session links of any service: what a pasted link names, and the configuration of
// a band's service that the link leads to.
import { ConfigDocumentError, fetchConfigDocument, isServiceAddress } from './connection';
import type { ServerConfig } from '../service/client';
import { BAND_LINK } from './texts';

/** A link handed between users: `<base>/#invite=<token>` or `<base>/#session=<id>`. */
export interface ServiceLink {
  /** Origin of the service the link belongs to. */
  base: string;
  kind: 'invite' | 'session';
  /** The invite token or the session id. */
  id: string;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * The link in a pasted text, or null when the text is no invite or session link (a bare code,
 * another fragment, no web address). Throws the German text for a link whose address breaks
 * the address rule (plain HTTP away from this machine, a user name, a query).
 */
export function parseServiceLink(text: string): ServiceLink | null {
  const trimmed = text.trim();
  if (!/^https?:\/\//i.test(trimmed)) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  const match = /^#(invite|session)=([^&]*)$/.exec(url.hash);
  if (!match || !UUID.test(match[2]!)) return null;
  const address = trimmed.slice(0, trimmed.indexOf('#'));
  if (!isServiceAddress(address)) throw new Error(BAND_LINK.insecure);
  return { base: url.origin, kind: match[1] as ServiceLink['kind'], id: match[2]!.toLowerCase() };
}

function isTimeout(failure: unknown): boolean {
  return failure instanceof DOMException && (failure.name === 'TimeoutError' || failure.name === 'AbortError');
}

/**
 * The configuration of the service a link leads to, from its `/app-config.json`. Fails with
 * the German text for an address that does not answer and for an answer that is not a
 * Lyrafold service's configuration for exactly that address.
 */
export async function fetchBandConfig(base: string, fetchFn: typeof fetch = fetch): Promise<ServerConfig> {
  try {
    return await fetchConfigDocument(base, fetchFn);
  } catch (failure) {
    // No answer at all, or a gateway whose service is down.
    if (failure instanceof TypeError || isTimeout(failure)) throw new Error(BAND_LINK.unreachable(base), { cause: failure });
    if (failure instanceof ConfigDocumentError && failure.reason === 'status' && failure.status >= 500) {
      throw new Error(BAND_LINK.unreachable(base), { cause: failure });
    }
    throw new Error(BAND_LINK.notService(base), { cause: failure });
  }
}
