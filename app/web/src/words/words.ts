// The wording script: model status wording, formatters and the deploy tracker as pages use it.
import { useLayoutEffect, useState } from "preact/hooks";
import { commands } from "../kit/kit";
import { createDeployTracker, type DeployTracker, type TrackerEnv } from "./tracker";

export * from "./format";
export { deployRequestsKey, type DeployTracker } from "./tracker";

function pageStorage(): TrackerEnv["storage"] {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function browserTrackerEnv(): TrackerEnv {
  return {
    storage: pageStorage(),
    nowMs: () => Date.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    visible: () => document.visibilityState === "visible",
    onVisibility(fn) {
      document.addEventListener("visibilitychange", fn);
      return () => document.removeEventListener("visibilitychange", fn);
    },
    onStorage(fn) {
      const handler = (e: StorageEvent) => fn(e.key);
      window.addEventListener("storage", handler);
      return () => window.removeEventListener("storage", handler);
    },
    requestDeploy: (id) => commands.requestDeploy(id),
  };
}

/** The deploy tracker of a component, made at mount and stopped when the component goes. */
export function useDeployRequests(connected: () => boolean, arrived: () => readonly string[]): DeployTracker {
  const [tracker] = useState(() => createDeployTracker(browserTrackerEnv(), connected, arrived));
  useLayoutEffect(() => () => tracker.dispose(), []);
  return tracker;
}
