import { configDefaults, defineConfig } from 'vitest/config';
import { NOT_SOURCES } from './vitest.config.ts';

// Browser tests: every `*.browser.test.ts` of the whole tree drives the built page in
// Debian's Chromium, one file at a time.
export default defineConfig({
  test: {
    include: ['**/*.browser.test.{ts,tsx}'],
    exclude: [...configDefaults.exclude, ...NOT_SOURCES],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
