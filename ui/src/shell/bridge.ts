import type { ChildProcess, Shell, SpawnHandlers, Unlisten } from './types';

// What the desktop shell injects as `window.__ORVALIS_BRIDGE__`: one request channel for the
// application's commands, one for the shell's own services, and one push channel.
export interface NativeBridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  call(service: string, args: unknown): Promise<unknown>;
  onMessage(handler: (message: BridgeMessage) => void): void;
  windowLabel: string;
}

export type BridgeMessage =
  | { kind: 'event'; event: string; payload: unknown }
  | { kind: 'focus'; focused: boolean }
  | { kind: 'child'; pid: number; type: 'stdout' | 'stderr'; data: string }
  | { kind: 'child'; pid: number; type: 'close'; code: number | null; signal: number | null }
  | { kind: 'child'; pid: number; type: 'error'; data: string };

// Native event payloads travel as JSON text; pages get the decoded value.
function decodePayload(payload: unknown): unknown {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

export function createBridgeShell(bridge: NativeBridge): Shell {
  const eventHandlers = new Map<string, Set<(payload: unknown) => void>>();
  const focusHandlers = new Set<(focused: boolean) => void>();
  const children = new Map<number, SpawnHandlers>();

  bridge.onMessage((message) => {
    if (message.kind === 'event') {
      for (const h of [...(eventHandlers.get(message.event) ?? [])]) h(decodePayload(message.payload));
    } else if (message.kind === 'focus') {
      for (const h of [...focusHandlers]) h(message.focused);
    } else if (message.kind === 'child') {
      const handlers = children.get(message.pid);
      if (!handlers) return;
      if (message.type === 'stdout') handlers.stdout?.(message.data);
      else if (message.type === 'stderr') handlers.stderr?.(message.data);
      else if (message.type === 'error') handlers.error?.(message.data);
      else if (message.type === 'close') {
        children.delete(message.pid);
        handlers.close?.({ code: message.code, signal: message.signal });
      }
    }
  });

  const call = <T>(service: string, args: unknown = {}) => bridge.call(service, args) as Promise<T>;

  return {
    invoke: <T>(command: string, args: Record<string, unknown> = {}) => bridge.invoke(command, args) as Promise<T>,
    async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
      const set = eventHandlers.get(event) ?? new Set();
      eventHandlers.set(event, set);
      const h = handler as (payload: unknown) => void;
      set.add(h);
      return () => void set.delete(h);
    },
    emit: (event, payload) => call<void>('event.emit', { event, payload: JSON.stringify(payload ?? null) }),
    sidecar: {
      execute: (program, args) => call('sidecar.execute', { program, args }),
      async spawn(program, args, handlers): Promise<ChildProcess> {
        const { pid } = await call<{ pid: number }>('sidecar.spawn', { program, args });
        children.set(pid, handlers);
        return { pid, kill: () => call<void>('sidecar.kill', { pid }) };
      },
    },
    os: {
      arch: () => call('os.arch'),
      platform: () => call('os.platform'),
      type: () => call('os.type'),
      version: () => call('os.version'),
    },
    clipboard: {
      writeText: (text) => call('clipboard.writeText', { text }),
      readText: () => call('clipboard.readText'),
    },
    window: {
      label: bridge.windowLabel,
      minimize: () => call('window.minimize'),
      toggleMaximize: () => call('window.toggleMaximize'),
      close: () => call('window.close'),
      startDragging: () => call('window.startDragging'),
      async onFocusChanged(handler) {
        focusHandlers.add(handler);
        return () => void focusHandlers.delete(handler);
      },
    },
    openUrl: (url) => call('open.url', { url }),
  };
}
