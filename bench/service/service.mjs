// Figures of the local service on PostgreSQL and on the embedded database: a procedure call
// (server_clock) and the library page's two parallel reads with 1, 8 and 50 signed-in clients
// at once, and sign-in time. Anchor: the same calls made directly on the database in this run
// (a pg connection per client; for the embedded database a PGlite in this process).
// Run: scripts/service.sh --prepare && node bench/service/service.mjs
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const server = path.join(root, 'service/server');
const dist = (name) => path.join(server, 'dist', name);
const require = createRequire(path.join(server, 'package.json'));
const pg = require('pg');
const { pageClient, startPostgres, tempDir } = await import(dist('testing/services.js'));
const { openPglite } = await import(dist('db/pglite.js'));
const { migrate } = await import(dist('migrate.js'));

const CLIENTS = [1, 8, 50];
const CALLS = Number(process.env.BENCH_CALLS ?? 40); // per client and figure
const SIGN_INS = 20;
const TARGET_P95 = { pg: 10, pglite: 25 };

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value) => value.toFixed(2).padStart(8);

async function startService(databaseUrl) {
  // 50 sign-ups from one address: the sign-up throttle is off for the bench.
  const args = [dist('main.js'), '--data', path.join(tempDir(), 'data'), '--port', '0', '--signup-rate', '0'];
  if (databaseUrl) args.push('--database-url', databaseUrl);
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  return { ...JSON.parse(line), child };
}

/** N users, each in a band of its own with one registered song. */
async function signUpUsers(service, count) {
  return Promise.all(Array.from({ length: count }, async (_, i) => {
    const client = pageClient(service.url, service.anonKey);
    const email = `bench-${i}-${Date.now()}@example.test`;
    const { data, error } = await client.auth.signUp({ email, password: 'correct horse battery' });
    if (error) throw error;
    const band = (await client.from('groups').insert({ name: `Band ${i}` }).select('id').single()).data.id;
    await client.rpc('register_song', { p_group: band, p_title: 'Song', p_artist: 'X', p_extension: 'mp3', p_size: 10, p_digest: i.toString(16).padStart(64, 'a'), p_language: 'de' });
    return { client, band, id: data.user.id, email };
  }));
}

/** Latencies of `call(user)` made CALLS times by each of `users` at once. */
async function measure(users, call) {
  const times = [];
  await Promise.all(users.map(async (user) => {
    await call(user); // warm-up
    for (let i = 0; i < CALLS; i++) {
      const start = performance.now();
      await call(user);
      times.push(performance.now() - start);
    }
  }));
  return { median: quantile(times, 0.5), p95: quantile(times, 0.95) };
}

const SONG_COLUMNS = 'id,group_id,title,artist,duration_ms,status,upload_complete,uploaded_by,original_path,error_message,chart_path,chart_version,instrumental_path,vocals_path,created_at';
const JOB_COLUMNS = 'id,group_id,song_id,session_id,status,progress,error_message,created_at';

const viaService = {
  clock: async ({ client }) => { const { error } = await client.rpc('server_clock'); if (error) throw error; },
  library: async ({ client, band }) => {
    const [songs, jobs] = await Promise.all([
      client.from('songs').select(SONG_COLUMNS).eq('group_id', band).order('created_at', { ascending: false }),
      client.from('jobs').select(JOB_COLUMNS).eq('group_id', band),
    ]);
    if (songs.error || jobs.error) throw songs.error ?? jobs.error;
  },
};

// The same statements as the service runs them, made directly on the database.
const claimsOf = (user) => ({ role: 'authenticated', sub: user.id, email: user.email, aud: 'authenticated' });
const ACT = "select set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)";
const SONGS_SQL = `select coalesce(json_agg(t), '[]')::text from (select ${SONG_COLUMNS} from public.songs where group_id = $1::uuid order by created_at desc) t`;
const JOBS_SQL = `select coalesce(json_agg(t), '[]')::text from (select ${JOB_COLUMNS} from public.jobs where group_id = $1::uuid) t`;

