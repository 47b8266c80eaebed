import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { fileURLToPath, URL } from 'node:url'

// The backend serves the build from its own root, so assets are referenced
// absolutely ("/assets/..."). During `npm run dev`, set VELMORA_BRIDGE to the
// URL of a running `velmora --serve` to forward the bridge to it.
const bridge = process.env.VELMORA_BRIDGE

export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    chunkSizeWarningLimit: 2000,
  },
  server: bridge
    ? { proxy: { '/bridge': { target: bridge, changeOrigin: true } } }
    : undefined,
  test: {
    environment: 'happy-dom',
    include: ['src/**/__tests__/**/*.test.ts'],
  },
})
