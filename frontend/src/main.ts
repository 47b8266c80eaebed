import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { useAppStore } from './stores/app'
import { applyTheme } from './themes'
import { keyFocus, shortcuts } from './services/shortcuts'
import { hasOpenModal } from './components/common/focusTrap'
import './style.css'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)

const store = useAppStore(pinia)
applyTheme(store.theme)

shortcuts.attach(window, () => keyFocus(document, hasOpenModal()))
app.mount('#app')
