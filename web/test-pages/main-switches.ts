// Test-only page, never shipped: the main page's state with buttons for the voice and overlay switches in
// place of the home screen, so the browser tests can drive them through the real modules.
import { createApp, defineComponent, h } from 'vue'
import { createPinia } from 'pinia'
import '../shared/theme.css'
import { loadAgentConnection } from '../shared/theme'

// The typed client takes its address when its module loads, so the connection comes first, as in the product.
await loadAgentConnection()
const { useMainPage } = await import('../main/main-page')

const Probe = defineComponent({
  setup() {
    const page = useMainPage()
    const button = (id: string, run: () => Promise<void>) =>
      h('button', { id, onClick: () => void run() }, id)
    return () =>
      h('div', [
        button('voice-off', () => page.setVoiceEnabled(false)),
        button('voice-on', () => page.setVoiceEnabled(true)),
        button('overlay-off', () => page.setOverlayPresence(false)),
        button('overlay-on', () => page.setOverlayPresence(true)),
        h('p', { id: 'banner' }, page.visibleError.value),
      ])
  },
})

createApp(Probe).use(createPinia()).mount('#app')
