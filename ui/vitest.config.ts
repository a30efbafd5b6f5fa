import { configDefaults, defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.ts';

/** Never searched for tests: installed packages, build output and the lint tools. */
export const NOT_SOURCES = ['**/node_modules/**', 'dist/**', 'lint/**'];

// Unit tests: every `*.test.ts(x)` of the whole tree except the browser, desktop and band-server tests, in Node, with
// the same build settings as the page.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ['**/*.test.{ts,tsx}'],
      exclude: [...configDefaults.exclude, ...NOT_SOURCES, '**/*.browser.test.{ts,tsx}', '**/*.desktop.test.{ts,tsx}', '**/*.bandserver.test.{ts,tsx}'],
      environment: 'node',
    },
  }),
);
