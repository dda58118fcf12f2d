// The preferences window: header, tab bar, banners and the current tab.
import type { ComponentChildren } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { Brand, Notice, PRODUCT, commands, onStatus, openTabKey, useFocusHeading } from "../kit/kit";
import { ConfirmDialog } from "../kit/dialog";
import { deviceDisplayName } from "../words/words";
import * as F from "./frame";
import { ModelsTab } from "./Models";
import { tabContent } from "./tabs";
import { UpdateToldLine } from "./Update";

function Banner(props: { role?: "alert"; title: string; text?: string; children?: ComponentChildren }) {
  return (
    <section class="banner note" role={props.role}>
      <h3>{props.title}</h3>
      {props.text !== undefined && <p>{props.text}</p>}
      {props.children}
    </section>
  );
}

function AccountBanner() {
  const s = F.snapshot.value!;
  const setUp = (label: string) => (
    <button type="button" class="primary" onClick={() => commands.openSetup().catch(() => undefined)}>
      {label}
    </button>
  );
  if (s.removed_from_control) {
    return (
      <Banner
        role="alert"
        title="This computer was removed from Brennix"
        text="Its models no longer serve. Set it up again to connect it, or uninstall Vurn."
      >
        {setUp("Set up again")}
      </Banner>
    );
  }
  if (!s.device) {
    return (
      <Banner title="This computer isn't set up yet" text="Connect it to Tessaryn to download and serve models.">
        {setUp("Set up Tessaryn Vurn")}
      </Banner>
    );
  }
  if (!s.transport_connected) {
    return (
      <Banner
        title="Brennix is unavailable"
        text="Models on this computer keep serving. Your Dashboard shows its last known state until Vurn reconnects."
      />
    );
  }
  return null;
}

function UpdateBanner() {
  const offered = F.snapshot.value!.update_available;
  const told = F.updateTold.value?.from === "banner" ? F.updateTold.value : null;
  // Once asked, the banner stays to tell what became of it, even if the offer has gone since.
  if (!offered && !told) return null;
  return (
    <Banner
      title={offered ? `${PRODUCT} ${offered} is available` : told!.title || PRODUCT}
      text={offered ? "Vurn restarts on the new version; models start serving again by themselves." : undefined}
    >
      {offered && (
        <button type="button" class="primary" disabled={F.updating.value} onClick={() => F.applyUpdate("banner")}>
          {F.updating.value ? "Updating…" : "Update now"}
        </button>
      )}
      <UpdateToldLine from="banner" />
    </Banner>
  );
}

function Header() {
  const s = F.snapshot.value!;
  return (
    <header class="header">
      <div>
        <Brand />
        {s.device && (
          <div class="device-line">{deviceDisplayName(s.device.device_id, s.device.name) + " · This computer"}</div>
        )}
      </div>
      {s.device && (
        <div class={s.transport_connected ? "connection online" : "connection offline"}>
          <span class="dot" />
          {s.transport_connected ? "Connected to Brennix" : "Brennix offline"}
        </div>
      )}
    </header>
  );
}

function TabBar() {
  return (
    <nav class="tabbar" aria-label="Vurn sections">
      {F.TABS.map((t) => (
        <button
          type="button"
          key={t.id}
          aria-current={F.currentTab.value === t.id ? "page" : undefined}
          onClick={() => F.switchTab(t.id)}
        >
          {t.label}
        </button>
      ))}
    </nav>
  );
}

export function App() {
  useLayoutEffect(() => {
    const stop = onStatus((s) => {
      F.snapshot.value = s;
    });
    F.checkOpenTab();
    void F.reloadTools();
    let lastKey = F.refreshKey(F.snapshot.peek());
    const unsubscribe = F.snapshot.subscribe((s) => {
      const key = F.refreshKey(s);
      if (key !== lastKey) {
        lastKey = key;
        void F.reloadTools();
      }
    });
    const onVisible = () => {
      if (document.visibilityState === "visible") void F.reloadTools();
    };
    const onStorage = (e: StorageEvent) => {
      if (e.key === openTabKey && e.newValue) F.checkOpenTab();
    };
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("storage", onStorage);
    return () => {
      stop();
      unsubscribe();
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  useFocusHeading(F.focusRequest.value, "main");

  const s = F.snapshot.value;
  const tab = F.currentTab.value;
  return (
    <>
      <div class="window">
        {s ? (
          <>
            <Header />
            <TabBar />
            <main class="main">
              <AccountBanner />
              <UpdateBanner />
              {tab === "models" ? <ModelsTab key="models" /> : tabContent(tab)}
            </main>
          </>
        ) : (
          <main class="main">
            <p class="quiet">Starting…</p>
          </main>
        )}
      </div>
      <Notice />
      <ConfirmDialog />
    </>
  );
}
