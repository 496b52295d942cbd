import { createApp } from 'vue'
import { preparePage } from '../shared/theme'
import '../shared/overlay-shell.css'
import OverlayControlsApp from './OverlayControlsApp.vue'

createApp(OverlayControlsApp).mount(preparePage(['overlay-document', 'overlay-controls-document']))
