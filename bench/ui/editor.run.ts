// Chart editor figures in Debian's Chromium, on the browser-test harness with its loopback
// band service: a 6-minute song with the largest waveform (36,000 peaks) and a chart of 300
// lines with 3,000 words.
// Run: cd ui && npx vitest run --config vitest.bench.config.ts
// (globals: this file lives outside ui/ and resolves nothing of its own.)
import { fileURLToPath } from 'node:url';
import { rmSync } from 'node:fs';
import { chartValidator } from '../../ui/shared/chart/validatorPlugin';
import { DEFAULT_SERVICE } from '../../ui/vite.config';
import { bandService, song } from '../../ui/tests/bandService';
import { ANON_KEY, USER, buildFixture, launch, openPage, startHarness } from '../../ui/tests/harness';

const TARGET_EDIT_MS = 16;
const TARGET_WAVEFORM_MS = 500;
const DURATION_MS = 360_000;

function bigChart() {
  const lines = Array.from({ length: 300 }, (_, i) => {
    const startMs = i * 1200;
    const words = Array.from({ length: 10 }, (_, w) => ({ text: `wort${w}`, startMs: startMs + w * 100, endMs: startMs + w * 100 + 100 }));
    return { id: `l${i}`, startMs, endMs: startMs + 1000, text: words.map((w) => w.text).join(' '), words, singers: ['P1'], type: 'solo' };
  });
  return {
    schemaVersion: 1,
    song: { title: 'Lang', artist: 'Band', durationMs: DURATION_MS, key: 'C', bpm: 100, audioFingerprint: null },
    parts: ['P1', 'P2'],
    lines,
    referencePitch: { hopMs: 10, f0Hz: new Array(36_000).fill(220) },
  };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)]!;
const ms = (x: number) => `${x.toFixed(1)} ms`;

it('prints the chart editor figures', async () => {
  // The runner sets NODE_ENV to "test", which would build React's development version.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  const outDir = await buildFixture('shell', {
    mode: 'production',
    plugins: [chartValidator()],
    resolve: { alias: [{ find: /^\.\.\/library\/LibraryPage$/, replacement: fileURLToPath(new URL('../../ui/tests/fixtures/shell/LibraryProbe.tsx', import.meta.url)) }] },
    define: { __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify(DEFAULT_SERVICE) },
  }).finally(() => (process.env.NODE_ENV = nodeEnv));
  const service = bandService();
  const harness = await startHarness(outDir, { service: (q, r, u) => service.extension(q, r, u) });
  const browser = await launch();
  try {
    const row = song('long', { duration_ms: DURATION_MS });
    service.songs.set('long', row);
    service.objects.set(`charts/${row.chart_path}`, JSON.stringify(bigChart()));
    const peaks = Array.from({ length: 36_000 }, (_, i) => Number((Math.sin(i / 9) * 0.9).toFixed(4)));
    service.objects.set('stems/g/long/waveform.json', JSON.stringify({ duration: DURATION_MS / 1000, peaks: [peaks] }));

    const { page } = await openPage(browser, harness, { stored: { url: harness.origin, key: ANON_KEY } });
    page.on('dialog', (d) => void d.accept());
    await page.goto(harness.origin + '/');
    await page.getByLabel('E-Mail').fill(USER.email);
    await page.getByLabel('Passwort').fill(USER.password);
    await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
    await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();

    // Opening to the waveform drawn: the first time (the editor's module is fetched too), then
    // five reloads of the editor.
    const untilDrawn = () =>
      page.evaluate(
        () =>
          new Promise<number>((resolve) => {
            const poll = () => {
              if (document.querySelector('[data-drawn="true"]')) resolve(performance.now());
              else requestAnimationFrame(poll);
            };
            poll();
          }),
      );
    const opened = await page.evaluate(() => {
      const t0 = performance.now();
      (window as unknown as { store: { getState(): { openChart(id: string): void } } }).store.getState().openChart('long');
      return t0;
    });
    const first = (await untilDrawn()) - opened;
    // Where the first opening's time goes: every request it made, from the opening on.
    const timeline = await page.evaluate(
      (t0) =>
        performance
          .getEntriesByType('resource')
          .filter((e) => e.startTime >= t0)
          .map((e) => `    ${(e.startTime - t0).toFixed(0).padStart(5)}–${((e as PerformanceResourceTiming).responseEnd - t0).toFixed(0).padStart(5)} ms  ${new URL(e.name).pathname.replace(/^.*\/(assets|v1)\//, '$1/')}`)
          .join('\n'),
      opened,
    );
    const reloads: number[] = [];
    for (let i = 0; i < 5; i++) {
      const t0 = await page.evaluate(() => {
        const t = performance.now();
        [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('Neu laden'))!.click();
        return t;
      });
      await page.waitForFunction(() => !document.querySelector('[data-drawn="true"]'));
      reloads.push((await untilDrawn()) - t0);
    }

    // One edit of the line text: input event → edit, chart check, history, draft, committed and laid out.
    await page.getByRole('list', { name: 'Songzeilen' }).getByRole('button').nth(150).click();
    const edits = await page.evaluate(async () => {
      const area = document.querySelector('textarea')!;
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
      const times: number[] = [];
      for (let i = 0; i < 60; i++) {
        const t0 = performance.now();
        setter.call(area, `${area.value.split(' ').slice(0, 9).join(' ')} neu${i}`);
        area.dispatchEvent(new Event('input', { bubbles: true }));
        // React commits in a microtask; a message task runs after it without the timers'
        // clamping, and reading a box makes the browser lay the new page out.
        await new Promise((r) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = r;
          channel.port2.postMessage(0);
        });
        void document.body.getBoundingClientRect().height;
        times.push(performance.now() - t0);
        if (!area.value.endsWith(`neu${i}`)) throw new Error('edit not applied');
      }
      return times.slice(10);
    });

    console.log(`chart editor, 300 lines / 3,000 words, 6-minute song with 36,000 peaks (noisy shared machine)
  open → waveform drawn, first (module fetched):  ${ms(first)}
  requests of the first opening (start–end after opening):
${timeline}
  reload → waveform drawn, median of 5:          ${ms(median(reloads))} (target ≤ ${TARGET_WAVEFORM_MS} ms)
  text edit → laid out, median of 50:           ${ms(median(edits))}, p95 ${ms(p95(edits))} (target ≤ ${TARGET_EDIT_MS} ms)`);
    expect(edits.length).toBe(50);
  } finally {
    await browser.close();
    await harness.close();
    rmSync(outDir, { recursive: true, force: true });
  }
}, 120_000);
