// Whether a sign-in session still exists: an access token names its session, and a token of an
// ended session (signed out, or its refresh token was copied) is refused everywhere at once.
// The database's session table decides, so an ending holds across restarts; answers are kept
// for a moment so a burst of requests costs one lookup. Sessions this service ends are known
// at once, and whoever listens (the change feed) is told to close what they hold.
import type { Database } from '../db/database.js';

/** How long an answer "still alive" is believed without asking the database again. */
const ALIVE_MS = 1000;
/** Ended sessions remembered without a lookup (their ids are random and never come back). */
const MAX_ENDED = 10_000;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export type EndedListener = (sessionIds: readonly string[]) => void;

export class SessionRegistry {
  private readonly alive = new Map<string, number>();
  private readonly ended = new Set<string>();
  private readonly listeners = new Set<EndedListener>();

  constructor(private readonly db: Database) {}

  /** Whether the session `id` of user `sub` still exists. */
  async isAlive(id: string, sub: string): Promise<boolean> {
    if (this.ended.has(id) || !UUID.test(id) || !UUID.test(sub)) return false;
    const checked = this.alive.get(id);
    if (checked !== undefined && Date.now() - checked < ALIVE_MS) return true;
    const found = await this.db.statement(null, 'select 1 from local_auth.sessions where id = $1::uuid and user_id = $2::uuid', [id, sub]);
    if (found.rows.length === 0) {
      this.remember(id);
      return false;
    }
    // An ending while the lookup ran wins.
    if (this.ended.has(id)) return false;
    if (this.alive.size > MAX_ENDED) this.alive.clear();
    this.alive.set(id, Date.now());
    return true;
  }

  /** Records sessions just deleted from the table and tells the listeners. */
  end(sessionIds: readonly string[]): void {
    if (sessionIds.length === 0) return;
    for (const id of sessionIds) this.remember(id);
    for (const listener of this.listeners) listener(sessionIds);
  }

  /** Calls `listener` with the ids of sessions as they end; answers the unsubscribe. */
  onEnded(listener: EndedListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private remember(id: string): void {
    this.alive.delete(id);
    if (this.ended.size >= MAX_ENDED) this.ended.delete(this.ended.values().next().value!);
    this.ended.add(id);
  }
}
