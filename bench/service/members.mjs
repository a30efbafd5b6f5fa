// The local service with 200 simulated members in 40 bands of 5, all signed in with the change
// feed of their band's library open, on loopback, as its own process:
// - library load: each member loads its band's library (the page's two parallel reads, songs
//   and jobs) LOADS times, all members at once; p95. Anchor: the same load by one member alone
//   on the same service in this run (before the others sign in); ratio of the p95s.
// - change event: in every band at once a member registers a song; from the call's start to the
//   event at each of the band's 5 members; ROUNDS rounds; p95. Anchor: the same change heard by
//   one member alone; ratio of the p95s.
// Bounded: 200 members, 40 bands, every wait capped (the run fails rather than hangs).
// Run: scripts/service.sh --prepare && node bench/service/members.mjs
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = (name) => path.join(root, 'service/server/dist', name);
const { pageClient, startPostgres, tempDir } = await import(dist('testing/services.js'));

const BANDS = 40;
const PER_BAND = 5;
const LOADS = Number(process.env.BENCH_LOADS ?? 10);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const ALONE = 40; // loads and changes of the anchors
const EVENT_WAIT_MS = 10_000;
const PASSWORD = 'correct horse battery';
const BACKENDS = (process.env.BENCH_BACKENDS ?? 'pglite,pg').split(',');

const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const must = async (call) => {
  const { data, error } = await call;
  if (error) throw new Error(error.message ?? JSON.stringify(error));
  return data;
};

async function startService(databaseUrl) {
  // All 200 sign-ups come from loopback within a minute: no per-address sign-up limit here.
  const args = [dist('main.js'), '--data', path.join(tempDir(), 'data'), '--port', '0', '--signup-rate', '0'];
  if (databaseUrl) args.push('--database-url', databaseUrl);
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  return { ...JSON.parse(line), child };
}

let counter = 0;
async function member(service) {
  const client = pageClient(service.url, service.anonKey);
  const email = `member-${++counter}-${process.pid}@example.test`;
  const { data, error } = await client.auth.signUp({ email, password: PASSWORD });
  if (error) throw error;
  return { client, id: data.user.id };
}

const SONG_COLUMNS = 'id,group_id,title,artist,duration_ms,status,upload_complete,uploaded_by,original_path,error_message,chart_path,chart_version,instrumental_path,vocals_path,created_at';
const JOB_COLUMNS = 'id,group_id,song_id,session_id,status,progress,error_message,created_at';
async function loadLibrary(m) {
  const start = performance.now();
  await Promise.all([
    must(m.client.from('songs').select(SONG_COLUMNS).eq('group_id', m.band).order('created_at', { ascending: false })),
    must(m.client.from('jobs').select(JOB_COLUMNS).eq('group_id', m.band)),
  ]);
  return performance.now() - start;
}

/** Opens the member's library feed; arrivals go to `heard` (song id → times). */
function listen(m, heard) {
  return new Promise((resolve, reject) => {
    const channel = m.client.channel(`library-${m.band}-${m.id}`)
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'songs', filter: `group_id=eq.${m.band}` }, (payload) => {
        const list = heard.get(payload.new.id) ?? [];
        list.push(performance.now());
        heard.set(payload.new.id, list);
      })
      .subscribe((status) => (status === 'SUBSCRIBED' ? resolve(channel) : status !== 'CLOSED' && reject(new Error(status))));
  });
}

/** One change by `by`, heard by `listeners` members: their latencies from the call's start. */
async function change(by, listeners, heard) {
  const start = performance.now();
  const { id } = await must(by.client.rpc('register_song', {
    p_group: by.band, p_title: 'Lied', p_artist: 'Band', p_extension: 'wav', p_size: 10,
    p_digest: randomBytes(32).toString('hex'), p_language: 'de',
  }).single());
  const end = Date.now() + EVENT_WAIT_MS;
  while ((heard.get(id)?.length ?? 0) < listeners && Date.now() < end) await sleep(2);
  const times = heard.get(id) ?? [];
  if (times.length < listeners) throw new Error(`${times.length} of ${listeners} members heard a change`);
  return times.map((at) => at - start);
}

