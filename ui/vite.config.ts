import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { chartValidator } from './shared/chart/validatorPlugin.ts';

// The default service is a build setting: LYRAFOLD_DEFAULT_SERVICE=https://host (an HTTPS
// origin without path). Its configuration endpoint is <origin>/app-config.json.
export const DEFAULT_SERVICE = process.env.LYRAFOLD_DEFAULT_SERVICE ?? 'https://api.lyrafold.app';

// The one version of Lyrafold, shared with the program and the packages.
export const VERSION = readFileSync(new URL('../VERSION', import.meta.url), 'utf8').trim();

function checkedServiceOrigin(address: string): string {
  const url = new URL(address);
  if (url.protocol !== 'https:' || url.origin !== address) {
    throw new Error(`LYRAFOLD_DEFAULT_SERVICE must be an HTTPS origin without a trailing slash, not ${address}`);
  }
  return address;
}

export default defineConfig({
  base: '/',
  plugins: [react(), chartValidator()],
  define: {
    __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify(checkedServiceOrigin(DEFAULT_SERVICE)),
    __LYRAFOLD_VERSION__: JSON.stringify(VERSION),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The window's content policy allows scripts from the page's own origin only; module
    // preloading is native in every engine the page runs in.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/main-[hash].js',
        // The icons shared by the pages loaded on demand form their own small module.
        chunkFileNames: (chunk) =>
          chunk.moduleIds.length > 0 && chunk.moduleIds.every((id) => id.includes('/node_modules/lucide-react/'))
            ? 'assets/icons-[hash].js'
            : 'assets/[name]-[hash].js',
      },
    },
  },
});
