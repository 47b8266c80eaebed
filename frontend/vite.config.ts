import { defineConfig } from 'vitest/config'
import type { Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath, URL } from 'node:url'

// The backend serves the build from its own root, so assets are referenced
// absolutely ("/assets/..."). During `npm run dev`, set VELMORA_BRIDGE to the
// URL of a running `velmora --serve` to forward the bridge to it.
const bridge = process.env.VELMORA_BRIDGE

// Icons come one by one from their own modules of lucide-vue-next: the
// package's index re-exports every icon (some 1,700, with their aliases),
// which the dev server and every test run would otherwise load whole.
// Components keep writing `import { X } from 'lucide-vue-next'` (typed by the
// package); this rewrites each such import into one import per icon, with the
// names resolved through the index's own export lines. A name the index does
// not map to an icon module keeps its import from the index.
function lucidePerIcon(): Plugin {
  const PKG = 'lucide-vue-next'
  let files: Map<string, string> | undefined
  const iconFiles = () => {
    if (files) return files
    files = new Map()
    const esm = join(dirname(createRequire(import.meta.url).resolve(PKG)), '../esm')
    const index = readFileSync(join(esm, 'lucide-vue-next.js'), 'utf8')
    for (const m of index.matchAll(/export \{([^}]*)\} from '\.\/icons\/([a-z0-9-]+\.js)'/g)) {
      for (const spec of m[1].matchAll(/default as (\w+)/g)) files.set(spec[1], `${PKG}/dist/esm/icons/${m[2]}`)
    }
    return files
  }
  const IMPORT = /import\s*\{([^}]*)\}\s*from\s*['"]lucide-vue-next['"];?/g
  return {
    name: 'velmora:lucide-per-icon',
    enforce: 'post',
    transform(code, id) {
      if (id.includes('/node_modules/') || !code.includes(PKG)) return null
      let changed = false
      const out = code.replace(IMPORT, (whole, names: string) => {
        const single: string[] = []
        const rest: string[] = []
        for (const raw of names.split(',')) {
          const spec = raw.trim()
          if (!spec) continue
          const [name, local = name] = spec.split(/\s+as\s+/).map((x) => x.trim())
          const file = iconFiles().get(name)
          if (file) single.push(`import ${local} from '${file}';`)
          else rest.push(spec)
        }
        if (single.length === 0) return whole
        changed = true
        if (rest.length > 0) single.push(`import { ${rest.join(', ')} } from '${PKG}';`)
        return single.join(' ')
      })
      return changed ? { code: out, map: null } : null
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss(), lucidePerIcon()],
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
