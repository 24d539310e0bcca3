import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The application module loads only once the entry has run (the development stand-in must come
// first), so the page asks for it and its imports beside the entry instead of after it.
function preloadApplication(): Plugin {
  return {
    name: 'qovmark-preload-application',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        const files = new Set<string>();
        for (const chunk of Object.values(context.bundle ?? {})) {
          if (chunk.type !== 'chunk' || !chunk.facadeModuleId?.endsWith('/src/app/App.tsx')) continue;
          for (const file of [chunk.fileName, ...chunk.imports]) files.add(file);
        }
        return [...files]
          .filter((file) => !html.includes(`/${file}"`))
          .map((file) => ({
            tag: 'link',
            attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` },
            injectTo: 'head' as const,
          }));
      },
    },
  };
}

// The build writes where QOV_UI_OUT says (the CMake build folder), else to dist/.
export default defineConfig({
  base: '/',
  plugins: [preloadApplication()],
  // The hosted domain whose accounts get the cloud features, as the program's build has it.
  define: { __QOV_ORG_DOMAIN__: JSON.stringify(process.env.QOV_ORGANISATION_DOMAIN ?? '') },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.QOV_UI_OUT ?? 'dist',
    emptyOutDir: true,
    target: ['chrome123', 'safari17.5'],
    reportCompressedSize: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // The rendering layer and the platform flag form the shared module the entry preloads.
        manualChunks: (id) =>
          id.includes('/node_modules/preact/') || id.endsWith('/src/runtime.ts')
            ? 'runtime'
            : undefined,
      },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    include: ['test/unit/**/*.test.ts'],
    environment: 'node',
    // Local-time formats are checked in a zone with daylight saving.
    env: { TZ: 'America/New_York' },
  },
});
