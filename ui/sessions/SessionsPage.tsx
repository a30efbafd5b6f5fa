import { Music } from 'lucide-react';
import type { ServerConfig, ServiceClient, SignedInUser } from '../service/client';

export interface SessionsPageProps {
  client: ServiceClient;
  user: SignedInUser;
  config: ServerConfig;
}

/** The sessions page, loaded on demand. Its content arrives with its own change. */
export default function SessionsPage(_props: SessionsPageProps) {
  return (
    <section className="page-frame" aria-label="Sessions">
      <Music className="frame-mark" aria-hidden="true" />
    </section>
  );
}

// The session's chart passes the shared chart check before the studio uses its lines.
export { validateChart } from '../shared/chart/chart';
