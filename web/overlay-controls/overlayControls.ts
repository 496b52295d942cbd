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
    const application = vue.createApp(app.default)
    application.mount(root)
    // Closing the page tears the application down: the heartbeat stops and the socket closes.
    window.addEventListener('pagehide', () => application.unmount(), { once: true })
  } catch {
    await overlaySurfaceFailed('controls').catch(() => {})
  }
}

void bootOverlayControlsPage()
