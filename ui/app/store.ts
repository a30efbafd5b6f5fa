// The app state shared by every page, changed only through its actions (and, for
// `audioBusy`, directly by the recording and playback pages).
import { createContext, useContext } from 'react';
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import type { Chart } from '../shared/chart/chart';
import { STORE } from './texts';

export type Page = 'library' | 'sessions' | 'mixes' | 'setup' | 'editor';

/** Unsaved work of the chart editor. */
export interface EditorDraft {
  userId: string;
  songId: string;
  version: number;
  chart: Chart;
}

export interface AppState {
  page: Page;
  groupId: string;
  sessionId: string;
  songId: string;
  audioBusy: boolean;
  editorDirty: boolean;
  editorDraft: EditorDraft | null;
  setPage(page: Page): void;
  setGroupId(id: string): void;
  openSession(id: string): void;
  openSessionSetup(songId: string): void;
  openChart(songId: string): void;
  setEditorDraft(draft: EditorDraft | null): void;
  setEditorDirty(dirty: boolean): void;
}

export type AppStore = UseBoundStore<StoreApi<AppState>>;

const initialFields = {
  page: 'library' as Page,
  groupId: '',
  sessionId: '',
  songId: '',
  audioBusy: false,
  editorDirty: false,
  editorDraft: null as EditorDraft | null,
};

/** Where the chart editor's draft outlives a reload of the page. */
export const DRAFT_KEY = 'lyrafold.chartDraft';

export type DraftStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function storedDraft(storage: DraftStorage | undefined): EditorDraft | null {
  try {
    const value = JSON.parse(storage?.getItem(DRAFT_KEY) ?? 'null') as Partial<EditorDraft> | null;
    // The editor checks the chart itself before showing it.
    if (value && typeof value.userId === 'string' && typeof value.songId === 'string' && typeof value.version === 'number' && typeof value.chart === 'object' && value.chart !== null) {
      return value as EditorDraft;
    }
  } catch {
    // An unreadable entry is no draft.
  }
  return null;
}

/**
 * `confirm` asks the user a yes/no question (the browser's confirmation dialog in the page).
 * With `storage`, the editor's draft is kept there too, so unsaved chart work survives a
 * reload of the page; every change of the draft (also clearing it) is written through, at
 * the moment `writeLater` chooses.
 */
export function createAppStore(
  confirm: (question: string) => boolean,
  storage?: DraftStorage,
  writeLater: (write: () => void) => void = (write) => write(),
): AppStore {
  const store = create<AppState>()((set, get) => ({
    ...initialFields,
    editorDraft: storedDraft(storage),
    setPage(page) {
      const state = get();
      if (state.audioBusy || state.page === page) return;
      if (state.page === 'editor' && state.editorDirty && !confirm(STORE.discardChart)) return;
      set({ page, editorDirty: false, editorDraft: null });
    },
    setGroupId(id) {
      const state = get();
      if (state.audioBusy || state.groupId === id) return;
      set({ groupId: id, sessionId: '', songId: '' });
    },
    openSession(id) {
      if (get().audioBusy) return;
      set({ page: 'sessions', sessionId: id });
    },
    openSessionSetup(songId) {
      if (get().audioBusy) return;
      set({ page: 'sessions', sessionId: '', songId });
    },
    openChart(songId) {
      set({ page: 'editor', songId, editorDirty: false });
    },
    setEditorDraft(draft) {
      set({ editorDraft: draft });
    },
    setEditorDirty(dirty) {
      set({ editorDirty: dirty });
    },
  }));
  if (storage) keepDraft(store, storage, writeLater);
  return store;
}

const pitchTexts = new WeakMap<object, string>();

/**
 * The draft as stored: JSON of the draft with the chart's keys in their usual order. Every
 * edit carries the reference pitch along as the same object, and it can hold far more values
 * than all lines together, so its text is made once per pitch object and reused.
 */
