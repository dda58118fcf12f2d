// The setup page's state and its actions. It lives as long as the page; nothing of it is stored.
import { computed, signal } from "@preact/signals";
import { commands, errorText, notify, storageSet, openTabKey, withBusyKey, applyServing, BusySet, ask, PRODUCT } from "../kit/kit";
import type { CatalogEntry, ModelView, RouteStep, SignInCode, StatusSnapshot } from "../kit/types";
import { deviceDisplayName, shortHostName, type DeployTracker } from "../words/words";

export type Path = "local" | "cloud" | "later";

export const step = signal<1 | 2 | 3>(1);
export const path = signal<Path | null>(null);
export const localSub = signal<"download" | "serve">("download");
export const snapshot = signal<StatusSnapshot | null>(null);
export const autoSkipDone = signal(false);
export const signInState = signal<"idle" | "waiting" | "error">("idle");
export const signingIn = signal(false);
export const code = signal<SignInCode | null>(null);
export const signInError = signal("");
export const approvalError = signal<string | null>(null);

export const catalog = signal<CatalogEntry[] | null>(null);
export const catalogError = signal<string | null>(null);
export const selected = signal<string | null>(null);
export const serveError = signal<string | null>(null);
export const serveRequested = signal(false);
export const routingError = signal<string | null>(null);
export const revisionAtChoice = signal<string | null>(null);
export const disconnectedSince = signal<number | null>(null);
export const busyModels = new BusySet();
/** Asks for the focus on the view's heading once the view has rendered. */
export const focusRequest = signal(0);

let trackerRef: DeployTracker | null = null;
export function setTracker(t: DeployTracker): void {
  trackerRef = t;
}
export function tracker(): DeployTracker {
  if (!trackerRef) throw new Error("the setup page's tracker is not made yet");
  return trackerRef;
}

// --- derived values ------------------------------------------------------------------------------

export const connected = computed(() => snapshot.value?.transport_connected ?? false);
export const removed = computed(() => snapshot.value?.removed_from_control ?? false);
export function isRegistered(s: StatusSnapshot | null): boolean {
  return !!s && !!s.device && s.phase !== "needs_setup" && !s.removed_from_control;
}
export const registered = computed(() => isRegistered(snapshot.value));

export function systemName(): string {
  const ua = navigator.userAgent;
  if (ua.includes("Mac")) return "macOS";
  if (ua.includes("Windows")) return "Windows";
  return "Linux";
}

export const deviceName = computed(() => {
  const s = snapshot.value;
  if (s?.device) return deviceDisplayName(s.device.device_id, s.device.name);
  if (s?.hostname) return shortHostName(s.hostname);
  return "This computer";
});

/**
 * A sign-in failure as the setup commands reject it: the agent's sentence for a person and the
 * exact text for Details. A plain text (the setup's own, such as a closed window) is its own line.
 */
export function signInProblem(text: string): { said: string | null; detail: string } {
  try {
    const v: unknown = JSON.parse(text);
    if (v && typeof v === "object") {
      const p = v as { said?: unknown; detail?: unknown };
      if (typeof p.said === "string" && typeof p.detail === "string") return { said: p.said, detail: p.detail };
    }
  } catch {
    // not a sentence with its text
  }
  return { said: null, detail: text };
}

export function errorKind(text: string): "expired" | "denied" | "other" {
  const t = signInProblem(text).detail.toLowerCase();
  if (t.includes("timed out") || t.includes("expired")) return "expired";
  if (t.includes("denied") || t.includes("declined") || t.includes("rejected")) return "denied";
  return "other";
}

export const ERROR_TITLES = {
  expired: "Approval expired",
  denied: "This computer wasn't approved",
  other: "Sign-in didn't finish",
};

