/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
declare module 'virtual:orvalis-icons' {
  import type { IconifyJSON } from '@iconify/types';
  const sets: IconifyJSON[];
  export default sets;
}
