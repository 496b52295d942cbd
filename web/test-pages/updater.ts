// Test-only page, never shipped: the update control over the real updater modules and the shell's update
// plugin, with no quiet period and a button that ends the match, so a browser test decides when to install.
import { createApp, defineComponent, h, ref } from 'vue'
import '../shared/theme.css'
import '../main/main.css'
import ClientUpdateControl from '../main/update/ClientUpdateControl.vue'
import { createUpdateController } from '../main/update/controller'

const Probe = defineComponent({
  setup() {
    const matchActive = ref(true)
    const updater = createUpdateController({ enabled: true, matchActive, installQuietPeriodMs: 0 })
    void updater.initialize()
    return () =>
      h('div', [
        h('button', { id: 'match-over', onClick: () => (matchActive.value = false) }, 'match over'),
        h(ClientUpdateControl, {
          currentVersion: updater.currentVersion.value,
          phase: updater.phase.value,
          action: updater.action.value,
          errorMessage: updater.errorMessage.value,
          onAction: () => void updater.runAction(),
        }),
      ])
  },
})

createApp(Probe).mount('#app')
