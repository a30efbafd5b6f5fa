import { configDefaults, defineConfig } from 'vitest/config';
import { NOT_SOURCES } from '../../vitest.config.ts';

// The member's side of the two-host test, run only by scripts/band-server-test.sh inside the
// member's network namespace (it names the files to run, in order).
export default defineConfig({
  test: {
    include: ['**/*.bandserver.test.ts'],
    exclude: [...configDefaults.exclude, ...NOT_SOURCES],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 60_000,
  },
});
