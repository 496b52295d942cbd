import { loadAgentConnection } from '../shared/theme'
import { overlaySurfaceFailed } from '../shared/native-bridge'
import '../shared/overlay-shell.css'

/** Connection first, then the application; a page that cannot start tells the host, which ends. */
export async function bootOverlayControlsPage(): Promise<void> {
  try {
    await loadAgentConnection()
    const [vue, app] = await Promise.all([import('vue'), import('./OverlayControlsApp.vue')])
    const root = document.getElementById('app')
    if (root === null) throw new Error('page shell has no #app element')
    document.documentElement.classList.add('overlay-document', 'overlay-controls-document')
    vue.createApp(app.default).mount(root)
  } catch {
    await overlaySurfaceFailed('controls').catch(() => {})
  }
}

void bootOverlayControlsPage()
