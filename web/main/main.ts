import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { preparePage } from '../shared/theme'
import App from './App.vue'
import './main.css'

createApp(App).use(createPinia()).mount(preparePage())
