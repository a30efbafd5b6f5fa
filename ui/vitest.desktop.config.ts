import { configDefaults, defineConfig } from 'vitest/config';
import { NOT_SOURCES } from './vitest.config.ts';

// Desktop end-to-end tests: every `*.desktop.test.ts` drives the real program through
// WebKitWebDriver on a private display and PipeWire server, one file at a time.
export default defineConfig({
  test: {
    include: ['**/*.desktop.test.{ts,tsx}'],
    exclude: [...configDefaults.exclude, ...NOT_SOURCES],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 180_000,
  },
});
