/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath, URL } from 'node:url';
import { bundledIcons } from './icons.plugin';

export default defineConfig({
  plugins: [vue(), bundledIcons()],
  resolve: {
    alias: {
      '@': fileURLToPath(new URL('./src', import.meta.url)),
      '@settings': fileURLToPath(new URL('../config/settings.json', import.meta.url)),
    },
  },
  server: { fs: { allow: ['..'] } },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022', chunkSizeWarningLimit: 900 },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    setupFiles: ['tests/unit/setup.ts'],
    // The default build has no maker's addresses; the tests cover the configured build.
    alias: { '@settings': fileURLToPath(new URL('./tests/settings.ts', import.meta.url)) },
  },
});
