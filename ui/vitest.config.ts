import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.ts';

// Unit tests: plain functions and the store, in Node, with the same build settings as the page.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ['app/**/*.test.ts', 'charts/**/*.test.ts', 'service/**/*.test.ts', 'sessions/**/*.test.ts'],
      environment: 'node',
    },
  }),
);
