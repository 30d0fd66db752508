import { defineConfig } from 'vitest/config';

// `npm run dev` serves the UI with hot reload and forwards the API to a running `quorvane dev`.
const apiTarget = process.env.QUORVANE_DEV_SERVER ?? 'http://127.0.0.1:7001';

export default defineConfig({
  base: '/',
  server: {
    host: '127.0.0.1',
    proxy: { '/query': { target: apiTarget, ws: true } },
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // The server embeds dist/ verbatim: one script, one style sheet, no split chunks, no inlined
    // assets that would need a loader of their own.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
