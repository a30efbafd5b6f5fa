import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Benchmarks that drive the real program on the desktop tests' set-up (bench/shell/*.run.ts):
// figures printed, no targets enforced. Run alone on the machine, under a display.
export default defineConfig({
  test: {
    dir: fileURLToPath(new URL('../bench/shell/', import.meta.url)),
    include: ['**/*.run.ts'],
    globals: true,
    environment: 'node',
    fileParallelism: false,
    testTimeout: 3_600_000,
    hookTimeout: 600_000,
  },
});
