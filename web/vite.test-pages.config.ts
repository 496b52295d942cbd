// The test-only pages (not shipped): built from the same shared modules as the product pages, with the
// same settings, into a folder of their own that the asset server adds to the embedded table.
import { fileURLToPath, URL } from 'node:url'
import { mergeConfig } from 'vite'
import base from './vite.config'

const page = (file: string) => fileURLToPath(new URL(file, import.meta.url))

export default mergeConfig(base, {
  build: {
    rollupOptions: {
      input: {
        wrappers: page('./test-pages/wrappers.html'),
        gallery: page('./test-pages/gallery.html'),
        mainSwitches: page('./test-pages/main-switches.html'),
        'game-mode': page('./test-pages/game-mode.html'),
        updater: page('./test-pages/updater.html'),
      },
    },
  },
})
