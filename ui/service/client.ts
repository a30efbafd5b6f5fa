// The service client as every part of the page sees it: the configuration it is made from,
// the client itself and the signed-in user.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import type { PageDatabase } from './contract';

export interface ServerConfig {
  /** Origin of the service: scheme, host and port only. */
  url: string;
  /** The service's public client key. */
  key: string;
}

export type ServiceClient = SupabaseClient<PageDatabase>;

/** The signed-in user as the pages see it. */
export interface SignedInUser {
  id: string;
  email: string;
}

export function createServiceClient(config: ServerConfig): ServiceClient {
  return createClient<PageDatabase>(config.url, config.key, {
    auth: { persistSession: false, autoRefreshToken: true, detectSessionInUrl: false },
  });
}
