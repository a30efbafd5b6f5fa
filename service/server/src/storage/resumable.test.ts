// A 40 MB take uploaded as the page uploads it, with its connection cut twice mid-way and the
// service restarted at the second cut: the client resumes from the stored offset each time and
// the object arrives byte-exact.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { test } from 'node:test';
import { makeBand, must, registerTake } from '../testing/band.js';
import { startCuttingProxy } from '../testing/proxy.js';
import { startTestService } from '../testing/services.js';
import { MemoryUrlStorage, startUpload } from '../testing/tus.js';

const sha256 = (data: Buffer) => createHash('sha256').update(data).digest('hex');

test('a 40 MB upload cut twice, with a restart, resumes and arrives byte-exact', async () => {
  let service = await startTestService();
  const port = Number(new URL(service.url).port);
  const proxy = await startCuttingProxy(port);
  try {
    const band = await makeBand(service);
    const take = await registerTake(band.host, band.session, band.hostLine, 13_981_000);
    const data = randomBytes(take.bytes);

    let restarted: Promise<void> | undefined;
    let cuts = 0;
    proxy.cutAt = [15_000_000, 30_000_000];
    proxy.onCut = () => {
      if (++cuts !== 2) return;
      restarted = (async () => {
        await service.stop();
        service = await startTestService({ dataDir: service.dataDir, port });
      })();
    };
    const percents: number[] = [];
    const running = await startUpload({
      baseUrl: proxy.url, anonKey: service.ctx.keys.anonKey, client: band.host.client, bucket: 'takes', path: take.path,
      data, fingerprintId: take.id, urlStorage: new MemoryUrlStorage(),
      onProgress: (sent, total) => percents.push(Math.round((sent / total) * 100)),
    });
    await running.completion;
    await restarted;
    assert.equal(cuts, 2);
    assert.ok(proxy.sent < take.bytes * 1.1, `resumed from the stored offset: ${proxy.sent} bytes sent for ${take.bytes}`);
    assert.equal(percents.at(-1), 100);

    await must(band.host.client.rpc('complete_take_upload', { p_take: take.id }));
    const { signedUrl } = await must(band.host.client.storage.from('takes').createSignedUrl(take.path, 300));
    const stored = Buffer.from(await (await fetch(signedUrl)).arrayBuffer());
    assert.equal(stored.length, data.length);
    assert.equal(sha256(stored), sha256(data));
  } finally {
    await proxy.close();
    await service.stop();
  }
});