async function bench(backend) {
  const postgres = backend === 'pg' ? await startPostgres() : null;
  const service = await startService(postgres?.url);
  try {
    // Anchors: one member alone on the service.
    const alone = await member(service);
    alone.band = (await must(alone.client.from('groups').insert({ name: 'Allein' }).select('id').single())).id;
    const aloneHeard = new Map();
    const aloneChannel = await listen(alone, aloneHeard);
    for (let i = 0; i < 5; i++) await loadLibrary(alone); // warm-up
    const aloneLoads = [];
    for (let i = 0; i < ALONE; i++) aloneLoads.push(await loadLibrary(alone));
    const aloneEvents = [];
    for (let i = 0; i < ALONE; i++) aloneEvents.push(...(await change(alone, 1, aloneHeard)));
    await aloneChannel.unsubscribe();
    await alone.client.realtime.disconnect();

    // 40 bands of 5: a host makes the band, four members join by invite.
    const signUpStart = performance.now();
    const bands = await Promise.all(Array.from({ length: BANDS }, async (_, b) => {
      const host = await member(service);
      host.band = (await must(host.client.from('groups').insert({ name: `Band ${b}` }).select('id').single())).id;
      const members = [host];
      for (let i = 1; i < PER_BAND; i++) {
        const m = await member(service);
        const token = await must(host.client.rpc('create_group_invite', { p_group: host.band }));
        await must(m.client.rpc('join_group', { p_token: token }));
        m.band = host.band;
        members.push(m);
      }
      return members;
    }));
    const signUpSeconds = (performance.now() - signUpStart) / 1000;
    const everyone = bands.flat();
    const heard = new Map();
    const channels = await Promise.all(everyone.map((m) => listen(m, heard)));
    // Every band has a few songs to list.
    await Promise.all(bands.map(async (members) => { for (let i = 0; i < 3; i++) await change(members[0], PER_BAND, heard); }));

    const loads = [];
    await Promise.all(everyone.map(async (m) => { for (let i = 0; i < LOADS; i++) loads.push(await loadLibrary(m)); }));
    const events = [];
    for (let round = 0; round < ROUNDS; round++) {
      const latencies = await Promise.all(bands.map((members) => change(members[round % PER_BAND], PER_BAND, heard)));
      events.push(...latencies.flat());
      await sleep(200);
    }
    for (const channel of channels) await channel.unsubscribe();
    for (const m of everyone) await m.client.realtime.disconnect();
    return {
      backend, signUpSeconds,
      load: { p50: quantile(loads, 0.5), p95: quantile(loads, 0.95), n: loads.length, anchor: quantile(aloneLoads, 0.95) },
      event: { p50: quantile(events, 0.5), p95: quantile(events, 0.95), n: events.length, anchor: quantile(aloneEvents, 0.95) },
    };
  } finally {
    service.child.kill('SIGTERM');
    await once(service.child, 'exit');
    await postgres?.stop();
  }
}

const results = [];
for (const backend of BACKENDS) results.push(await bench(backend));
const ms = (value) => value.toFixed(1).padStart(8);
console.log(`${BANDS * PER_BAND} members in ${BANDS} bands, each with its library's change feed open`);
console.log('backend  figure          samples   p50 ms   p95 ms   anchor p95 (one member alone)   p95 ratio');
for (const r of results) {
  for (const [name, f] of [['library load', r.load], ['change event', r.event]]) {
    console.log(`${r.backend.padEnd(8)} ${name.padEnd(14)} ${String(f.n).padStart(8)} ${ms(f.p50)} ${ms(f.p95)} ${ms(f.anchor)}${' '.repeat(24)}${(f.p95 / f.anchor).toFixed(1).padStart(8)}`);
  }
  console.log(`${r.backend.padEnd(8)} (200 sign-ups and 160 joins took ${r.signUpSeconds.toFixed(1)} s)`);
}
