// The tabs other than Models.
import type { TabId } from "./frame";

export function tabContent(tab: Exclude<TabId, "models">) {
  const titles = { routing: "Routing", apps: "Connected apps", settings: "Settings" };
  return (
    <div class="tab" key={tab}>
      <h1 tabIndex={-1}>{titles[tab]}</h1>
    </div>
  );
}
