// A test page for the kit alone: it mounts the kit's shared pieces and hands the kit's functions to
// the test through window.__kit.
import { Brand, BusySet, ask, mountPage, notify, onStatus, withBusyKey, Notice } from "../../src/kit/kit";
import { ConfirmDialog } from "../../src/kit/dialog";

const busy = new BusySet();
const seen: unknown[] = [];
(window as unknown as { __kit: unknown }).__kit = {
  notify,
  ask,
  busy,
  withBusyKey,
  onStatus,
  seen,
  errorLog: [] as string[],
};

mountPage(
  <>
    <Brand />
    <Notice />
    <ConfirmDialog />
  </>,
);
