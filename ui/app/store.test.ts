import { describe, expect, it, vi } from 'vitest';
import {
  applySignedInUser,
  createAppStore,
  dropForeignDraft,
  resetForNewUser,
  resetForSignOut,
  DRAFT_KEY,
  draftText,
  writeWhenQuiet,
  type EditorDraft,
} from './store';
import { STORE } from './texts';
import type { Chart } from '../shared/chart/chart';

const chart = { schemaVersion: 1 } as unknown as Chart;
const draft = (userId: string): EditorDraft => ({ userId, songId: 's1', version: 3, chart });

function setup(answer = true) {
  const confirm = vi.fn((_question: string) => answer);
  const store = createAppStore(confirm);
  return { store, confirm, state: () => store.getState() };
}

describe('app store', () => {
  it('starts on the library with nothing selected', () => {
    const { state } = setup();
    expect(state()).toMatchObject({
      page: 'library', groupId: '', sessionId: '', songId: '', audioBusy: false, editorDirty: false, editorDraft: null,
    });
  });

  it('setPage shows the page and drops chart edits', () => {
    const { store, state } = setup();
    store.setState({ editorDraft: draft('u1') });
    state().setPage('mixes');
    expect(state()).toMatchObject({ page: 'mixes', editorDirty: false, editorDraft: null });
  });

  it('refuses every change while audio is busy, except opening the chart editor', () => {
    const { store, state } = setup();
    store.setState({ groupId: 'g1', sessionId: 'x1', songId: 's0', audioBusy: true });
    const before = { ...state() };
    state().setPage('sessions');
    state().setGroupId('g2');
    state().openSession('x2');
    state().openSessionSetup('s2');
    expect(state()).toEqual(before);
    state().openChart('s3');
    expect(state()).toMatchObject({ page: 'editor', songId: 's3', editorDirty: false });
  });

  it('choosing the page already shown neither asks nor changes anything', () => {
    const { store, state, confirm } = setup();
    store.setState({ page: 'editor', editorDirty: true, editorDraft: draft('u1') });
    state().setPage('editor');
    expect(confirm).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ page: 'editor', editorDirty: true, editorDraft: draft('u1') });
  });

  it('leaving the editor with unsaved changes asks once; declining keeps everything', () => {
    const { store, state, confirm } = setup(false);
    store.setState({ page: 'editor', editorDirty: true, editorDraft: draft('u1') });
    state().setPage('library');
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm).toHaveBeenCalledWith(STORE.discardChart);
    expect(state()).toMatchObject({ page: 'editor', editorDirty: true, editorDraft: draft('u1') });
  });

  it('leaving the editor with unsaved changes and accepting drops the draft', () => {
    const { store, state, confirm } = setup(true);
    store.setState({ page: 'editor', editorDirty: true, editorDraft: draft('u1') });
    state().setPage('sessions');
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ page: 'sessions', editorDirty: false, editorDraft: null });
  });

  it('leaving a clean editor does not ask', () => {
    const { store, state, confirm } = setup(false);
    store.setState({ page: 'editor' });
    state().setPage('setup');
    expect(confirm).not.toHaveBeenCalled();
    expect(state().page).toBe('setup');
  });

  it('setGroupId selects a new group and clears session and song; the same group changes nothing', () => {
    const { store, state } = setup();
    store.setState({ groupId: 'g1', sessionId: 'x1', songId: 's1' });
    state().setGroupId('g1');
    expect(state()).toMatchObject({ groupId: 'g1', sessionId: 'x1', songId: 's1' });
    state().setGroupId('g2');
    expect(state()).toMatchObject({ groupId: 'g2', sessionId: '', songId: '' });
  });

  it('openSession and openSessionSetup show the sessions page', () => {
    const { state } = setup();
    state().openSessionSetup('s1');
    expect(state()).toMatchObject({ page: 'sessions', sessionId: '', songId: 's1' });
    state().openSession('x1');
    expect(state()).toMatchObject({ page: 'sessions', sessionId: 'x1' });
    state().openSessionSetup('s2');
    expect(state()).toMatchObject({ page: 'sessions', sessionId: '', songId: 's2' });
  });

  it('openChart clears the unsaved flag but keeps the draft for the editor to restore', () => {
    const { store, state } = setup();
    store.setState({ editorDirty: true, editorDraft: draft('u1') });
    state().openChart('s1');
    expect(state()).toMatchObject({ page: 'editor', songId: 's1', editorDirty: false, editorDraft: draft('u1') });
  });

  it('setEditorDraft and setEditorDirty set their fields', () => {
    const { state } = setup();
    state().setEditorDraft(draft('u1'));
    state().setEditorDirty(true);
    expect(state()).toMatchObject({ editorDraft: draft('u1'), editorDirty: true });
  });

  it('resets for a new user and on sign-out', () => {
    const { store, state } = setup();
    const busy = { page: 'editor', groupId: 'g1', sessionId: 'x1', songId: 's1', editorDirty: true, editorDraft: draft('u1') } as const;
    const cleared = { page: 'library', groupId: '', sessionId: '', songId: '', editorDirty: false, editorDraft: null };
    store.setState(busy);
    resetForNewUser(store);
    expect(state()).toMatchObject(cleared);
    store.setState(busy);
    resetForSignOut(store);
    expect(state()).toMatchObject(cleared);
  });

  it('drops a draft of another user only', () => {
    const { store, state } = setup();
    store.setState({ editorDirty: true, editorDraft: draft('u1') });
    dropForeignDraft(store, 'u1');
    expect(state()).toMatchObject({ editorDirty: true, editorDraft: draft('u1') });
    dropForeignDraft(store, 'u2');
    expect(state()).toMatchObject({ editorDirty: false, editorDraft: null });
  });

  it('a different user signing in during the run resets the page; the same user or the first one does not', () => {
    const { store, state } = setup();
    const working = { page: 'sessions', groupId: 'g1', sessionId: 'x1', songId: 's1' } as const;
    store.setState(working);
    let last = applySignedInUser(store, null, 'u1');
    expect(last).toBe('u1');
    expect(state()).toMatchObject(working);
    last = applySignedInUser(store, last, 'u1');
    expect(state()).toMatchObject(working);
    store.setState({ editorDraft: draft('u1'), editorDirty: true });
    last = applySignedInUser(store, last, 'u2');
    expect(last).toBe('u2');
    expect(state()).toMatchObject({ page: 'library', groupId: '', sessionId: '', songId: '', editorDirty: false, editorDraft: null });
  });

  it('the first user of the run keeps the page but loses another user’s draft', () => {
    const { store, state } = setup();
    store.setState({ page: 'editor', songId: 's1', editorDraft: draft('u1'), editorDirty: true });
    applySignedInUser(store, null, 'u2');
    expect(state()).toMatchObject({ page: 'editor', songId: 's1', editorDraft: null, editorDirty: false });
  });

  describe('draft kept in page storage', () => {
    const memory = (initial: Record<string, string> = {}) => {
      const items = new Map(Object.entries(initial));
      return {
        items,
        getItem: (key: string) => items.get(key) ?? null,
        setItem: (key: string, value: string) => void items.set(key, value),
        removeItem: (key: string) => void items.delete(key),
      };
    };

    it('writes every draft through, restores it in a new store and clears it on sign-out', () => {
      const storage = memory();
      const first = createAppStore(() => true, storage);
      first.getState().setEditorDraft(draft('u1'));
      expect(JSON.parse(storage.items.get(DRAFT_KEY)!)).toEqual(draft('u1'));
      const second = createAppStore(() => true, storage);
      expect(second.getState()).toMatchObject({ editorDraft: draft('u1'), editorDirty: false });
      resetForSignOut(second);
      expect(storage.items.has(DRAFT_KEY)).toBe(false);
    });

    it('stores a draft as its JSON, the pitch text made once per pitch and reused for later drafts', () => {
      const pitch = { hopMs: 10, f0Hz: [0, 220.25, 1e-7] };
      const first: EditorDraft = { version: 2, chart: { ...chart, referencePitch: pitch }, songId: 's"1', userId: 'u1' };
      const later: EditorDraft = { ...first, chart: { ...first.chart, lines: [], song: { ...chart.song, title: 'Neu "x"' } } };
      for (const d of [first, later]) expect(JSON.parse(draftText(d))).toEqual(d);
    });

    it.each([
      ['no JSON', '{'],
      ['no chart', JSON.stringify({ userId: 'u1', songId: 's1', version: 1 })],
      ['a version that is text', JSON.stringify({ ...draft('u1'), version: '1' })],
    ])('ignores a stored entry with %s', (_, value) => {
      expect(createAppStore(() => true, memory({ [DRAFT_KEY]: value })).getState().editorDraft).toBeNull();
    });

    it('writes the latest draft whenever the scheduler runs a write', () => {
      const storage = memory();
      const queued: (() => void)[] = [];
      const store = createAppStore(() => true, storage, (write) => queued.push(write));
      store.getState().setEditorDraft(draft('u1'));
      store.getState().setEditorDraft({ ...draft('u1'), version: 4 });
      expect(storage.items.has(DRAFT_KEY)).toBe(false);
      queued[0]!();
      expect(JSON.parse(storage.items.get(DRAFT_KEY)!)).toMatchObject({ version: 4 });
      store.getState().setEditorDraft(null);
      queued.at(-1)!();
      expect(storage.items.has(DRAFT_KEY)).toBe(false);
    });

    it('keeps the draft in memory when the storage is full', () => {
      const full = { ...memory(), setItem: () => { throw new DOMException('full', 'QuotaExceededError'); } };
      const store = createAppStore(() => true, full);
      store.getState().setEditorDraft(draft('u1'));
      expect(store.getState().editorDraft).toEqual(draft('u1'));
    });
  });
});

