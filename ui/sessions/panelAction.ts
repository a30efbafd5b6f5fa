// One action at a time for a session panel: clear error and notice, busy on, run, show a
// failure as text, busy off. Once the panel has closed, nothing is written back.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ServiceClient } from '../app/connection';
import { errorMessage } from '../app/errors';
import { bucket, SIGNED_URL_SECONDS, type BucketName } from '../service/contract';

export interface PanelAction {
  busy: boolean;
  error: string;
  notice: string;
  setError(text: string): void;
  setNotice(text: string): void;
  run(action: () => Promise<void>): Promise<void>;
  /** True once the panel has closed; results arriving later are dropped. */
  closed(): boolean;
}

export function usePanelAction(): PanelAction {
  const [busy, setBusy] = useState(false);
  const [error, setErrorState] = useState('');
  const [notice, setNoticeState] = useState('');
  const closedRef = useRef(false);
  useEffect(() => {
    closedRef.current = false;
    return () => {
      closedRef.current = true;
    };
  }, []);
  const setError = useCallback((text: string) => {
    if (!closedRef.current) setErrorState(text);
  }, []);
  const setNotice = useCallback((text: string) => {
    if (!closedRef.current) setNoticeState(text);
  }, []);
  const run = useCallback(async (action: () => Promise<void>) => {
    setErrorState('');
    setNoticeState('');
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      if (!closedRef.current) setErrorState(errorMessage(failure));
    } finally {
      if (!closedRef.current) setBusy(false);
    }
  }, []);
  const closed = useCallback(() => closedRef.current, []);
  return { busy, error, notice, setError, setNotice, run, closed };
}

/** Throws the service's error of a `{ data, error }` answer, else returns the data. */
export function checked<T>(answer: { data: T; error: unknown }): T {
  if (answer.error) throw answer.error;
  return answer.data;
}

export const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** A download address for an object, valid for the usual 300 seconds. */
export async function signedUrl(client: ServiceClient, name: BucketName, path: string): Promise<string> {
  const signed = checked(await bucket(client, name).createSignedUrl(path, SIGNED_URL_SECONDS));
  if (!signed?.signedUrl) throw new Error('Download-Adresse fehlt.');
  return signed.signedUrl;
}