export const models = computed<ModelView[]>(() => snapshot.value?.models ?? []);
export const entry = computed(() => catalog.value?.find((e) => e.model_id === selected.value) ?? null);
export const selectedStatus = computed(() => models.value.find((m) => m.pipeline_id === selected.value) ?? null);
export const installedModels = computed(() => models.value.filter((m) => m.installed));
export const downloadingModels = computed(() => models.value.filter((m) => m.progress));
export const selectedFailed = computed(() => {
  const s = selectedStatus.value;
  return !!s && s.download_error != null && !s.progress;
});
export function mayChooseAnother(): boolean {
  if (selectedFailed.value) return true;
  return !selectedStatus.value && !!selected.value && !tracker().requested(selected.value);
}
export function stillConnecting(): boolean {
  const since = disconnectedSince.value;
  return since !== null && tracker().now - since > 20000;
}
export const modelToServe = computed<ModelView | null>(() => {
  const s = selectedStatus.value;
  if (s?.installed) return s;
  return installedModels.value[0] ?? null;
});
export const servingWorks = computed(() => {
  const m = modelToServe.value;
  return !!m && m.serving && m.state !== "starting" && m.state !== "failed";
});
export const serveBusy = computed(() => {
  const m = modelToServe.value;
  return !!m && (busyModels.has(m.pipeline_id) || serveRequested.value);
});

export const route = computed(() => snapshot.value?.route ?? null);
export const routePresent = computed(() => {
  const r = route.value;
  return !!r && !!r.revision && r.steps.length > 0;
});
function stepMatches(step: RouteStep, m: ModelView): boolean {
  if (step.pipeline_id != null) return m.pipeline_id === step.pipeline_id;
  return m.alias === step.model;
}
export const localSteps = computed(() => (route.value?.steps ?? []).filter((s) => s.kind === "local" && s.model != null));
export const stepsNotReady = computed(() =>
  localSteps.value.filter(
    (st) =>
      !models.value.some(
        (m) => m.installed && stepMatches(st, m) && m.state !== "failed" && (m.backup || m.serving),
      ),
  ),
);
export const failedLoads = computed(() =>
  stepsNotReady.value
    .map((st) => models.value.find((m) => stepMatches(st, m) && m.installed && m.state === "failed"))
    .filter((m): m is ModelView => !!m),
);
export const failedDownloads = computed(() =>
  stepsNotReady.value
    .filter((st) => st.pipeline_id != null)
    .map((st) =>
      models.value.find(
        (m) => m.pipeline_id === st.pipeline_id && !m.installed && !m.progress && m.download_error != null,
      ),
    )
    .filter((m): m is ModelView => !!m),
);
export const cloudState = computed<"refused" | "waiting" | "preparing" | "ready">(() => {
  const r = route.value;
  if (r?.refused) return "refused";
  if (!routePresent.value || r?.revision === revisionAtChoice.value) return "waiting";
  if (stepsNotReady.value.length > 0) return "preparing";
  return "ready";
});
export const servingModels = computed(() => models.value.filter((m) => m.serving));
export const readyToUse = computed(() => servingModels.value.some((m) => m.state !== "starting" && m.state !== "failed"));
export const starting = computed(() => !readyToUse.value && servingModels.value.some((m) => m.state === "starting"));
export const couldntLoad = computed(
  () => !readyToUse.value && !starting.value && servingModels.value.some((m) => m.state === "failed"),
);
export const modelsSummary = computed(() => {
  const parts: string[] = [];
  if (installedModels.value.length) parts.push(`${installedModels.value.length} downloaded`);
  if (downloadingModels.value.length) parts.push(`${downloadingModels.value.length} downloading`);
  return parts.length ? parts.join(" · ") : "None yet";
});

// --- actions -------------------------------------------------------------------------------------

export function goTo(n: 1 | 2 | 3): void {
  step.value = n;
  focusRequest.value++;
}

export function isRecommended(e: CatalogEntry): boolean {
  const name = e.display_name.toLowerCase().replace(/[^a-z0-9]/g, "");
  return name.includes("gemma4") && (name.includes("xs") || name.includes("extrasmall"));
}

let catalogReads = 0;