async function pgAnchor(url, users) {
  const pool = new pg.Pool({ connectionString: url, max: users.length });
  const tx = async (user, fn) => {
    const c = await pool.connect();
    try {
      await c.query('begin');
      await c.query(ACT, [JSON.stringify(claimsOf(user))]);
      await fn(c);
      await c.query('commit');
    } finally { c.release(); }
  };
  const figures = {
    clock: await measure(users, (user) => tx(user, (c) => c.query('select public.server_clock()'))),
    library: await measure(users, (user) => Promise.all([
      tx(user, (c) => c.query(SONGS_SQL, [user.band])), tx(user, (c) => c.query(JOBS_SQL, [user.band])),
    ])),
  };
  await pool.end();
  return figures;
}

async function pgliteAnchor(db, users) {
  const run = (user, sql, params = []) => db.transaction(claimsOf(user), (tx) => tx.query(sql, params));
  return {
    clock: await measure(users, (user) => run(user, 'select public.server_clock()')),
    library: await measure(users, (user) => Promise.all([run(user, SONGS_SQL, [user.band]), run(user, JOBS_SQL, [user.band])])),
  };
}

async function signInTimes(service, user) {
  const times = [];
  for (let i = 0; i < SIGN_INS; i++) {
    const client = pageClient(service.url, service.anonKey);
    const start = performance.now();
    const { error } = await client.auth.signInWithPassword({ email: user.email, password: 'correct horse battery' });
    if (error) throw error;
    times.push(performance.now() - start);
  }
  return { median: quantile(times, 0.5), p95: quantile(times, 0.95) };
}

const rows = [];
for (const backend of ['pg', 'pglite']) {
  const postgres = backend === 'pg' ? await startPostgres() : null;
  const service = await startService(postgres?.url);
  const users = await signUpUsers(service, Math.max(...CLIENTS));
  let anchorDb = null;
  if (backend === 'pglite') {
    // The anchor's own embedded database with the same schema and the same users' rows.
    anchorDb = await openPglite(path.join(tempDir(), 'anchor'));
    await migrate(anchorDb);
    await anchorDb.transaction(null, async (tx) => {
      for (const user of users) {
        await tx.query('insert into auth.users (id, email) values ($1, $2)', [user.id, user.email]);
        await tx.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(claimsOf(user))]);
        await tx.query("insert into public.groups (id, name, owner_id) values ($1, 'Band', $2)", [user.band, user.id]);
      }
    });
  }
  for (const count of CLIENTS) {
    const group = users.slice(0, count);
    const direct = backend === 'pg' ? await pgAnchor(postgres.url, group) : await pgliteAnchor(anchorDb, group);
    for (const [name, call] of Object.entries(viaService)) {
      const figure = await measure(group, call);
      rows.push({ backend, clients: count, call: name, ...figure, anchorP95: direct[name].p95, ratio: figure.p95 / direct[name].p95 });
    }
  }
  const signIn = await signInTimes(service, users[0]);
  rows.push({ backend, clients: 1, call: 'sign-in', ...signIn });
  service.child.kill('SIGTERM');
  await once(service.child, 'exit');
  await anchorDb?.close();
  await postgres?.stop();
}

console.log('backend  clients  call         median ms   p95 ms   anchor p95   p95 ratio   target');
for (const row of rows) {
  const target = row.call === 'clock' && row.clients === 8 ? `p95 ≤ ${TARGET_P95[row.backend]} ms${row.p95 <= TARGET_P95[row.backend] ? '' : ' MISSED'}` : row.ratio !== undefined ? 'ratio ≤ 3' : '';
  console.log(`${row.backend.padEnd(8)} ${String(row.clients).padStart(7)}  ${row.call.padEnd(10)} ${ms(row.median)}  ${ms(row.p95)}  ${row.anchorP95 !== undefined ? ms(row.anchorP95) : '        '}    ${row.ratio !== undefined ? row.ratio.toFixed(1).padStart(8) : '        '}   ${target}`);
}
