// The page against the real local service, started as the desktop program's default service:
// the configuration document, account creation and sign-in with the service's own answers.
// Port 55421 is the loopback port the window's content policy allows for tests.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { launch, openPage, startHarness, type Harness } from './harness';

const LOCAL = 'http://127.0.0.1:55421';

interface RunningService {
  url: string;
  stop(): Promise<void>;
}

let browser: Browser;
let harness: Harness;
let service: RunningService;

beforeAll(async () => {
  // The service's own build (scripts/setup.sh makes it).
  const modulePath = new URL('../../service/server/dist/service.js', import.meta.url).href;
  const { startService } = (await import(/* @vite-ignore */ modulePath)) as {
    startService(options: { dataDir: string; port: number; webOrigins: string[] }): Promise<RunningService>;
  };
  harness = await startHarness();
  service = await startService({ dataDir: join(mkdtempSync(join(tmpdir(), 'lyrafold-local-')), 'data'), port: 55421, webOrigins: [harness.origin] });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
  await service?.stop();
});

describe('local service as the default service', () => {
  it('creates an account, signs in and shows the service\'s refusals in German', async () => {
    expect(service.url).toBe(LOCAL);
    const opened = await openPage(browser, harness, { desktop: true, defaultService: LOCAL });
    const { page, context } = opened;
    // The harness keeps the page off every other host; the local service is let through.
    await context.route((url) => url.origin === LOCAL, (route) => route.continue());
    await page.goto(harness.origin + '/');

    const email = `neu-${Date.now()}@example.org`;
    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    await page.getByLabel('E-Mail').fill(email);
    await page.getByLabel('Passwort').fill('richtig-und-lang-genug');
    await page.getByRole('button', { name: 'Konto erstellen', exact: true }).click();
    await page.getByText(email).waitFor();

    await page.getByRole('button', { name: 'Abmelden' }).click();
    // The panel comes back in the mode it was left in.
    await page.getByRole('button', { name: 'Schon dabei? Anmelden' }).click();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    await page.getByLabel('E-Mail').fill(email);
    await page.getByLabel('Passwort').fill('falsches-passwort');
    await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
    await page.getByRole('alert').getByText('E-Mail oder Passwort stimmen nicht. Bitte prüfe beide Angaben.').waitFor();

    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    await page.getByLabel('E-Mail').fill(email);
    await page.getByLabel('Passwort').fill('noch-ein-langes-passwort');
    await page.getByRole('button', { name: 'Konto erstellen', exact: true }).click();
    await page.getByRole('alert').getByText('Für diese E-Mail gibt es schon ein Konto. Bitte melde dich an.').waitFor();

    expect(opened.requests.filter((url) => url.startsWith(LOCAL + '/app-config.json'))).toHaveLength(1);
    expect(await opened.violations()).toEqual([]);
    await context.close();
  }, 90_000);
});
