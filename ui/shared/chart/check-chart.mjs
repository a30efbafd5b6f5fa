// Runs the page's own chart check of a chart to store on chart files: `node shared/chart/check-chart.mjs <file>…` (from ui/).
// Prints "ok" or the check's German message per file; the exit status is 1 when any fails.
// Other programs (the processing worker's tests) use it so that there is one chart check.
/* global process, console, URL */
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';

const root = fileURLToPath(new URL('../..', import.meta.url));
const server = await createServer({
  root,
  configFile: `${root}/vite.config.ts`,
  logLevel: 'error',
  appType: 'custom',
  server: { middlewareMode: true, hmr: false, ws: false },
});
let failed = false;
try {
  const { validateChartForSaving } = await server.ssrLoadModule('/shared/chart/chart.ts');
  for (const file of process.argv.slice(2)) {
    try {
      validateChartForSaving(JSON.parse(await readFile(file, 'utf8')));
      console.log('ok');
    } catch (error) {
      failed = true;
      console.log(error instanceof Error ? error.message : String(error));
    }
  }
} finally {
  await server.close();
}
process.exit(failed ? 1 : 0);
