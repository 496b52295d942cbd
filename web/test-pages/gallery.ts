// Test-only page, never shipped: every shared control in its states, for the browser tests and a look.
import { createApp } from 'vue'
import '../shared/theme.css'
import '../main/main.css'
import ControlsGallery from './ControlsGallery.vue'

createApp(ControlsGallery).mount('#app')
