// Where the service finds its database scripts, relative to this package.
import { fileURLToPath } from 'node:url';
import path from 'node:path';

/** The `service/` folder (this file runs from `service/server/dist/`). */
export const SERVICE_DIR = fileURLToPath(new URL('../../', import.meta.url));
export const PLATFORM_SCRIPT = path.join(SERVICE_DIR, 'platform', 'supabase_platform.sql');
export const MIGRATIONS_DIR = path.join(SERVICE_DIR, 'supabase', 'migrations');
/** Scripts of the local service alone (its own schemas), applied after the platform script. */
export const LOCAL_SQL_DIR = path.join(SERVICE_DIR, 'server', 'sql');
