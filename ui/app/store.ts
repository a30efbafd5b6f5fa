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

/** `confirm` asks the user a yes/no question (the browser's confirmation dialog in the page). */
export function createAppStore(confirm: (question: string) => boolean): AppStore {
  return create<AppState>()((set, get) => ({
    ...initialFields,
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
}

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

export const useAppStore: AppStore = createAppStore((question) => window.confirm(question));

/** The store the shell renders with; pages reach it through `useAppStoreApi`. */
export const AppStoreContext = createContext<AppStore>(useAppStore);

export function useAppStoreApi(): AppStore {
  return useContext(AppStoreContext);
}
