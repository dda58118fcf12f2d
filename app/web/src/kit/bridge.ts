// The shell's page-side interface: one frozen object that the shell's document-start script puts
// on the window. It is the pages' only way to the program: no page fetches anything or opens an
// address itself.

export type EventHandler = (payload: unknown) => void;

export interface ShellBridge {
  /** Runs a page command; resolves with its reply or rejects with its error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for an event; resolves with the id that `unlisten` takes. */
  listen(event: string, handler: EventHandler): Promise<number> | number;
  unlisten(event: string, id: number): Promise<void> | void;
}

declare global {
  interface Window {
    tessarynBridge?: ShellBridge;
  }
}

export const BRIDGE_NAME = "tessarynBridge";

function bridge(): ShellBridge {
  const b = window.tessarynBridge;
  if (!b) throw "the shell's bridge is missing";
  return b;
}

/** The text of a failure, as the command gave it. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e && typeof e.message === "string") return e.message;
  return String(e);
}

/** Invokes a command; a failure rejects with the command's error text, unchanged. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/**
 * Listens to an event until the returned function is called. That function may be called before
 * the shell has registered the handler: it then removes the handler once it exists.
 */
export function listen(event: string, handler: EventHandler): { ready: Promise<void>; stop: () => void } {
  let stopped = false;
  const id = Promise.resolve()
    .then(() => bridge().listen(event, (payload) => {
      if (!stopped) handler(payload);
    }))
    .then((n) => n as number);
  const ready = id.then(() => undefined);
  return {
    ready,
    stop: () => {
      stopped = true;
      id.then((n) => bridge().unlisten(event, n)).catch(() => undefined);
    },
  };
}
