import { loadAgentConnection } from '../shared/theme'
import { overlaySurfaceFailed } from '../shared/native-bridge'
import '../shared/overlay-shell.css'

/** Connection first, then the application; a page that cannot start tells the host, which ends. */
export async function bootOverlayPage(): Promise<void> {
  try {
    await loadAgentConnection()
    const [vue, app] = await Promise.all([import('vue'), import('./OverlayApp.vue')])
    const root = document.getElementById('app')
    if (root === null) throw new Error('page shell has no #app element')
    document.documentElement.classList.add('overlay-document')
    const application = vue.createApp(app.default)
    application.mount(root)
    // Closing the page tears the application down, so its last words (empty advice bounds) reach the host.
    window.addEventListener('pagehide', () => application.unmount(), { once: true })
  } catch {
    await overlaySurfaceFailed('content').catch(() => {})
  }
}

void bootOverlayPage()
