// Cold start of the desktop program to its loaded sign-in page, through WebKitWebDriver:
// each launch is a new process (the driver starts it, the session's end closes it); the
// time runs from asking the driver for a session to the sign-in page being shown.
// Programs are launched in turn, round after round, so both meet the same machine.
//   node installed_start.mjs --driver http://127.0.0.1:4444 --service <origin> --rounds N
//        [--screenshot file.png] <label>=<program> [<label>=<program> …]
// Prints one JSON line per program: {"figure":"cold start to sign-in page","label",…,"median_ms"}.
import { writeFileSync } from 'node:fs';

const SIGN_IN = 'Schön, dass du mitsingst.';
const options = { driver: 'http://127.0.0.1:4444', rounds: '9' };
const programs = [];
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i].startsWith('--')) options[argv[i].slice(2)] = argv[++i];
  else programs.push(argv[i].split('='));
}

async function driver(method, path, body) {
  const response = await fetch(options.driver + path, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(answer)}`);
  return answer.value;
}

/** One launch: milliseconds to the sign-in page; the page's text when it never came. */
async function launch(program, screenshot) {
  const started = performance.now();
  const session = await driver('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation', '--service', options.service] } } },
  });
  const id = session.sessionId;
  try {
    let text = '';
    while (performance.now() - started < 60_000) {
      text = await driver('POST', `/session/${id}/execute/sync`, { script: 'return document.body ? document.body.innerText : ""', args: [] });
      if (text.includes(SIGN_IN)) {
        const ms = performance.now() - started;
        if (screenshot) {
          // The page has painted its fonts a moment later.
          await new Promise((resolve) => setTimeout(resolve, 1500));
          writeFileSync(screenshot, Buffer.from(await driver('GET', `/session/${id}/screenshot`), 'base64'));
        }
        return ms;
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    throw new Error(`${program}: no sign-in page within 60 s; the page shows: ${text.slice(0, 400)}`);
  } finally {
    await driver('DELETE', `/session/${id}`).catch(() => {});
  }
}

// One launch of each first, not counted: whichever came first would meet its libraries not yet
// read from disk.
for (const [, program] of programs) await launch(program);
const times = new Map(programs.map(([label]) => [label, []]));
for (let round = 0; round < Number(options.rounds); round++) {
  for (const [label, program] of programs) {
    times.get(label).push(await launch(program, round === 0 && label === programs[0][0] ? options.screenshot : undefined));
  }
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
for (const [label, list] of times) {
  console.log(JSON.stringify({ figure: 'cold start to sign-in page', label, runs_ms: list.map(Math.round), median_ms: Math.round(median(list)) }));
}
if (programs.length === 2) {
  const [a, b] = programs.map(([label]) => median(times.get(label)));
  console.log(JSON.stringify({ figure: 'cold start ratio', of: `${programs[0][0]}/${programs[1][0]}`, ratio: Number((a / b).toFixed(3)), target: 1.05 }));
}
