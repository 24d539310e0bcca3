import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The page's benchmarks (bench/page_waits.sh runs them): the page tests' harness, one file at a
// time, the figures printed as they come.
export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  cacheDir: 'node_modules/.vite-bench',
  test: {
    include: ['bench/*.ts'],
    exclude: ['bench/vitest.config.ts'],
    environment: 'node',
    fileParallelism: false,
    reporters: ['verbose'],
  },
});
