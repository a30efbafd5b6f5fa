import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { ANON_KEY, SERVICE_KEY, USER, launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';

let browser: Browser;
let harness: Harness;
let opened: OpenedPage[] = [];

const DEFAULT_CONFIG_URL = /\/app-config\.json$/;
const LAZY = { library: /\/assets\/LibraryPage-[^/]+\.js$/, sessions: /\/assets\/SessionsPage-[^/]+\.js$/, mixes: /\/assets\/MixLibrary-[^/]+\.js$/, editor: /\/assets\/ChartEditor-[^/]+\.js$/ };

beforeAll(async () => {
  harness = await startHarness();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
});

afterEach(async () => {
  for (const o of opened) {
    // Every page ran under the window's content policy without a single violation.
    expect(await o.violations()).toEqual([]);
    await o.context.close();
  }
  opened = [];
  harness.nativeCalls.length = 0;
  harness.native.clear();
  harness.authRequests.length = 0;
});

async function open(options: Parameters<typeof openPage>[2] = {}) {
  const o = await openPage(browser, harness, options);
  opened.push(o);
  await o.page.goto(harness.origin + '/');
  return o;
}

const privateService = () => ({ url: harness.origin, key: ANON_KEY });

async function signIn({ page }: OpenedPage, password = USER.password) {
  await page.getByLabel('E-Mail').fill(USER.email);
  await page.getByLabel('Passwort').fill(password);
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
}

describe('signed out', () => {
  it('shows the welcome stage and the sign-in panel and switches mode', async () => {
    const { page, requests } = await open({ stored: privateService() });
    await expect.poll(() => page.title()).toBe('Lyrafold');
    expect(await page.locator('html').getAttribute('lang')).toBe('de');
    expect(await page.locator('meta[name="theme-color"]').getAttribute('content')).toBe('#5e3bc4');
    await page.getByRole('heading', { name: 'Eure Stimmen. Ein Song.' }).waitFor();
    for (const text of ['Nicht perfekt.', '2–8 Stimmen. Ein gemeinsamer Song.', 'Band bilden.', 'Jeder nimmt seine Parts auf.', 'Euer Mix, eure Premiere.', 'Songs und Stimmen bleiben in eurer Gruppe.', 'Dein Platz ist noch frei.', 'Made for the memories.', 'Lyrafold 0.1.0', 'Für macOS & Windows']) {
      await page.getByText(text).first().waitFor();
    }
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    const password = page.getByLabel('Passwort');
    expect(await password.getAttribute('autocomplete')).toBe('current-password');
    expect(await password.getAttribute('minlength')).toBe('1');
    expect(await page.getByText('Mindestens 12 Zeichen.').count()).toBe(0);

    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    await page.getByRole('heading', { name: 'Dein Platz in der Band.' }).waitFor();
    await page.getByText('Mindestens 12 Zeichen. Nutze ein eigenes Passwort für Lyrafold.').waitFor();
    expect(await password.getAttribute('autocomplete')).toBe('new-password');
    expect(await password.getAttribute('minlength')).toBe('12');
    await page.getByRole('button', { name: 'Konto erstellen' }).waitFor();
    await page.getByRole('button', { name: 'Schon dabei? Anmelden' }).click();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();

    // Signed out, the navigation switches the page but the stage stays.
    await page.getByRole('navigation', { name: 'Hauptnavigation' }).getByRole('button', { name: 'Sessions' }).click();
    await page.getByRole('heading', { name: 'Eure Stimmen. Ein Song.' }).waitFor();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();

    // A configuration the user entered is used without any request at start.
    expect(requests.filter((r) => DEFAULT_CONFIG_URL.test(r))).toEqual([]);
    const assets = requests.filter((r) => r.includes('/assets/'));
    expect(assets).toHaveLength(2);
    expect(assets.some((r) => r.endsWith('.css'))).toBe(true);
  });

  it('signs in with the right password only, and signs out', async () => {
    const { page, context } = await open({ stored: privateService() });
    await context.route(/\/auth\/v1\/token/, (route) => route.abort('connectionrefused'));
    await signIn(opened[0]!);
    await page.getByRole('alert').getByText('Die Verbindung zum Server fehlt. Prüfe dein Internet und versuche es erneut.').waitFor();
    await context.unroute(/\/auth\/v1\/token/);

    await signIn(opened[0]!, 'falsches-passwort');
    await page.getByRole('alert').getByText('E-Mail oder Passwort stimmen nicht. Bitte prüfe beide Angaben.').waitFor();

    await signIn(opened[0]!);
    await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
    await page.getByText(USER.email).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    // The form was emptied and the session lives in memory only.
    expect(await page.evaluate(() => Object.keys(localStorage))).toEqual(['lyrafold.server']);

    await page.getByRole('button', { name: 'Abmelden' }).click();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    await page.getByRole('heading', { name: 'Eure Stimmen. Ein Song.' }).waitFor();
    expect(harness.authRequests).toContain('/auth/v1/logout');
  });

  it('creates an account that waits for confirmation and stays signed out', async () => {
    const { page } = await open({ stored: privateService() });
    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    await page.getByLabel('E-Mail').fill('neu@example.org');
    // Eleven characters are too few for a new account: nothing is sent.
    await page.getByLabel('Passwort').fill('elf-zeichen');
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    expect(await page.getByLabel('Passwort').evaluate((input: HTMLInputElement) => input.validity.tooShort)).toBe(true);
    expect(harness.authRequests).toEqual([]);
    await page.getByLabel('Passwort').fill('zwölf-zeichen');
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await page.getByText('Konto angelegt. Bestätige gegebenenfalls die E-Mail oder wende dich an den Gruppenhost.').waitFor();
    await page.getByRole('heading', { name: 'Dein Platz in der Band.' }).waitFor();
    expect(await page.getByLabel('E-Mail').inputValue()).toBe('');
    expect(await page.getByRole('button', { name: 'Abmelden' }).count()).toBe(0);
  });
});

describe('connection', () => {
  it('fetches the default configuration at start and on reconnect', async () => {
    const o = await openPage(browser, harness);
    opened.push(o);
    const { page, context } = o;
    let answer: 'fail' | 'html' | 'ok' = 'fail';
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    await context.route(DEFAULT_CONFIG_URL, async (route) => {
      if (answer === 'fail') {
        await held;
        return route.abort('connectionrefused');
      }
      if (answer === 'html') return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><h1>Bad Gateway</h1>' });
      const url = new URL(route.request().url()).origin;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ url, key: ANON_KEY }) });
    });
    await page.goto(harness.origin + '/');
    await page.getByText('Lyrafold wird verbunden …', { exact: true }).waitFor();
    expect(await page.getByRole('button', { name: 'Verbinde …' }).isDisabled()).toBe(true);
    release();
    await page.getByText('Lyrafold ist gerade nicht erreichbar. Prüfe deine Verbindung oder richte einen eigenen Server ein.').waitFor();
    await page.getByRole('button', { name: 'Server einrichten' }).waitFor();

    answer = 'html';
    await page.getByRole('button', { name: 'Erneut verbinden' }).click();
    await page.getByText('Die Serverantwort ist ungültig.').waitFor();

    answer = 'ok';
    await page.getByRole('button', { name: 'Erneut verbinden' }).click();
    await page.getByLabel('E-Mail').waitFor();
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('lyrafold.server')))!);
    expect(stored).toMatchObject({ key: ANON_KEY, source: 'auto' });

    // An automatic entry is not used at the next start: the configuration is fetched again.
    const before = o.requests.filter((r) => DEFAULT_CONFIG_URL.test(r)).length;
    await page.reload();
    await page.getByLabel('E-Mail').waitFor();
    expect(o.requests.filter((r) => DEFAULT_CONFIG_URL.test(r)).length).toBe(before + 1);
  });

  it.each([
    ['a full storage', () => {
      Storage.prototype.setItem = () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      };
    }],
    ['a blocked storage', () => {
      Object.defineProperty(window, 'localStorage', {
        get: () => {
          throw new DOMException('Access is denied for this document.', 'SecurityError');
        },
      });
    }],
  ])('with %s the start still connects', async (_, breakStorage) => {
    const o = await openPage(browser, harness);
    opened.push(o);
    await o.context.addInitScript(breakStorage);
    await o.context.route(DEFAULT_CONFIG_URL, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ url: new URL(route.request().url()).origin, key: ANON_KEY }) }),
    );
    await o.page.goto(harness.origin + '/');
    await o.page.getByLabel('E-Mail').waitFor();
    expect(await o.page.getByText('Lyrafold wird verbunden …').count()).toBe(0);
  });

  it('the setup page refuses an http address on another host and a service key, and accepts a loopback service', async () => {
    const { page } = await open();
    await page.getByRole('button', { name: 'Einrichtung öffnen' }).click();
    await page.getByRole('heading', { name: 'Die Bühne vorbereiten.' }).waitFor();
    await page.getByText('Noch nicht eingerichtet').waitFor();
    const address = page.getByLabel('Serveradresse');
    const key = page.getByLabel('Öffentlicher App-Schlüssel');
    expect(await key.getAttribute('placeholder')).toBe('Vom Betreiber bereitgestellt');

    await address.fill('http://db.example.org');
    await key.fill(ANON_KEY);
    await page.getByRole('button', { name: 'Verbinden', exact: true }).click();
    await page.getByRole('alert').getByText('Supabase benötigt eine HTTPS-Adresse (lokal auch HTTP).').waitFor();

    await address.fill(harness.origin);
    await key.fill(SERVICE_KEY);
    await page.getByRole('button', { name: 'Verbinden', exact: true }).click();
    await page.getByRole('alert').getByText('Nur einen öffentlichen Publishable- oder Anon-Key verwenden. Service-Keys gehören ausschließlich auf den Server.').waitFor();
    expect(harness.authRequests).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('lyrafold.server'))).toBeNull();

    await key.fill(ANON_KEY);
    await page.getByRole('button', { name: 'Verbinden', exact: true }).click();
    await page.getByText('Server verbunden. Du kannst dich jetzt anmelden.').waitFor();
    await page.getByRole('heading', { name: 'Eure Stimmen. Ein Song.' }).waitFor();
    expect(harness.authRequests).toContain('/auth/v1/health');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('lyrafold.server')))!)).toEqual({ url: harness.origin, key: ANON_KEY });
    await signIn(opened[0]!);
    await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();

    // Switching the service signs the current client out.
    await page.getByRole('button', { name: 'Einrichtung öffnen' }).click();
    await page.getByText('Server eingerichtet').waitFor();
    expect(await page.getByLabel('Serveradresse').inputValue()).toBe(harness.origin);
    await page.getByRole('button', { name: 'Verbinden', exact: true }).click();
    await page.getByText('Server verbunden. Du kannst dich jetzt anmelden.').waitFor();
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    expect(harness.authRequests).toContain('/auth/v1/logout');
  });
});

