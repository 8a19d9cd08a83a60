import { createApp } from 'vue';
import { createPinia } from 'pinia';
import FloatingVue from 'floating-vue';
import { createVfm } from 'vue-final-modal';
import Vue3Toastify, { type ToastContainerOptions } from 'vue3-toastify';
import 'floating-vue/dist/style.css';
import 'vue-final-modal/style.css';
import 'vue3-toastify/dist/index.css';
import './styles/fonts.css';
import './styles/base.css';
import App from './App.vue';
import { createAppRouter } from './router';
import { hasNativeBridge, installShell } from './shell';

async function start(): Promise<void> {
  // Outside the desktop web view (dev server, browser tests) a scripted fake stands in.
  if (!hasNativeBridge()) {
    const { installFakeShellFromWindow } = await import('./shell/fakeWindow');
    installShell(installFakeShellFromWindow());
  }
  // The shell opens the main window on "index.html": that is the home route, not a page of its own.
  if (location.pathname === '/index.html') history.replaceState(history.state, '', '/' + location.search + location.hash);
  const router = createAppRouter();
  const app = createApp(App)
    .use(createPinia())
    .use(router)
    .use(FloatingVue, { themes: { tooltip: { delay: { show: 200, hide: 0 } } } })
    .use(createVfm())
    // At the top: in the bottom corner toasts would lie over the wizards' primary buttons.
    .use(Vue3Toastify, { position: 'top-center', hideProgressBar: true, limit: 4 } as ToastContainerOptions);
  await router.isReady();
  app.mount('#app');
}

start().catch((error) => console.error('ERROR', error));
