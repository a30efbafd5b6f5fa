import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Benchmarks that drive the page in Chromium (bench/ui/*.run.ts): figures printed, no targets
// enforced. Run one at a time, alone on the machine.
export default defineConfig({
  test: {
    dir: fileURLToPath(new URL('../bench/ui/', import.meta.url)),
    include: ['**/*.run.ts'],
    globals: true,
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 60_000,
  },
});