const HELP_TEXTS = [
  'Konto erstellen, Band anlegen und den Einladungslink teilen. Eingeladene Freunde fügen ihn in ihrer Songbibliothek ein.',
  'Eine Audiodatei bis sechs Minuten hochladen. Der Server trennt Stimmen und Instrumental. Text und Zeiten lassen sich anschließend im Editor korrigieren.',
  'Eine Session für 2–8 Stimmen eröffnen. Jeder wählt einen Namen und bestätigt seinen Part. Der Host startet die Aufnahmephase.',
  'Kopfhörer aufsetzen, Mikrofon und Ausgabe wählen, Pegel testen und den Klick-Offset kalibrieren. Gute Takes ausdrücklich hochladen und auswählen. Ihr müsst nicht gleichzeitig aufnehmen.',
  'Nach der Abgabe startet der Host den Mix. Alle bereiten ihren Player vor, dann beginnt die gemeinsame Premiere. WAV und MP3 könnt ihr in „Eure Mixe“ herunterladen.',
  'Unter macOS in Systemeinstellungen → Datenschutz & Sicherheit → Mikrofon Lyrafold erlauben. Unter Windows in den Datenschutzeinstellungen den Mikrofonzugriff für Desktop-Apps erlauben. Danach Geräte neu laden und die richtigen Kopfhörer auswählen. Bluetooth kann zusätzliche Latenz verursachen; nach einem Gerätewechsel erneut kalibrieren.',
  'Songs und Takes sind privat für eure Band. Nur lokal gespeicherte Takes bleiben auch ohne Verbindung verfügbar. Es gibt keine Live-Übertragung eurer Mikrofone.',
];

