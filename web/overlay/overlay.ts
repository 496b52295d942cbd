import { createApp } from 'vue'
import { preparePage } from '../shared/theme'
import '../shared/overlay-shell.css'
import OverlayApp from './OverlayApp.vue'

createApp(OverlayApp).mount(preparePage(['overlay-document']))
