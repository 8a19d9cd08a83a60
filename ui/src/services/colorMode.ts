import { useDark } from '@vueuse/core';

export const COLOR_MODE_KEY = 'orvalis-color-mode';

// "auto" | "light" | "dark" in local storage; the root element carries "dark" while dark.
// Setting the opposite of the system's preference stores that mode, setting the preference
// itself stores "auto".
export const isDark = useDark({ storageKey: COLOR_MODE_KEY, valueDark: 'dark', valueLight: '' });

export function toggleColorMode(): void {
  isDark.value = !isDark.value;
}