describe('shell', () => {
  it('opens the help dialog and returns focus to the help button', async () => {
    const { page } = await open({ stored: privateService() });
    const help = page.getByRole('button', { name: 'So funktioniert Lyrafold' });
    for (const close of ['button', 'escape'] as const) {
      await help.click();
      const dialog = page.getByRole('dialog', { name: 'Euer erster gemeinsamer Song' });
      await dialog.waitFor();
      expect(await dialog.locator('ol > li').count()).toBe(5);
      for (const lead of ['Findet eure Band.', 'Bringt einen Song mit.', 'Verteilt die Bühne.', 'Singt in eurem Tempo.', 'Hört euch gemeinsam.']) {
        await dialog.getByText(lead).waitFor();
      }
      await dialog.getByText('Kein Mikrofon oder kein Ton?').click();
      for (const text of HELP_TEXTS) await dialog.getByText(text, { exact: true }).waitFor();
      await dialog.getByRole('button', { name: 'Anleitung schließen' }).waitFor();
      if (close === 'button') await dialog.getByRole('button', { name: 'Los geht’s' }).click();
      else await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('So funktioniert Lyrafold');
    }
  });

  it('follows the window width with its measures, and drops motion on request', async () => {
    const { page } = await open({ stored: privateService() });
    await page.getByLabel('E-Mail').waitFor();
    const measure = () =>
      page.evaluate(() => {
        const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
        return {
          padding: style('.shell').paddingLeft,
          header: style('.top').height,
          sidebar: style('.columns').gridTemplateColumns.split(' ').length > 1 ? style('.sidebar').width : 'above',
          gap: style('.columns').columnGap,
          stacked: style('.welcome-row').gridTemplateColumns.split(' ').length === 1,
          nativeState: style('.native-state').display !== 'none',
        };
      });
    for (const [width, expected] of [
      [1600, { padding: '60px', header: '96px', sidebar: '225px', gap: '48px', stacked: false, nativeState: true }],
      [1399, { padding: '40px', header: '96px', sidebar: '225px', gap: '40px', stacked: false, nativeState: true }],
      [1050, { padding: '25px', header: '96px', sidebar: '190px', gap: '26px', stacked: false, nativeState: true }],
      [900, { padding: '25px', header: '96px', sidebar: '190px', gap: '26px', stacked: true, nativeState: true }],
      [760, { padding: '18px', header: '76px', sidebar: 'above', gap: '26px', stacked: true, nativeState: false }],
    ] as const) {
      await page.setViewportSize({ width, height: 900 });
      expect({ width, ...(await measure()) }).toEqual({ width, ...expected });
    }
    await page.setViewportSize({ width: 1600, height: 900 });
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.shell')!).width)).toBe('1500px');
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(246, 244, 252)');

    const transition = () => page.evaluate(() => getComputedStyle(document.querySelector('button.primary')!).transitionDuration);
    expect(await transition()).not.toMatch(/^0s(, 0s)*$/);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    expect(await transition()).toMatch(/^0s(, 0s)*$/);
  });

  it('shows the offline line while the browser is offline', async () => {
    const { page, context } = await open({ stored: privateService() });
    const line = page.getByText('Du bist offline. Bereits gespeicherte Takes bleiben auf diesem Rechner. Uploads und gemeinsame Änderungen brauchen eine Verbindung.', { exact: true });
    await page.getByRole('heading', { name: 'Eure Stimmen. Ein Song.' }).waitFor();
    expect(await line.count()).toBe(0);
    await context.setOffline(true);
    await line.waitFor();
    await context.setOffline(false);
    await line.waitFor({ state: 'detached' });
  });

  it('loads each page module only when its page opens', async () => {
    const { page, requests } = await open({ stored: privateService() });
    await signIn(opened[0]!);
    await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
    const lazy = () => requests.filter((r) => Object.values(LAZY).some((re) => re.test(r)));
    const kinds = () => lazy().map((r) => Object.entries(LAZY).find(([, re]) => re.test(r))![0]);
    // Signed out, the main script and the style sheet alone; the library comes with sign-in.
    await page.getByRole('region', { name: 'Songbibliothek' }).waitFor();
    expect(kinds()).toEqual(['library']);
    const assetsBefore = requests.filter((r) => r.includes('/assets/')).length;

    const nav = page.getByRole('navigation', { name: 'Hauptnavigation' });
    await nav.getByRole('button', { name: 'Sessions' }).click();
    await page.getByRole('heading', { name: 'Die Bühne gehört euch.' }).waitFor();
    await page.getByRole('region', { name: 'Eure nächsten Auftritte' }).waitFor();
    expect(kinds()).toEqual(['library', 'sessions']);
    // The shared chart module, the session panels' rules (shared with the mix library) and the
    // uploader (shared with the library) come with the first page that needs them; no other page's.
    const added = requests.filter((r) => r.includes('/assets/')).slice(assetsBefore);
    expect(added.some((r) => /\/assets\/chart-[^/]+\.js$/.test(r))).toBe(true);
    expect(added.every((r) => /\/assets\/(SessionsPage|chart|icons|reveal|upload)-[^/]+\.js$/.test(r))).toBe(true);

    await nav.getByRole('button', { name: 'Eure Mixe' }).click();
    await page.getByRole('heading', { name: 'Eure Mixe' }).waitFor();
    await page.getByRole('heading', { name: 'Das seid ihr.' }).waitFor();
    expect(lazy().filter((r) => LAZY.mixes.test(r))).toHaveLength(1);
    expect(lazy().filter((r) => LAZY.editor.test(r))).toEqual([]);

    // A module once loaded stays loaded.
    await nav.getByRole('button', { name: 'Sessions' }).click();
    await page.getByRole('region', { name: 'Eure nächsten Auftritte' }).waitFor();
    expect(lazy().filter((r) => LAZY.sessions.test(r))).toHaveLength(1);
    expect(harness.nativeCalls).toEqual([]);
  });

  it('shows the recovery screen when a page module fails to load, sending nothing native in a browser', async () => {
    const o = await open({ stored: privateService() });
    await o.context.route(LAZY.sessions, (route) => route.abort('failed'));
    await signIn(o);
    await o.page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
    await o.page.getByRole('button', { name: 'Sessions' }).click();
    await o.page.getByRole('heading', { name: 'Die Ansicht konnte nicht geöffnet werden.' }).waitFor();
    await o.page
      .getByText('Bitte lade Lyrafold neu. Bereits gespeicherte lokale Takes bleiben erhalten; ungespeicherte Texte und eine laufende Aufnahme werden verworfen.', { exact: true })
      .waitFor();
    expect(await o.page.getByRole('navigation').count()).toBe(0);
    await o.context.unroute(LAZY.sessions);
    await o.page.getByRole('button', { name: 'App neu laden' }).click();
    await o.page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();
    expect(harness.nativeCalls).toEqual([]);
  });

  it('in a plain browser: "Browser-Vorschau", no close guard, no native command', async () => {
    const { page } = await open({ stored: privateService() });
    await page.getByText('Browser-Vorschau').waitFor();
    expect(await page.getByText('Desktop-App').count()).toBe(0);
    expect(await page.locator('dialog.close-guard').count()).toBe(0);
    expect(harness.nativeCalls).toEqual([]);
  });
});

