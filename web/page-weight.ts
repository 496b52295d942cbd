// A build step that prints, per page, the JavaScript it loads beyond Vue and Pinia, in KB gzip: the entry,
// its static imports and what its dynamic imports bring, each module counted once.
import { gzipSync } from 'node:zlib'
import type { Plugin } from 'vite'

const FRAMEWORK_CHUNKS = new Set(['vue', 'runtime-dom', 'runtime-core', 'pinia'])

interface ChunkInfo {
  type: 'chunk'
  name: string
  code: string
  isEntry: boolean
  imports: string[]
  dynamicImports: string[]
}

export function pageWeight(): Plugin {
  return {
    name: 'quellix-page-weight',
    apply: 'build',
    writeBundle(_options, bundle) {
      const chunks = new Map<string, ChunkInfo>()
      for (const [file, item] of Object.entries(bundle)) {
        if (item.type === 'chunk') chunks.set(file, item as unknown as ChunkInfo)
      }
      const lines: string[] = []
      for (const [file, entry] of chunks) {
        if (!entry.isEntry) continue
        const seen = new Set<string>()
        const visit = (name: string) => {
          const chunk = chunks.get(name)
          if (chunk === undefined || seen.has(name)) return
          seen.add(name)
          for (const next of [...chunk.imports, ...chunk.dynamicImports]) visit(next)
        }
        visit(file)
        let bytes = 0
        for (const name of seen) {
          const chunk = chunks.get(name)!
          if (!FRAMEWORK_CHUNKS.has(chunk.name)) bytes += gzipSync(chunk.code, { level: 9 }).length
        }
        lines.push(`  ${entry.name.padEnd(16)} ${(bytes / 1024).toFixed(1).padStart(6)} KB gzip`)
      }
      console.log(`page JavaScript beyond Vue and Pinia (target at most 30 KB gzip):\n${lines.join('\n')}`)
    },
  }
}
