// Helpers of the session panels: their closed state and signed addresses.
import { useCallback, useEffect, useRef } from 'react';
import type { ServiceClient } from '../service/client';
import { bucket, SIGNED_URL_SECONDS, unwrap, type BucketName } from '../service/contract';
import { REVEAL } from './texts';

/**
 * Whether the panel has closed: results that arrive afterwards are dropped and prepared
 * audio is released at once.
 */
export function useClosed(): () => boolean {
  const closedRef = useRef(false);
  useEffect(() => {
    closedRef.current = false;
    return () => {
      closedRef.current = true;
    };
  }, []);
  return useCallback(() => closedRef.current, []);
}

export const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** A download address for an object, valid for the usual 300 seconds. */
export async function signedUrl(client: ServiceClient, name: BucketName, path: string): Promise<string> {
  const signed = unwrap(await bucket(client, name).createSignedUrl(path, SIGNED_URL_SECONDS));
  if (!signed?.signedUrl) throw new Error(REVEAL.noAddress);
  return signed.signedUrl;
}