describe('writeWhenQuiet', () => {
  it('runs the last write after a quiet spell, at the latest after the longest wait, and at once when the page goes away', () => {
    vi.useFakeTimers();
    const events = new EventTarget();
    vi.stubGlobal('window', {
      setTimeout,
      clearTimeout,
      addEventListener: events.addEventListener.bind(events),
      removeEventListener: events.removeEventListener.bind(events),
    });
    try {
      const runs: string[] = [];
      const later = writeWhenQuiet(250, 1000);
      later(() => runs.push('a'));
      vi.advanceTimersByTime(200);
      later(() => runs.push('b'));
      vi.advanceTimersByTime(200);
      expect(runs).toEqual([]);
      vi.advanceTimersByTime(50);
      expect(runs).toEqual(['b']);
      // Changes every 200 ms never leave a quiet spell: written after 1000 ms all the same.
      for (let t = 0; t < 1000; t += 200) {
        later(() => runs.push(`c${t}`));
        vi.advanceTimersByTime(200);
      }
      expect(runs).toEqual(['b', 'c800']);
      later(() => runs.push('d'));
      events.dispatchEvent(new Event('pagehide'));
      expect(runs).toEqual(['b', 'c800', 'd']);
      vi.advanceTimersByTime(1000);
      expect(runs).toEqual(['b', 'c800', 'd']);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
