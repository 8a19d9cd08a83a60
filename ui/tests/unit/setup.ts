import { afterEach, beforeEach } from 'vitest';
import { enableAutoUnmount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { installShell } from '@/shell';
import { createFakeShell } from '@/shell/fake';

enableAutoUnmount(afterEach);

// Every test starts with empty storage, a fresh store and a fresh fake shell.
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  installShell(createFakeShell());
  setActivePinia(createPinia());
});

afterEach(() => {
  document.body.innerHTML = '';
});