/** Reads the Library; of overlapping reads, the latest one's answer is kept. */
export async function loadCatalog(): Promise<void> {
  const n = ++catalogReads;
  catalogError.value = null;
  try {
    const reply = await commands.catalog();
    if (n !== catalogReads) return;
    const rank = (e: CatalogEntry) => (isRecommended(e) ? 0 : e.fits ? 1 : 2);
    const ordered = reply
      .map((e, i) => ({ e, i }))
      .sort((a, b) => rank(a.e) - rank(b.e) || a.i - b.i)
      .map((x) => x.e);
    catalog.value = ordered;
    const onDevice = new Set(models.peek().map((m) => m.pipeline_id));
    selected.value = ordered.find((e) => onDevice.has(e.model_id))?.model_id ?? ordered[0]?.model_id ?? null;
  } catch (e) {
    if (n !== catalogReads) return;
    catalog.value = [];
    catalogError.value = errorText(e);
  }
}

export function openApprovalPage(): void {
  const c = code.peek();
  if (!c) return;
  approvalError.value = null;
  commands.openVerification(c.verification_uri_complete ?? c.verification_uri).catch((e) => {
    approvalError.value = errorText(e);
  });
}

export async function signIn(): Promise<void> {
  if (signingIn.peek()) return;
  signingIn.value = true;
  signInError.value = "";
  const fail = (e: unknown) => {
    signInError.value = errorText(e);
    signInState.value = "error";
  };
  try {
    try {
      code.value = await commands.setupBegin();
    } catch (e) {
      fail(e);
      return;
    }
    signInState.value = "waiting";
    openApprovalPage();
    try {
      await commands.setupWait();
    } catch (e) {
      fail(e);
      return;
    }
    signInState.value = "idle";
    void loadCatalog();
    goTo(2);
    autoSkipDone.value = true;
  } finally {
    signingIn.value = false;
  }
}

export function openRoutingPage(): void {
  routingError.value = null;
  commands.openControlRouting("setup").catch((e) => {
    routingError.value = errorText(e);
  });
}

export function choosePath(choice: Path | null): void {
  path.value = choice;
  localSub.value = "download";
  if (choice === "local" || choice === "cloud") commands.setupPathSelected(choice).catch(() => undefined);
  if (choice === "cloud") {
    revisionAtChoice.value = snapshot.peek()?.route?.revision ?? null;
    openRoutingPage();
  }
  if (choice === "later") {
    commands.setupLeft(true).catch(() => undefined);
    goTo(3);
    return;
  }
  focusRequest.value++;
}

export function askUninstall(): void {
  ask({
    title: `Uninstall ${PRODUCT}?`,
    copy:
      `This removes ${PRODUCT} from this computer. Downloaded models are deleted. Connected apps go back to ` +
      "their own settings; restart any Claude Code or Codex session that's open.",
    action: `Uninstall ${PRODUCT}`,
    danger: true,
    run: () => commands.uninstall().catch((e) => notify("Couldn't uninstall: " + errorText(e))),
  });
}

export function requestDownload(e: { model_id: string }): void {
  void tracker().deploy(e);
}

export function cancelDownload(id: string): void {
  withBusyKey(busyModels, id, async () => {
    await commands.cancelDownload(id);
    tracker().forget(id);
  }).catch((e) => notify("Couldn't cancel the download: " + errorText(e)));
}

export function startServing(): void {
  const m = modelToServe.peek();
  if (!m) return;
  serveError.value = null;
  withBusyKey(busyModels, m.pipeline_id, async () => {
    await applyServing(m.pipeline_id, true);
    serveRequested.value = true;
  }).catch((e) => {
    serveError.value = errorText(e);
  });
}

export function finish(tab?: string): void {
  if (tab) storageSet(openTabKey, tab);
  commands.finishSetup().catch((e) => notify("Couldn't open Vurn: " + errorText(e)));
}

/** A request for `id` was sent less than 60 s ago by the tracker's clock. */
export function pending(id: string): boolean {
  const t = tracker();
  return t.requested(id) && !t.stalled(id);
}
