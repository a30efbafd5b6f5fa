import type { ServerConfig, ServiceClient, SignedInUser } from '../app/connection';

export interface LibraryPageProps {
  client: ServiceClient;
  config: ServerConfig;
  user: SignedInUser;
}

/** The song library. Its content (groups, invites, uploads) arrives with its own change. */
export function LibraryPage(_props: LibraryPageProps) {
  return <section className="page-frame" aria-label="Songbibliothek" />;
}
