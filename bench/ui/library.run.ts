// Library figures in Debian's Chromium against the real local service (the built page in
// ui/dist, the service's build): how long a procedure call by one member takes to show in
// another member's song list (change feed, loopback), and how fast the page's own SHA-256
// hashes a 250 MiB song file before registering it.
// Run: cd ui && npx vitest run --config vitest.bench.config.ts library
// (globals: this file lives outside ui/ and resolves nothing of its own.)
import { createHash } from 'node:crypto';
import { closeSync, createReadStream, mkdtempSync, openAsBlob, openSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileDigest } from '../../ui/library/digest';
import { launch, startHarness } from '../../ui/tests/harness';
import { startLocalService } from '../../ui/tests/localService';
import { bandId, foundBand, inviteLink, joinBand, signUp } from '../../ui/tests/liveBand';

const CHANGES = 20;
const AIM_FEED_MS = 300;
const AIM_DIGEST_MB_S = 150;
const DIGEST_ROUNDS = 3;
const FILE_BYTES = 262_144_000;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const mbPerS = (bytes: number, ms: number) => bytes / 1e6 / (ms / 1000);

/** A file of `bytes` bytes with varied content, written in 1 MiB blocks. */
function bigFile(path: string, bytes: number): void {
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i++) block[i] = (i * 2654435761) >>> 24;
  const fd = openSync(path, 'w');
  for (let written = 0; written < bytes; written += block.length) writeSync(fd, block, 0, Math.min(block.length, bytes - written));
  closeSync(fd);
}

async function nodeDigestMs(path: string): Promise<number> {
  const started = performance.now();
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path, { highWaterMark: 4 << 20 })) hash.update(chunk as Buffer);
  hash.digest('hex');
  return performance.now() - started;
}

it('prints the library figures', async () => {
  const harness = await startHarness();
  const [service, browser] = await Promise.all([startLocalService({ webOrigins: [harness.origin] }), launch()]);
  const files = mkdtempSync(join(tmpdir(), 'lyrafold-bench-library-'));
  try {
    const watcher = await signUp(browser, harness, service, 'watcher');
    const caller = await signUp(browser, harness, service, 'caller');
    await foundBand(watcher.page, 'Messband');
    await joinBand(caller.page, await inviteLink(watcher.page), 'Messband');
    const group = await bandId(service, caller, 'Messband');
    const token = await caller.token();
    await watcher.page.getByText('Eure Setlist 0').waitFor();

    // Procedure call by one member → the row in the other member's list.
    const delays: number[] = [];
    for (let i = 0; i < CHANGES; i++) {
      const title = `Messung ${i}`;
      await watcher.page.evaluate((wanted) => {
        (window as unknown as { __shown: Promise<number> }).__shown = new Promise((resolve) => {
          const seen = () => document.querySelector(`li.song-row[aria-label="${wanted}"]`) !== null;
          const observer = new MutationObserver(() => {
            if (!seen()) return;
            observer.disconnect();
            resolve(Date.now());
          });
          observer.observe(document.body, { childList: true, subtree: true, attributes: true });
        });
      }, title);
      const called = Date.now();
      await service.rest(token, '/rpc/register_song', {
        p_group: group, p_title: title, p_artist: '', p_extension: 'mp3', p_size: 10, p_digest: i.toString(16).padStart(64, '0'), p_language: 'de',
      });
      const shown = await watcher.page.evaluate(() => (window as unknown as { __shown: Promise<number> }).__shown);
      delays.push(shown - called);
    }

    // The page's SHA-256 of a 250 MiB file: from the click on "Song hochladen" to the
    // registration request, which carries the digest (it is refused here; nothing is uploaded).
    const path = join(files, 'gross.mp3');
    bigFile(path, FILE_BYTES);
    const { page, context } = watcher.o;
    let registered = 0;
    await context.route(
      (url) => url.pathname === '/rest/v1/rpc/register_song',
      (route) => {
        registered = Date.now();
        return route.abort('failed');
      },
    );
    await page.getByLabel('Audiodatei').setInputFiles(path);
    // Rounds alternating with the anchors, so a change in the machine's load hits both alike.
    const pageMs: number[] = [];
    const opensslMs: number[] = [];
    for (let round = 0; round < DIGEST_ROUNDS; round++) {
      const clicked = Date.now();
      await page.getByRole('button', { name: 'Song hochladen' }).click();
      await expect.poll(() => registered > clicked, { timeout: 60_000, interval: 20 }).toBe(true);
      pageMs.push(registered - clicked);
      opensslMs.push(await nodeDigestMs(path));
      await page.getByRole('alert').waitFor({ timeout: 10_000 });
    }
    const sameCodeStarted = performance.now();
    await fileDigest(await openAsBlob(path));
    const sameCodeMs = performance.now() - sameCodeStarted;

    const feed = median(delays);
    const rates = pageMs.map((ms) => mbPerS(FILE_BYTES, ms));
    const anchors = opensslMs.map((ms) => mbPerS(FILE_BYTES, ms));
    const range = (xs: number[]) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;
    console.log(
      [
        `change feed, procedure call → other member's list: median ${feed} ms, min ${Math.min(...delays)} ms, max ${Math.max(...delays)} ms over ${CHANGES} changes (aim ≤ ${AIM_FEED_MS} ms)`,
        `SHA-256 of 250 MiB in the page: median ${median(pageMs)} ms, ${mbPerS(FILE_BYTES, median(pageMs)).toFixed(0)} MB/s, ${range(rates)} MB/s over ${DIGEST_ROUNDS} rounds (aim ≥ ${AIM_DIGEST_MB_S} MB/s)`,
        `  anchor, OpenSSL in Node on the same file between the rounds: median ${mbPerS(FILE_BYTES, median(opensslMs)).toFixed(0)} MB/s, ${range(anchors)} MB/s; page ÷ OpenSSL ${(median(opensslMs) / median(pageMs)).toFixed(2)}`,
        `  the page's hashing code in Node (same engine, no page): ${sameCodeMs.toFixed(0)} ms, ${mbPerS(FILE_BYTES, sameCodeMs).toFixed(0)} MB/s`,
      ].join('\n'),
    );
  } finally {
    await browser.close();
    await harness.close();
    await service.stop();
    rmSync(files, { recursive: true, force: true });
  }
});