describe('desktop program', () => {
  it('probes the bridge, shows "Desktop-App" and lets the window close when nothing is unfinished', async () => {
    const o = await open({ stored: privateService(), desktop: true });
    await o.page.getByText('Desktop-App').waitFor();
    expect(harness.nativeCalls).toEqual([{ name: 'runtime_info', args: {} }]);
    await o.requestClose();
    await expect.poll(() => o.destroyed()).toBe(1);
    expect(await o.page.getByRole('dialog').count()).toBe(0);
  });

  it('a failing bridge probe: the error text, "Browser-Vorschau", and the next action clears it', async () => {
    harness.native.set('runtime_info', () => {
      throw 'Laufzeitinformationen fehlen.';
    });
    const o = await openPage(browser, harness, { stored: privateService(), desktop: true });
    opened.push(o);
    await o.page.goto(harness.origin + '/');
    await o.page.getByRole('alert').getByText('Desktop-Verbindung konnte nicht geöffnet werden.').waitFor();
    expect(await o.page.getByText('Browser-Vorschau').isVisible()).toBe(true);
    expect(await o.page.getByText('Desktop-App', { exact: true }).count()).toBe(0);
    await signIn(o);
    await o.page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
    expect(await o.page.getByRole('alert').count()).toBe(0);
  });

  it('stops the audio after a rendering failure', async () => {
    const o = await open({ stored: privateService(), desktop: true });
    await o.context.route(LAZY.mixes, (route) => route.abort('failed'));
    await signIn(o);
    await o.page.getByRole('button', { name: 'Eure Mixe' }).click();
    await o.page.getByRole('heading', { name: 'Die Ansicht konnte nicht geöffnet werden.' }).waitFor();
    await expect.poll(() => harness.nativeCalls.map((c) => c.name)).toEqual(['runtime_info', 'audio_stop']);
  });
});
