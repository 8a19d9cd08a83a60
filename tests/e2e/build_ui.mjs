// Builds the interface with the test build's settings (config/settings.json with the keys of
// the override file replaced) into a folder of its own, leaving ui/dist alone.
// Usage: node build_ui.mjs <ui dir> <override json> <out dir>
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [uiDir, overrideFile, outDir] = process.argv.slice(2).map((p) => resolve(p));
const settings = {
  ...JSON.parse(readFileSync(join(uiDir, '..', 'config', 'settings.json'), 'utf8')),
  ...JSON.parse(readFileSync(overrideFile, 'utf8')),
};
mkdirSync(dirname(outDir), { recursive: true });
const merged = join(dirname(outDir), 'ui-settings.json');
writeFileSync(merged, JSON.stringify(settings, null, 2));

// vite lives in the interface's own node_modules, not beside this file.
const { build } = await import(pathToFileURL(join(uiDir, 'node_modules', 'vite', 'dist', 'node', 'index.js')).href);
await build({
  root: uiDir,
  configFile: join(uiDir, 'vite.config.ts'),
  logLevel: 'warn',
  resolve: { alias: { '@settings': merged } },
  build: { outDir, emptyOutDir: true },
});
