import { mount, flushPromises, type ComponentMountingOptions } from '@vue/test-utils';
import { getActivePinia } from 'pinia';
import FloatingVue from 'floating-vue';
import { createVfm } from 'vue-final-modal';
import { createMemoryHistory, type Router } from 'vue-router';
import type { Component } from 'vue';
import { createAppRouter } from '@/router';
import { createFakeShell, type FakeShell, type FakeShellConfig } from '@/shell/fake';
import { installShell } from '@/shell';
import type { Hit } from '@/types/hit';

export { flushPromises };

/** Installs a scripted fake shell for this test and returns it. */
export function useFakeShell(config: FakeShellConfig = {}): FakeShell {
  const fake = createFakeShell(config);
  installShell(fake);
  return fake;
}

/** Mounts a component with the app's plugins (store, router at `path`, tooltips, dialogs). */
export async function mountWithApp<T extends Component>(
  component: T,
  { path = '/', ...options }: ComponentMountingOptions<T> & { path?: string } = {},
): Promise<{ wrapper: ReturnType<typeof mount>; router: Router }> {
  const router = createAppRouter(createMemoryHistory());
  await router.push(path);
  await router.isReady();
  const wrapper = mount(component as never, {
    attachTo: document.body,
    ...options,
    global: { plugins: [getActivePinia()!, router, FloatingVue, createVfm()], ...options.global },
  } as never);
  await flushPromises();
  return { wrapper, router };
}

/**
 * How the proxy stores a POST body of this Content-Type (the whole rule, with the cases without
 * a type, is the table in tests/fixtures/body-storage.json).
 */
export function encodingFor(content_type: string): 'text' | 'base64' {
  return content_type === '' || content_type.startsWith('text/') || content_type.startsWith('application/json') ? 'text' : 'base64';
}

/** A hit record as the proxy sends it. */
export function makeHit(url: string, body = '', method = 'POST'): Hit {
  return {
    request: { body, body_encoding: 'text', body_length: body.length, content_type: 'text/plain', headers: [], method, url },
    requestId: 1700000000,
    response: { headers: [], status: 200 },
    timeStamp: 1700000000000,
  };
}
