// The deploy requests the user sent to Brennix, kept in local storage across windows and page
// restarts until the model arrives, with the words that explain a failed or stalled one.
import { effect, signal } from "@preact/signals";
import { errorText } from "../kit/bridge";
import { formatAgo } from "./format";

export const deployRequestsKey = "tessaryn.deployRequests";

const DAY_MS = 86_400_000;
const STALL_MS = 60_000;
const TICK_MS = 5000;

/** What the tracker needs of the page; tests give it their own. */
export interface TrackerEnv {
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void } | null;
  nowMs(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  visible(): boolean;
  onVisibility(fn: () => void): () => void;
  /** Calls `fn` with the key of every storage change made by another window. */
  onStorage(fn: (key: string | null) => void): () => void;
  requestDeploy(modelId: string): Promise<unknown>;
}

export interface DeployTracker {
  readonly now: number;
  requested(id: string): boolean;
  stalled(id: string): boolean;
  problem(id: string): string | null;
  deploy(entry: { model_id: string }): Promise<void>;
  forget(id: string): void;
  dispose(): void;
}

function readStored(env: TrackerEnv): Map<string, number> {
  const out = new Map<string, number>();
  try {
    const text = env.storage?.getItem(deployRequestsKey);
    const parsed: unknown = text == null ? {} : JSON.parse(text);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return out;
    const oldest = env.nowMs() - DAY_MS;
    for (const [id, at] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof at === "number" && at > oldest) out.set(id, at);
    }
  } catch {
    return new Map();
  }
  return out;
}

/**
 * Makes a tracker. `connected` and `arrived` are read inside effects, so when they read signals
 * the tracker follows them: a lost connection marks the recorded requests, and an arrival drops
 * the request of every listed model.
 */
export function createDeployTracker(
  env: TrackerEnv,
  connected: () => boolean,
  arrived: () => readonly string[],
): DeployTracker {
  const requests = signal(readStored(env));
  const errors = signal(new Map<string, string>());
  const dropped = signal(new Set<string>());
  const now = signal(env.nowMs());

  const save = () => {
    try {
      env.storage?.setItem(deployRequestsKey, JSON.stringify(Object.fromEntries(requests.peek())));
    } catch {
      // The request still stands in memory for this page.
    }
  };
  const without = <K, V>(m: Map<K, V>, k: K) => {
    const next = new Map(m);
    next.delete(k);
    return next;
  };
  const withoutKey = <K>(s: Set<K>, k: K) => {
    const next = new Set(s);
    next.delete(k);
    return next;
  };

  // The clock ticks only while the page is visible.
  let tick: unknown = undefined;
  const restartClock = () => {
    if (tick !== undefined) env.clearInterval(tick);
    tick = undefined;
    if (env.visible()) {
      now.value = env.nowMs();
      tick = env.setInterval(() => {
        now.value = env.nowMs();
      }, TICK_MS);
    }
  };
  restartClock();
  const stopVisibility = env.onVisibility(restartClock);

  const stopStorage = env.onStorage((key) => {
    if (key !== deployRequestsKey) return;
    const stored = readStored(env);
    const held = requests.peek();
    let errs = errors.peek();
    let drops = dropped.peek();
    for (const [id, at] of stored) {
      if (held.get(id) !== at) {
        errs = without(errs, id);
        drops = withoutKey(drops, id);
      }
    }
    errors.value = errs;
    dropped.value = drops;
    requests.value = stored;
  });

  let lastConnected: boolean | undefined;
  const stopConnection = effect(() => {
    const c = connected();
    if (lastConnected === true && !c) dropped.value = new Set([...dropped.peek(), ...requests.peek().keys()]);
    lastConnected = c;
  });

  let lastArrived: string | undefined;
  const stopArrival = effect(() => {
    const ids = arrived();
    const key = JSON.stringify(ids);
    if (key === lastArrived) return;
    lastArrived = key;
    let reqs = requests.peek();
    let errs = errors.peek();
    let drops = dropped.peek();
    let removed = false;
    for (const id of ids) {
      if (reqs.has(id)) {
        reqs = without(reqs, id);
        removed = true;
      }
      errs = without(errs, id);
      drops = withoutKey(drops, id);
    }
    requests.value = reqs;
    errors.value = errs;
    dropped.value = drops;
    if (removed) save();
  });

  const requested = (id: string) => requests.value.has(id);
  const stalled = (id: string) => {
    const at = requests.value.get(id);
    return at !== undefined && now.value - at > STALL_MS;
  };

  return {
    get now() {
      return now.value;
    },
    requested,
    stalled,
    problem(id) {
      const err = errors.value.get(id);
      if (err !== undefined) return err + ". Retry to send it again.";
      const at = requests.value.get(id);
      if (at === undefined || !stalled(id)) return null;
      const head = "Requested " + formatAgo(now.value - at) + ".";
      if (!connected()) return head + " This device isn't connected to Brennix; retry once it is.";
      if (dropped.value.has(id)) {
        return head + " The connection to Brennix dropped afterwards, so the request may be lost. Retry to send it again.";
      }
      return head + " Brennix hasn't started the download yet. Retry, or check the model in Brennix.";
    },
    async deploy(entry) {
      const id = entry.model_id;
      if (!connected()) return;
      if (requests.peek().has(id) && !stalled(id)) return;
      errors.value = without(errors.peek(), id);
      dropped.value = withoutKey(dropped.peek(), id);
      requests.value = new Map(requests.peek()).set(id, env.nowMs());
      save();
      try {
        await env.requestDeploy(id);
      } catch (e) {
        requests.value = without(requests.peek(), id);
        save();
        errors.value = new Map(errors.peek()).set(id, errorText(e));
      }
    },
    forget(id) {
      requests.value = without(requests.peek(), id);
      errors.value = without(errors.peek(), id);
      dropped.value = withoutKey(dropped.peek(), id);
      save();
    },
    dispose() {
      if (tick !== undefined) env.clearInterval(tick);
      stopVisibility();
      stopStorage();
      stopConnection();
      stopArrival();
    },
  };
}
