import { defineConfig } from 'vitest/config';

// Browser tests: the built interface in headless chromium, and in WebKitGTK (test/webkit), one
// file at a time.
export default defineConfig({
  // Apart from the unit run's, which may run at the same time.
  cacheDir: 'node_modules/.vite-browser',
  test: {
    include: ['test/browser/**/*.test.ts', 'test/webkit/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
