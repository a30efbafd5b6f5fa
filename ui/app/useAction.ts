// The one way a button or form action runs, in the shell and in every page: clear the error
// and the notice, set busy, run, show a failure through `errorMessage`, clear busy.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorMessage } from './errors';

export interface ActionView {
  setBusy(busy: boolean): void;
  setError(text: string): void;
  setNotice(text: string): void;
}

/**
 * Runs `actions` one at a time or overlapping; busy stays set until the last running one
 * has ended. Each run resolves to true when it finished without a failure.
 */
export function createActionRunner(view: ActionView) {
  let running = 0;
  return async (action: () => Promise<void>): Promise<boolean> => {
    view.setError('');
    view.setNotice('');
    running += 1;
    view.setBusy(true);
    try {
      await action();
      return true;
    } catch (failure) {
      view.setError(errorMessage(failure));
      return false;
    } finally {
      running -= 1;
      if (running === 0) view.setBusy(false);
    }
  };
}

export interface Action {
  busy: boolean;
  error: string;
  notice: string;
  /** Runs one action; see `createActionRunner`. */
  run(action: () => Promise<void>): Promise<boolean>;
  setError(text: string): void;
  setNotice(text: string): void;
  /** Clears error and notice, e.g. when the user turns to something else. */
  clear(): void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const runner = useRef<ReturnType<typeof createActionRunner> | null>(null);
  runner.current ??= createActionRunner({ setBusy, setError, setNotice });
  const run = useCallback((action: () => Promise<void>) => runner.current!(action), []);
  const clear = useCallback(() => {
    setError('');
    setNotice('');
  }, []);
  return useMemo(() => ({ busy, error, notice, run, setError, setNotice, clear }), [busy, error, notice, run, clear]);
}

/** Shows every new failure of a view's load in the action's error line. */
export function useLoadError(failure: Error | null, setError: (text: string) => void): void {
  useEffect(() => {
    if (failure) setError(errorMessage(failure));
  }, [failure, setError]);
}
