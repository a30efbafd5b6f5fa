import { rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Dialog } from 'playwright-core';
import { chartValidator } from '../shared/chart/validatorPlugin';
import { DEFAULT_SERVICE } from '../vite.config';
import { ANON_KEY, OTHER_USER, USER, buildFixture, launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';

let browser: Browser;
let harness: Harness;
let outDir: string;
let opened: OpenedPage | undefined;

beforeAll(async () => {
  outDir = await buildFixture('shell', {
    plugins: [chartValidator()],
    // The library is replaced by a probe that records what each render received.
    resolve: { alias: [{ find: /^\.\.\/library\/LibraryPage$/, replacement: fileURLToPath(new URL('./fixtures/shell/LibraryProbe.tsx', import.meta.url)) }] },
    define: { __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify(DEFAULT_SERVICE) },
  });
  harness = await startHarness(outDir);
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
  rmSync(outDir, { recursive: true, force: true });
});

afterEach(async () => {
  expect(await opened?.violations()).toEqual([]);
  await opened?.context.close();
  opened = undefined;
  harness.authRequests.length = 0;
});

interface State {
  page: string;
  groupId: string;
  sessionId: string;
  songId: string;
  audioBusy: boolean;
  editorDirty: boolean;
  editorDraft: unknown;
  openChart(songId: string): void;
}

interface Account {
  email: string;
  password: string;
}

async function signInAs(page: OpenedPage['page'], account: Account) {
  await page.getByLabel('E-Mail').fill(account.email);
  await page.getByLabel('Passwort').fill(account.password);
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await page.getByRole('heading', { name: 'Was singt ihr heute?' }).or(page.getByRole('heading', { name: 'Die Bühne gehört euch.' })).waitFor();
}

/** Signed in on the library page; `answer` is the user's reply to every question. */
async function signedIn(answer: { accept: boolean }) {
  opened = await openPage(browser, harness, { stored: { url: harness.origin, key: ANON_KEY } });
  const { page } = opened;
  const questions: string[] = [];
  page.on('dialog', (dialog: Dialog) => {
    questions.push(dialog.message());
    void (answer.accept ? dialog.accept() : dialog.dismiss());
  });
  await page.goto(harness.origin + '/');
  await signInAs(page, USER);
  const state = () => page.evaluate(() => (window as unknown as { store: { getState(): State } }).store.getState());
  const setState = (patch: Partial<State>) =>
    page.evaluate((p) => (window as unknown as { store: { setState(p: object): void } }).store.setState(p), patch);
  const openChart = (songId: string) =>
    page.evaluate((id) => (window as unknown as { store: { getState(): State } }).store.getState().openChart(id), songId);
  return { page, questions, state, setState, openChart };
}

describe('app state in the shell', () => {
  it('while audio runs: navigation does nothing, sign-out is refused and the user stays signed in', async () => {
    const { page, questions, state, setState } = await signedIn({ accept: true });
    await setState({ audioBusy: true });
    await page.getByText('Audio oder Upload läuft. Zum Wechseln bitte zuerst beenden.').waitFor();
    await page.getByRole('navigation', { name: 'Hauptnavigation' }).getByRole('button', { name: 'Sessions' }).click();
    await page.getByRole('button', { name: 'Einrichtung öffnen' }).click();
    expect((await state()).page).toBe('library');

    await page.getByRole('button', { name: 'Abmelden' }).click();
    await page.getByRole('alert').getByText('Bitte zuerst die Aufnahme oder den Upload beenden.').waitFor();
    await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
    expect(harness.authRequests).not.toContain('/auth/v1/logout');
    expect(questions).toEqual([]);
  });

  it('unsaved chart edits: leaving the editor and signing out ask first; declining keeps everything', async () => {
    const answer = { accept: false };
    const { page, questions, state, setState, openChart } = await signedIn(answer);
    await openChart('song-1');
    await page.getByRole('heading', { name: 'Euer Song. Eure Parts.' }).waitFor();
    const draft = { userId: USER.id, songId: 'song-1', version: 1, chart: {} };
    await setState({ editorDirty: true, editorDraft: draft });

    await page.getByRole('navigation', { name: 'Hauptnavigation' }).getByRole('button', { name: 'Eure Mixe' }).click();
    expect(questions).toEqual(['Ungespeicherte Chart-Änderungen verwerfen?']);
    // Sign-out asks before it looks at running audio: declining ends it without a word.
    await setState({ audioBusy: true });
    await page.getByRole('button', { name: 'Abmelden' }).click();
    expect(questions.at(-1)).toBe('Ungespeicherte Chart-Änderungen verwerfen und abmelden?');
    await page.getByRole('heading', { name: 'Euer Song. Eure Parts.' }).waitFor();
    expect(await page.getByRole('alert').filter({ hasText: 'Bitte zuerst' }).count()).toBe(0);
    expect(await state()).toMatchObject({ page: 'editor', songId: 'song-1', editorDirty: true, editorDraft: draft });

    answer.accept = true;
    await page.getByRole('button', { name: 'Abmelden' }).click();
    await page.getByRole('alert').getByText('Bitte zuerst die Aufnahme oder den Upload beenden.').waitFor();
    expect(await state()).toMatchObject({ page: 'editor', editorDirty: true, editorDraft: draft });
    expect(harness.authRequests).not.toContain('/auth/v1/logout');

    await setState({ audioBusy: false });
    await page.getByRole('button', { name: 'Abmelden' }).click();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    expect(await state()).toMatchObject({ page: 'library', songId: '', editorDirty: false, editorDraft: null });
    expect(harness.authRequests).toContain('/auth/v1/logout');
  });

  it('switching the service never shows a page with the old client and the new configuration', async () => {
    const { page } = await signedIn({ accept: true });
    // The library is loaded on demand: it has rendered once before the switch (the probe is an
    // empty element, present but never visible).
    await page.getByRole('region', { name: 'Songbibliothek' }).waitFor({ state: 'attached' });
    await opened!.context.route(/\/app-config\.json$/, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ url: new URL(route.request().url()).origin, key: ANON_KEY }) }),
    );
    await page.getByRole('button', { name: 'Einrichtung öffnen' }).click();
    await page.getByRole('button', { name: 'Mit Lyrafold verbinden' }).click();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    const renders = await page.evaluate(() => (window as unknown as { libraryRenders: { clientUrl: string; configUrl: string }[] }).libraryRenders);
    expect(renders.length).toBeGreaterThan(0);
    for (const render of renders) expect(render.clientUrl.replace(/\/$/, '')).toBe(render.configUrl);
  });

  it('another user signing in during the run starts on the library with nothing selected; the same user keeps it', async () => {
    const { page, state, setState } = await signedIn({ accept: true });
    const working: Partial<State> = { page: 'sessions', groupId: 'g1', sessionId: 'x1', songId: 's1' };
    // Switching the service signs the user out without touching the app state.
    const switchService = async () => {
      await setState(working);
      await page.getByRole('button', { name: 'Einrichtung öffnen' }).click();
      await page.getByRole('button', { name: 'Verbinden', exact: true }).click();
      await page.getByText('Server verbunden. Du kannst dich jetzt anmelden.').waitFor();
      await setState(working);
    };
    await switchService();
    await signInAs(page, USER);
    expect(await state()).toMatchObject(working);

    await switchService();
    await signInAs(page, OTHER_USER);
    expect(await state()).toMatchObject({ page: 'library', groupId: '', sessionId: '', songId: '' });
    await page.getByText(OTHER_USER.email).waitFor();
  });
});
