/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { pageWeight } from './page-weight'

const page = (file: string) => fileURLToPath(new URL(file, import.meta.url))
const sharedDir = page('./shared/')

// The shell's build-time configuration holds the image CDN once: its policy allows it, the pages address it.
const appConfig = JSON.parse(readFileSync(page('../config/app.json'), 'utf8'))
const imageCdnOrigin: string = appConfig.security.imageCdnOrigin

// Each of these gets a chunk of its own so the native side can list and hash them by name. The Vue runtime
// is three modules: its entry, the document runtime and the core runtime (which the shared modules and
// Pinia need without the document part).
const vendorChunks: Array<[RegExp, string]> = [
  [/[\\/]node_modules[\\/]vue[\\/]/, 'vue'],
  [/[\\/]node_modules[\\/]@vue[\\/]runtime-dom[\\/]/, 'runtime-dom'],
  [/[\\/]node_modules[\\/]@vue[\\/](shared|reactivity|runtime-core)[\\/]/, 'runtime-core'],
  // The SFC export helper is a few bytes of glue; it rides with the core runtime rather than alone.
  [/^\0plugin-vue:export-helper$/, 'runtime-core'],
  [/[\\/]node_modules[\\/](pinia|@vue[\\/]devtools-[^\\/]+)[\\/]/, 'pinia'],
]

export default defineConfig({
  base: '/',
  plugins: [vue(), pageWeight()],
  define: {
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
    __IMAGE_CDN_ORIGIN__: JSON.stringify(imageCdnOrigin),
  },
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    // WebKitGTK 2.50 handles ES2022 and <link rel="modulepreload"> natively.
    target: 'es2022',
    // Terser packs the pages about 4 % smaller than esbuild after gzip; the Safari 10 workarounds it adds by
    // default are for an engine the pages never meet.
    minify: 'terser',
    terserOptions: { compress: { passes: 3 }, safari10: false },
    sourcemap: false,
    // The shell embeds files by name; a data: URL would bypass that table.
    assetsInlineLimit: 0,
    // The polyfill would only add a shared chunk for a feature the engine already has.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        // Keys name the entry chunks; the pages keep their own file names.
        main: page('./index.html'),
        overlay: page('./overlay.html'),
        overlayControls: page('./overlay-controls.html'),
      },
      output: {
        // Alphanumeric tags keep "<name>-<tag>.<ext>" unambiguous for the asset embedder.
        hashCharacters: 'base36',
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
        manualChunks(id) {
          // The loader that requests a dynamic import's modules and style sheets once per page belongs to
          // the connection layer, which every page loads first.
          if (id === '\0vite/preload-helper.js') return 'theme'
          // Shared page modules keep their own file name instead of a merged "index" chunk.
          if (id.startsWith(sharedDir) && /\.ts$/.test(id)) {
            return id.slice(sharedDir.length).replace(/\.ts$/, '')
          }
          for (const [pattern, name] of vendorChunks) {
            if (pattern.test(id)) return name
          }
          return undefined
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // Local dates print alike on every machine.
    env: { TZ: 'Europe/Moscow' },
  },
})
