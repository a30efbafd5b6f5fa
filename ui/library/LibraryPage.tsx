import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';

export interface LibraryPageProps {
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
}

/** The song library. Its content (groups, invites, uploads) arrives with its own change. */
export function LibraryPage(_props: LibraryPageProps) {
  return <section className="page-frame" aria-label="Songbibliothek" />;
}
