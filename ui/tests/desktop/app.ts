// The desktop app under test automation: WebKitWebDriver starts the real program with
// --automation and the tests drive its window through the WebDriver protocol, finding what a
// user sees by its visible text or label. Each instance has its own data and Downloads folder;
// all share the sound server's HOME and runtime folder (else they see no audio device).
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, type Account } from '../serviceApi';
import { BUILD, type SoundServer } from './environment';

const DRIVER = '/usr/bin/WebKitWebDriver';
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

type ElementRef = Record<string, string>;

/** Finds a control as users name it: `button` (its text as shown, line breaks as blanks, or its
 * label), `field` (by its label) or `text` (exact). */
const LOCATE = `
const [kind, name] = arguments;
const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
const shown = (e) => e.getClientRects().length > 0;
if (kind === 'button') {
  return [...document.querySelectorAll('button, [role=button]')].find((b) => shown(b) && (norm(b.innerText) === name || b.getAttribute('aria-label') === name)) || null;
}
if (kind === 'field') {
  const byAria = [...document.querySelectorAll('input, select, textarea')].find((e) => shown(e) && e.getAttribute('aria-label') === name);
  if (byAria) return byAria;
  for (const label of document.querySelectorAll('label')) {
    const control = label.control;
    if (!control || !shown(control)) continue;
    const own = [...label.childNodes].filter((n) => !(n instanceof Element && n.matches('input, select, textarea'))).map((n) => n.textContent).join(' ');
    if (norm(own) === name) return control;
  }
  return null;
}
const all = [...document.querySelectorAll('body *')].filter((e) => shown(e) && norm(e.textContent) === name);
return all.find((e) => ![...e.children].some((c) => norm(c.textContent) === name)) || null;
`;

export interface AppOptions {
  sound: SoundServer;
  service: string;
  /** Shown in failures. */
  name: string;
}

export class App {
  private constructor(
    readonly name: string,
    private readonly driver: ChildProcess,
    private readonly base: string,
    private readonly home: string,
    /** The instance's Downloads folder. */
    readonly downloads: string,
  ) {}

