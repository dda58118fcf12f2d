// The preferences window's frame state: the snapshot, the current tab, the coding apps' list.
import { signal } from "@preact/signals";
import { commands, errorText, openTabKey, storageGet, storageRemove } from "../kit/kit";
import type { StatusSnapshot, ToolView } from "../kit/types";

export const TABS = [
  { id: "models", label: "Models" },
  { id: "routing", label: "Routing" },
  { id: "apps", label: "Connected apps" },
  { id: "settings", label: "Settings" },
] as const;
export type TabId = (typeof TABS)[number]["id"];

export const snapshot = signal<StatusSnapshot | null>(null);
export const currentTab = signal<TabId>("models");
export const tools = signal<ToolView[]>([]);
export const toolsLoading = signal(true);
export const toolsError = signal<string | null>(null);
export const updating = signal(false);
/** Which button asked for the update. */
export type UpdateAsker = "banner" | "settings";
/** What the last update came to, shown beside the button that asked for it. */
export interface UpdateTold {
  from: UpdateAsker;
  title: string;
  said: string;
  detail: string;
  failed: boolean;
}
export const updateTold = signal<UpdateTold | null>(null);
export const focusRequest = signal(0);
let toolsSequence = 0;

export function switchTab(tab: TabId): void {
  currentTab.value = tab;
  focusRequest.value++;
}

export async function reloadTools(): Promise<void> {
  const n = ++toolsSequence;
  toolsLoading.value = true;
  try {
    const list = await commands.tools();
    if (n === toolsSequence) {
      tools.value = list;
      toolsError.value = null;
    }
  } catch (e) {
    if (n === toolsSequence) toolsError.value = errorText(e);
  } finally {
    if (n === toolsSequence) toolsLoading.value = false;
  }
}

/** The values whose change fetches the app list again. */
export function refreshKey(s: StatusSnapshot | null): string {
  const aliases = (s?.models ?? []).filter((m) => m.serving).map((m) => m.alias ?? "").join(",");
  return JSON.stringify([aliases, s?.connect_revision ?? 0, s?.routing?.revision ?? ""]);
}

/** Takes a tab request another window left in local storage. */
export function checkOpenTab(): void {
  try {
    const value = storageGet(openTabKey);
    if (!value) return;
    storageRemove(openTabKey);
    const tab = TABS.find((t) => t.id === value);
    if (tab) switchTab(tab.id);
  } catch {
    // Local storage unavailable: nothing to take.
  }
}

/**
 * Asks for the update and waits for what became of it, as the tray does: the button stays busy
 * meanwhile and, once the agent has staged it, until the restart takes the page away (60 s).
 */
export function applyUpdate(from: UpdateAsker): void {
  if (updating.peek()) return;
  updating.value = true;
  updateTold.value = null;
  commands.applyUpdate().then(
    (a) => {
      const failed = a.outcome === "failed";
      updateTold.value = { from, title: a.title, said: a.sentence, detail: a.details, failed };
      if (a.outcome === "updated") setTimeout(() => (updating.value = false), 60_000);
      else updating.value = false;
    },
    (e) => {
      const said = "Couldn't ask Vurn for the update; try again in a moment.";
      updateTold.value = { from, title: "", said, detail: errorText(e), failed: true };
      updating.value = false;
    },
  );
}
