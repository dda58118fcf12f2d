// The tabs other than Models.
import { AppsTab } from "./Apps";
import type { TabId } from "./frame";
import { RoutingTab } from "./Routing";
import { SettingsTab } from "./Settings";

export function tabContent(tab: Exclude<TabId, "models">) {
  if (tab === "routing") return <RoutingTab key="routing" />;
  if (tab === "apps") return <AppsTab key="apps" />;
  return <SettingsTab key="settings" />;
}
