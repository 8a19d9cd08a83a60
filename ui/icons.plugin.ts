import type { Plugin } from 'vite';
import { getIcons } from '@iconify/utils';
import { createRequire } from 'node:module';
import { ICON_NAMES } from './src/icons/names';

// Only the icons the interface names end up in the bundle; the app never asks an icon service.
const VIRTUAL = 'virtual:orvalis-icons';
const require = createRequire(import.meta.url);

export function bundledIcons(): Plugin {
  return {
    name: 'orvalis-bundled-icons',
    resolveId(id) {
      return id === VIRTUAL ? '\0' + VIRTUAL : undefined;
    },
    load(id) {
      if (id !== '\0' + VIRTUAL) return undefined;
      const byPrefix = new Map<string, string[]>();
      for (const full of ICON_NAMES) {
        const [prefix, name] = full.split(':');
        byPrefix.set(prefix, [...(byPrefix.get(prefix) ?? []), name]);
      }
      const sets = [...byPrefix].map(([prefix, names]) => {
        const set = require(`@iconify-json/${prefix}/icons.json`);
        const subset = getIcons(set, names);
        const missing = names.filter((n) => !subset?.icons[n] && !subset?.aliases?.[n]);
        if (!subset || missing.length) throw new Error(`unknown icons in ${prefix}: ${missing.join(', ')}`);
        return subset;
      });
      return `export default ${JSON.stringify(sets)};`;
    },
  };
}
