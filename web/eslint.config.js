import js from '@eslint/js'
import { defineConfig, globalIgnores } from 'eslint/config'
import prettierConfig from 'eslint-config-prettier/flat'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'
import tseslint from 'typescript-eslint'

export default defineConfig(
  globalIgnores(['dist/**', 'node_modules/**', 'coverage/**']),
  js.configs.recommended,
  tseslint.configs.recommended,
  pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: {
      parserOptions: { parser: tseslint.parser, extraFileExtensions: ['.vue'] },
    },
  },
  {
    files: ['shared/**', 'main/**', 'overlay/**', 'overlay-controls/**', 'tests/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['*.config.{js,ts}', 'e2e/**'],
    languageOptions: { globals: globals.node },
  },
  {
    // The shared controls carry the kit's own one-word names (Button, Card, Dialog, ...).
    files: ['main/ui/**/*.vue'],
    rules: { 'vue/multi-word-component-names': 'off' },
  },
  // Formatting belongs to Prettier; drop the stylistic rules that would fight it.
  prettierConfig,
)
