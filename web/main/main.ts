import { loadAgentConnection } from '../shared/theme'
import './main.css'

export const BOOTSTRAP_ERROR = 'Не удалось подключить локальный сервис. Перезапустите Quellix.'

/** The only content of the page once it cannot start; there is no retry. */
export function showBootstrapError(): void {
  const root = document.getElementById('app')
  if (root === null) return
  const message = document.createElement('p')
  message.className = 'desktop-bootstrap-error'
  message.textContent = BOOTSTRAP_ERROR
  root.replaceChildren(message)
}

/** Connection first; only then the application, whose agent client takes the applied endpoint. */
export async function bootMainPage(): Promise<void> {
  try {
    await loadAgentConnection()
    const [vue, pinia, app] = await Promise.all([import('vue'), import('pinia'), import('./App.vue')])
    const root = document.getElementById('app')
    if (root === null) throw new Error('page shell has no #app element')
    vue.createApp(app.default).use(pinia.createPinia()).mount(root)
  } catch {
    showBootstrapError()
  }
}

void bootMainPage()
