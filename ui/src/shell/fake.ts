import type { ChildOutput, ChildProcess, Shell, SpawnHandlers, Unlisten } from './types';

// A shell without native code, for unit tests, browser tests and the dev server. Tests script
// it: command replies, events to the page, sidecar results and running children.

export type Reply = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeCall {
  kind: 'invoke' | 'emit' | 'execute' | 'spawn' | 'kill' | 'window' | 'clipboard' | 'openUrl';
  name: string;
  args?: unknown;
}

/** A spawned child the test drives. */
export interface FakeChild extends ChildProcess {
  readonly program: string;
  readonly args: string[];
  killed: boolean;
  stdout(chunk: string): void;
  stderr(chunk: string): void;
  error(message: string): void;
  close(code?: number | null, signal?: number | null): void;
}

/** Plain-data script, e.g. set by a browser test as `window.__ORVALIS_FAKE_CONFIG__`. */
export interface FakeShellConfig {
  label?: string;
  os?: Partial<Record<'arch' | 'platform' | 'type' | 'version', string>>;
  /** Command replies: `value` resolves, `error` rejects, `pending` never settles. */
  replies?: Record<string, { value?: unknown; error?: unknown; pending?: boolean; delayMs?: number }>;
  /** Sidecar results, first entry whose `args` is a prefix of the call's arguments wins. */
  sidecar?: Array<{ args: string[] } & Partial<ChildOutput>>;
}

export class FakeShell implements Shell {
  readonly calls: FakeCall[] = [];
  readonly children: FakeChild[] = [];
  clipboardText = '';
  osFacts = { arch: 'x86_64', platform: 'linux', type: 'Linux', version: '6.1.0' };
  private readonly replies = new Map<string, Reply>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly focusHandlers = new Set<(focused: boolean) => void>();
  private sidecarHandler: (program: string, args: string[]) => Partial<ChildOutput> | Promise<Partial<ChildOutput>> = () => ({ code: 0 });
  private nextPid = 1000;

  readonly label: string;

  constructor(config: FakeShellConfig = {}) {
    this.label = config.label ?? 'main';
    this.window.label = this.label;
    Object.assign(this.osFacts, config.os);
    // The native side's per-run key for the proxy's control requests.
    this.reply('safe_mode_key', () => 'fake-control-key');
    for (const [name, r] of Object.entries(config.replies ?? {})) {
      this.reply(name, () => {
        if (r.pending) return new Promise(() => {});
        const settle = () => {
          if ('error' in r) throw r.error;
          return r.value ?? null;
        };
        return r.delayMs ? new Promise((ok) => setTimeout(ok, r.delayMs)).then(settle) : settle();
      });
    }
    if (config.sidecar) {
      const table = config.sidecar;
      this.onSidecar((_p, args) => table.find((e) => e.args.every((a, i) => args[i] === a)) ?? { code: 0 });
    }
  }

  /** Scripts the reply of a command: a value, or a function of the arguments (throw to reject). */
  reply(command: string, reply: Reply): this {
    this.replies.set(command, reply);
    return this;
  }

  /** Scripts what `sidecar.execute` returns. */
  onSidecar(handler: (program: string, args: string[]) => Partial<ChildOutput> | Promise<Partial<ChildOutput>>): this {
    this.sidecarHandler = handler;
    return this;
  }

  /** Delivers an event to the page's listeners, as native code would. */
  emitEvent(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  setFocus(focused: boolean): void {
    for (const h of [...this.focusHandlers]) h(focused);
  }

  callsOf(kind: FakeCall['kind'], name?: string): FakeCall[] {
    return this.calls.filter((c) => c.kind === kind && (name === undefined || c.name === name));
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ kind: 'invoke', name: command, args });
    const reply = this.replies.get(command);
    if (reply === undefined) throw `command ${command} not found`;
    return (typeof reply === 'function' ? await (reply as (a: Record<string, unknown>) => unknown)(args) : reply) as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return () => void set.delete(h);
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.calls.push({ kind: 'emit', name: event, args: payload });
    this.emitEvent(event, payload);
  }

  sidecar = {
    execute: async (program: string, args: string[]): Promise<ChildOutput> => {
      this.calls.push({ kind: 'execute', name: program, args });
      const out = await this.sidecarHandler(program, args);
      return { code: 0, signal: null, stdout: '', stderr: '', ...out };
    },
    spawn: async (program: string, args: string[], handlers: SpawnHandlers): Promise<ChildProcess> => {
      this.calls.push({ kind: 'spawn', name: program, args });
      let open = true;
      const child: FakeChild = {
        pid: this.nextPid++,
        program,
        args,
        killed: false,
        stdout: (chunk) => open && handlers.stdout?.(chunk),
        stderr: (chunk) => open && handlers.stderr?.(chunk),
        error: (message) => open && handlers.error?.(message),
        close(code = 0, signal = null) {
          if (!open) return;
          open = false;
          handlers.close?.({ code, signal });
        },
        kill: async () => {
          this.calls.push({ kind: 'kill', name: program, args: child.pid });
          child.killed = true;
          child.close(null, 9);
        },
      };
      this.children.push(child);
      return child;
    },
  };

  os = {
    arch: async () => this.osFacts.arch,
    platform: async () => this.osFacts.platform,
    type: async () => this.osFacts.type,
    version: async () => this.osFacts.version,
  };

  clipboard = {
    writeText: async (text: string) => {
      this.calls.push({ kind: 'clipboard', name: 'writeText', args: text });
      this.clipboardText = text;
    },
    readText: async () => this.clipboardText,
  };

  window = {
    label: '',
    minimize: async () => void this.calls.push({ kind: 'window', name: 'minimize' }),
    toggleMaximize: async () => void this.calls.push({ kind: 'window', name: 'toggleMaximize' }),
    close: async () => void this.calls.push({ kind: 'window', name: 'close' }),
    startDragging: async () => void this.calls.push({ kind: 'window', name: 'startDragging' }),
    onFocusChanged: async (handler: (focused: boolean) => void): Promise<Unlisten> => {
      this.focusHandlers.add(handler);
      return () => void this.focusHandlers.delete(handler);
    },
  };

  async openUrl(url: string): Promise<void> {
    this.calls.push({ kind: 'openUrl', name: url });
  }
}

export function createFakeShell(config: FakeShellConfig = {}): FakeShell {
  return new FakeShell(config);
}
