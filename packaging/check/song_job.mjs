// Inside the clean root, on the shipped Node.js runtime: a member signs up, makes a band,
// uploads a small generated song, and the installed worker must turn it ready.
//   node song_job.mjs <service url> <ready-line file>
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';

const [url, readyFile] = process.argv.slice(2);
const ready = JSON.parse(readFileSync(readyFile, 'utf8').split('\n')[0]);
const { anonKey } = ready;
// The ready line names the owner-only file with the service-role key (this check runs as root).
const serviceRoleKey = readFileSync(ready.serviceRoleKeyFile, 'utf8').trim();

async function call(method, path, token, body, headers = {}) {
  const raw = body instanceof Uint8Array;
  const response = await fetch(url + path, {
    method,
    headers: {
      apikey: token === serviceRoleKey ? serviceRoleKey : anonKey,
      authorization: `Bearer ${token}`,
      ...(body === undefined || raw ? {} : { 'content-type': 'application/json' }),
      ...headers,
    },
    body: body === undefined ? undefined : raw ? body : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text === '' ? null : JSON.parse(text);
}

/** Four seconds of stereo 48 kHz WAV: a hummed voice in two phrases over two chords. */
function song() {
  const rate = 48000, frames = 4 * rate, data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const t = i / rate, sung = (t > 0.5 && t < 1.7) || (t > 2.2 && t < 3.6);
    let voice = 0;
    for (let k = 1; k <= 6; k++) voice += sung ? Math.sin(2 * Math.PI * 220 * k * t) / k : 0;
    data.writeInt16LE(Math.round((0.25 * voice + 0.08 * Math.sin(2 * Math.PI * 261.63 * t)) * 12000), i * 4);
    data.writeInt16LE(Math.round((0.25 * voice + 0.08 * Math.sin(2 * Math.PI * 329.63 * t)) * 12000), i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 4, 28); header.writeUInt16LE(4, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

const started = Date.now();
const session = await call('POST', '/auth/v1/signup', anonKey, { email: 'saenger@example.test', password: 'ein-langes-passwort' });
const token = session.access_token;
const [group] = await call('POST', '/rest/v1/groups', token, { name: 'Prüfband' }, { prefer: 'return=representation' });
const bytes = song();
const registered = [await call('POST', '/rest/v1/rpc/register_song', token, {
  p_group: group.id, p_title: 'Prüflied', p_artist: 'Band', p_extension: 'wav', p_size: bytes.length,
  p_digest: createHash('sha256').update(bytes).digest('hex'), p_language: 'de',
})].flat()[0];
await call('POST', `/storage/v1/object/songs/${registered.original_path}`, token, bytes, { 'content-type': 'audio/wav' });
await call('POST', '/rest/v1/rpc/complete_song_upload', token, { p_song: registered.id });

for (;;) {
  const [row] = await call('GET', `/rest/v1/songs?id=eq.${registered.id}&select=status,error_message,chart_path,vocals_path`, token);
  if (row.status === 'ready') {
    console.log(`song job done in ${((Date.now() - started) / 1000).toFixed(1)} s: ${JSON.stringify(row)}`);
    break;
  }
  if (row.status !== 'processing' && row.status !== 'uploaded') {
    throw new Error(`the song ended as ${JSON.stringify(row)}`);
  }
  if (Date.now() - started > 180_000) throw new Error(`the song job did not finish in 3 minutes: ${JSON.stringify(row)}`);
  await new Promise((resolve) => setTimeout(resolve, 500));
}