export function draftText(draft: EditorDraft): string {
  const { chart, ...fields } = draft;
  const { referencePitch, ...rest } = chart;
  if (typeof referencePitch !== 'object' || referencePitch === null) return JSON.stringify(draft);
  let pitch = pitchTexts.get(referencePitch);
  if (pitch === undefined) {
    pitch = JSON.stringify(referencePitch);
    pitchTexts.set(referencePitch, pitch);
  }
  // '{"userId":…,"chart":' + '{"schemaVersion":…,"lines":[…]' + ',"referencePitch":…}}'
  const head = JSON.stringify({ ...fields, chart: 0 }).slice(0, -2);
  const body = JSON.stringify(rest).slice(0, -1);
  return `${head}${body}${body === '{' ? '' : ','}"referencePitch":${pitch}}}`;
}

/**
 * Writes the draft to `storage` whenever it changes, at the moment `writeLater` chooses; the
 * write takes the draft of that moment, so changes that come faster than the write are
 * written once, with the latest draft.
 */
function keepDraft(store: AppStore, storage: DraftStorage, writeLater: (write: () => void) => void): void {
  const write = () => {
    const draft = store.getState().editorDraft;
    try {
      if (draft) storage.setItem(DRAFT_KEY, draftText(draft));
      else storage.removeItem(DRAFT_KEY);
    } catch {
      // A full storage keeps the draft in memory only.
    }
  };
  store.subscribe((state, previous) => {
    if (state.editorDraft !== previous.editorDraft) writeLater(write);
  });
}

/**
 * A `writeLater` that runs the last write it was given `quietMs` after the last call, at the
 * latest `maxMs` after the first call it has not yet run, and at once when the page goes away.
 */
export function writeWhenQuiet(quietMs: number, maxMs: number): (write: () => void) => void {
  let pending: (() => void) | null = null;
  let firstAt = 0;
  let timer = 0;
  const flush = () => {
    window.clearTimeout(timer);
    window.removeEventListener('pagehide', flush);
    const write = pending;
    pending = null;
    write?.();
  };
  return (write) => {
    const now = Date.now();
    if (pending === null) {
      firstAt = now;
      window.addEventListener('pagehide', flush);
    }
    pending = write;
    window.clearTimeout(timer);
    timer = window.setTimeout(flush, Math.max(0, Math.min(quietMs, firstAt + maxMs - now)));
  };
}

/**
 * In the page, a draft is written a quarter second after the last change, so that a burst of
 * typing pays for serialising and storing a long chart once and not between keystrokes; at
 * the latest two seconds after the first unwritten change, and at once when the page goes away.
 */
export const writeSoon = writeWhenQuiet(250, 2000);

/** After another user signed in during this run: back to the library with nothing selected. */
export function resetForNewUser(store: AppStore): void {
  store.setState({ page: 'library', groupId: '', sessionId: '', songId: '', editorDirty: false, editorDraft: null });
}

/** A draft that belongs to another user is dropped when a user signs in. */
export function dropForeignDraft(store: AppStore, userId: string): void {
  const draft = store.getState().editorDraft;
  if (draft && draft.userId !== userId) store.setState({ editorDraft: null, editorDirty: false });
}

/**
 * A session change reported a signed-in user: another user than the last one seen in this
 * run resets the app state, and a draft of another user is dropped. Returns the user to
 * remember as the last one seen.
 */
export function applySignedInUser(store: AppStore, lastUserId: string | null, userId: string): string {
  if (lastUserId !== null && lastUserId !== userId) resetForNewUser(store);
  dropForeignDraft(store, userId);
  return userId;
}

/** After signing out: no unsaved chart work, nothing selected, the library page. */
export function resetForSignOut(store: AppStore): void {
  store.setState({ editorDirty: false, editorDraft: null, groupId: '', sessionId: '', songId: '', page: 'library' });
}

/** The page's persistent storage, or none where the browser refuses it (the page still runs). */
export function pageStorage(): DraftStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export const useAppStore: AppStore =
  typeof window === 'undefined'
    ? createAppStore(() => false)
    : createAppStore((question) => window.confirm(question), pageStorage(), writeSoon);

/** The store the shell renders with; pages reach it through `useAppStoreApi`. */
export const AppStoreContext = createContext<AppStore>(useAppStore);

export function useAppStoreApi(): AppStore {
  return useContext(AppStoreContext);
}
