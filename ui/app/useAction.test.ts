import { describe, expect, it } from 'vitest';
import { createActionRunner } from './useAction';
import { ERRORS } from './texts';

function view() {
  const log: string[] = [];
  const state = { busy: false, error: 'alter Fehler', notice: 'alter Hinweis' };
  const runner = createActionRunner({
    setBusy: (busy) => {
      state.busy = busy;
      log.push(`busy ${busy}`);
    },
    setError: (text) => void (state.error = text),
    setNotice: (text) => void (state.notice = text),
  });
  return { state, log, runner };
}

describe('createActionRunner', () => {
  it('clears both texts and is busy exactly while the action runs', async () => {
    const { state, runner } = view();
    let seen: unknown;
    const ok = await runner(async () => {
      seen = { ...state };
      state.notice = 'Gespeichert.';
    });
    expect(seen).toEqual({ busy: true, error: '', notice: '' });
    expect(ok).toBe(true);
    expect(state).toEqual({ busy: false, error: '', notice: 'Gespeichert.' });
  });

  it('shows a failure through errorMessage and still clears busy', async () => {
    const { state, runner } = view();
    expect(await runner(() => Promise.reject(new Error('Band nicht gefunden.')))).toBe(false);
    expect(state).toMatchObject({ busy: false, error: 'Band nicht gefunden.' });
    await runner(() => Promise.reject({}));
    expect(state.error).toBe(ERRORS.general);
  });

  it('stays busy until the last of overlapping actions has ended', async () => {
    const { state, log, runner } = view();
    let finishFirst!: () => void;
    const first = runner(() => new Promise<void>((resolve) => (finishFirst = resolve)));
    const second = runner(() => Promise.reject(new Error('kaputt')));
    await second;
    expect(state.busy).toBe(true);
    finishFirst();
    await first;
    expect(state.busy).toBe(false);
    expect(log.at(-1)).toBe('busy false');
    expect(log.filter((entry) => entry === 'busy false')).toHaveLength(1);
  });
});