  static async launch(options: AppOptions): Promise<App> {
    const home = mkdtempSync(join(tmpdir(), `lyra-desktop-${options.name}-`));
    const downloads = join(home, 'Downloads');
    const data = join(home, 'data');
    mkdirSync(downloads);
    const port = await freePort();
    const driver = spawn(DRIVER, [`--port=${port}`], {
      env: {
        ...process.env,
        ...options.sound.env,
        XDG_DATA_HOME: data,
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_DOWNLOAD_DIR: downloads,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    driver.stderr!.on('data', (chunk: Buffer) => void (log = (log + chunk.toString()).slice(-4000)));
    const base = `http://127.0.0.1:${port}`;
    const end = Date.now() + 15_000;
    for (;;) {
      const answer = await fetch(`${base}/status`).catch(() => null);
      if (answer?.ok) break;
      if (Date.now() > end || driver.exitCode !== null) throw new Error(`WebKitWebDriver did not answer: ${log}`);
      await sleep(100);
    }
    const session = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary: join(BUILD, 'shell/lyrafold'), args: ['--automation', '--service', options.service] },
          },
        },
      }),
    });
    const body = (await session.json()) as { value: { sessionId?: string; message?: string } };
    if (!session.ok || !body.value.sessionId) throw new Error(`no WebDriver session: ${JSON.stringify(body)} ${log}`);
    const app = new App(options.name, driver, `${base}/session/${body.value.sessionId}`, home, downloads);
    await app.waitFor('the page', 'return document.readyState === "complete" && typeof window.__LYRAFOLD__ === "object";');
    return app;
  }

  private async call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const answer = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await answer.json()) as { value: T & { error?: string; message?: string } };
    if (!answer.ok) throw new Error(`${this.name}: ${method} ${path}: ${json.value?.error} ${json.value?.message}`);
    return json.value;
  }

  /** Where the program keeps a take's WAV file (its audio root in the instance's data folder). */
  takeFile(id: string): string {
    return join(this.home, 'data', 'app.lyrafold.desktop', 'audio', `${id}.wav`);
  }

  /** Runs a script in the page; its return value. */
  script<T = unknown>(source: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', '/execute/sync', { script: source, args });
  }

  /** Runs an asynchronous function body in the page (it gets `args` and returns a promise). */
  run<T = unknown>(body: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);
        (async () => { ${body} })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.message || e) }));`,
      args,
    }).then((r) => {
      const reply = r as { ok?: T; error?: string };
      if (reply.error !== undefined) throw new Error(`${this.name}: ${reply.error}`);
      return reply.ok as T;
    });
  }

  /** One native command, as the page calls it. */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.run<T>('return await window.__LYRAFOLD__.invoke(args[0], args[1]);', cmd, args);
  }

  /** Polls a page script until it returns something truthy; that value. */
  async waitFor<T>(what: string, source: string, ms = 20_000, ...args: unknown[]): Promise<T> {
    const end = Date.now() + ms;
    for (;;) {
      const value = await this.script<T>(source, ...args).catch(() => null);
      if (value) return value;
      if (Date.now() > end) throw new Error(`${this.name}: timed out waiting for ${what}: ${await this.visibleText()}`);
      await sleep(100);
    }
  }

  private async find(kind: 'button' | 'field' | 'text', name: string, ms: number): Promise<ElementRef> {
    return this.waitFor<ElementRef>(`${kind} „${name}“`, LOCATE, ms, kind, name);
  }

  /** Clicks the enabled button with that text (or label). */
  async click(name: string, ms = 20_000): Promise<void> {
    const end = Date.now() + ms;
    let element = await this.find('button', name, ms);
    while (!(await this.script<boolean>('return !arguments[0].disabled;', element))) {
      if (Date.now() > end) throw new Error(`${this.name}: „${name}“ stays disabled: ${await this.visibleText()}`);
      await sleep(100);
      element = await this.find('button', name, ms);
    }
    await this.call('POST', `/element/${Object.values(element)[0]}/click`, {});
  }

  /** Types into the field with that label, replacing what it held: Ctrl+A selects it all
   * (Ctrl pressed again releases it; a cleared value would not reach the page's own state),
   * then the keys replace it. */
  async fill(label: string, text: string): Promise<void> {
    const id = Object.values(await this.find('field', label, 20_000))[0];
    await this.call('POST', `/element/${id}/value`, { text: '\uE009a\uE009' + text });
    const value = await this.script<string>('return arguments[0].value;', { 'element-6066-11e4-a52e-4f735466cecf': id });
    if (value !== text) throw new Error(`${this.name}: „${label}“ holds „${value}“ after typing „${text}“`);
  }

  /** Ticks a checkbox (by its label) if it is not ticked yet. */
  async check(label: string): Promise<void> {
    const element = await this.find('field', label, 20_000);
    if (!(await this.script<boolean>('return arguments[0].checked;', element))) {
      await this.call('POST', `/element/${Object.values(element)[0]}/click`, {});
    }
  }

  /** Chooses the option with that value in the select with that label. */
  async choose(label: string, value: string): Promise<void> {
    const select = await this.find('field', label, 20_000);
    const option = await this.waitFor<ElementRef>(`option ${value} of „${label}“`,
      'return [...arguments[0].options].find((o) => o.value === arguments[1]) || null;', 20_000, select, value);
    await this.call('POST', `/element/${Object.values(option)[0]}/click`, {});
  }

  /** Signs in with the test password, as far as the library. */
  async signIn(account: Account): Promise<void> {
    await this.fill('E-Mail', account.email);
    await this.fill('Passwort', PASSWORD);
    await this.click('Anmelden');
    await this.see('Was singt ihr heute?');
  }

  /** Opens a session by its link on the sessions page, until `shown` is seen. */
  async openSession(serviceUrl: string, session: string, shown = 'Aufnahme läuft'): Promise<void> {
    // The library chooses the member's band once it has loaded it.
    await this.see('Klickspur', 30_000);
    await this.click('Sessions');
    await this.fill('Session-Link', `${serviceUrl}/#session=${session}`);
    await this.click('Session öffnen');
    await this.see(shown, 60_000);
  }

  /** Waits until the text is shown. */
  async see(text: string, ms = 20_000): Promise<void> {
    await this.find('text', text, ms);
  }

  visibleText(): Promise<string> {
    return this.script<string>('return document.body.innerText.slice(0, 3000);').catch((e: unknown) => `(no page: ${String(e)})`);
  }

  /** The program's process id (the driver's child). */
  pid(): number {
    const out = execFileSync('pgrep', ['-P', String(this.driver.pid), '-f', 'shell/lyrafold']).toString().trim();
    return Number(out.split('\n')[0]);
  }

  async close(): Promise<void> {
    await this.call('DELETE', '').catch(() => undefined);
    if (this.driver.exitCode === null) {
      const ended = new Promise((resolve) => this.driver.once('exit', resolve));
      this.driver.kill('SIGTERM');
      await ended;
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}
