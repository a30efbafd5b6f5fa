import { rmSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { buildFixture, launch, openPage, startHarness, type DesktopFaults, type Harness, type OpenedPage } from './harness';

let browser: Browser;
let harness: Harness;
let outDir: string;
let opened: OpenedPage | undefined;

const TEXT_DIALOG =
  'Eine Wiedergabe, eine Aufnahme, ein Upload oder Chart-Änderungen sind noch offen. Beim Schließen wird der laufende Vorgang abgebrochen. Bereits gespeicherte Takes bleiben lokal erhalten.';

beforeAll(async () => {
  outDir = await buildFixture('close-guard');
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
});

async function guard(state: { editorDirty?: boolean; audioBusy?: boolean }, faults: DesktopFaults = {}) {
  opened = await openPage(browser, harness, { desktop: faults });
  await opened.page.goto(harness.origin + '/');
  await opened.page.waitForFunction(() => 'store' in window);
  await opened.page.evaluate((s) => (window as unknown as { store: { setState(s: object): void } }).store.setState(s), state);
  return opened;
}

const dialog = (o: OpenedPage) => o.page.getByRole('dialog', { name: 'Ungespeicherte Änderungen' });
const focused = (o: OpenedPage) => o.page.evaluate(() => document.activeElement?.textContent ?? '');

describe('close guard', () => {
  it('destroys the window at once when nothing is unfinished', async () => {
    const o = await guard({});
    await o.requestClose();
    expect(await o.destroyed()).toBe(1);
    expect(await dialog(o).isVisible()).toBe(false);
  });

  it.each([
    ['unsaved chart edits', { editorDirty: true }],
    ['running audio or upload', { audioBusy: true }],
  ])('keeps the window for %s; "Zurück zur App" and Escape leave everything as it was', async (_, state) => {
    const o = await guard(state);
    for (const leave of ['button', 'escape'] as const) {
      await o.requestClose();
      await dialog(o).waitFor();
      await dialog(o).getByText(TEXT_DIALOG, { exact: true }).waitFor();
      expect(await focused(o)).toBe('Zurück zur App');
      if (leave === 'button') await dialog(o).getByRole('button', { name: 'Zurück zur App' }).click();
      else await o.page.keyboard.press('Escape');
      await dialog(o).waitFor({ state: 'hidden' });
      expect(await o.destroyed()).toBe(0);
    }
    expect(await o.page.evaluate(() => (window as unknown as { store: { getState(): object } }).store.getState())).toMatchObject(state);
  });

  it('"Vorgang beenden und schließen" destroys the window', async () => {
    const o = await guard({ editorDirty: true });
    await o.requestClose();
    await dialog(o).getByRole('button', { name: 'Vorgang beenden und schließen' }).click();
    expect(await o.destroyed()).toBe(1);
  });

  it('says so when the window cannot be destroyed, and keeps the draft', async () => {
    const o = await guard({ editorDirty: true }, { destroyFails: true });
    await o.requestClose();
    await dialog(o).getByRole('button', { name: 'Vorgang beenden und schließen' }).click();
    await o.page.getByRole('alert').getByText('Fenster konnte nicht geschlossen werden. Dein Entwurf ist weiterhin vorhanden.').waitFor();
    await dialog(o).waitFor({ state: 'hidden' });
    expect(await o.page.evaluate(() => (window as unknown as { store: { getState(): { editorDirty: boolean } } }).store.getState().editorDirty)).toBe(true);
  });

  it('warns when it cannot register for close requests', async () => {
    const o = await guard({}, { registerFails: true });
    await o.page.getByRole('alert').getByText('Der Schutz beim Schließen ist nicht verfügbar. Bitte vor dem Schließen speichern.').waitFor();
  });
});
