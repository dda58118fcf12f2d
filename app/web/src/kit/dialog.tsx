// The one confirmation dialog of a page, placed once at its root; `ask` fills it.
import { useLayoutEffect, useRef } from "preact/hooks";
import { confirmation } from "./kit";

export function ConfirmDialog() {
  const dialog = useRef<HTMLDialogElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const q = confirmation.asking.value;

  useLayoutEffect(() => {
    const d = dialog.current;
    if (!d) return;
    if (q && !d.open) {
      d.showModal();
      cancel.current?.focus();
    } else if (!q && d.open) {
      d.close();
    }
  }, [q]);

  const goAhead = () => {
    const pending = confirmation.asking.peek();
    confirmation.close();
    // The dialog doesn't wait for the action: the action reports its own outcome.
    if (pending) Promise.resolve().then(pending.run).catch(() => undefined);
  };

  return (
    <dialog
      ref={dialog}
      aria-labelledby="dialog-title"
      aria-describedby="dialog-copy"
      // The close event comes a task after the dialog closed: by then a new question may have
      // opened it again, and that one stays.
      onClose={() => {
        if (!dialog.current?.open) confirmation.close();
      }}
    >
      {q && (
        <>
          <h2 id="dialog-title">{q.title}</h2>
          <p id="dialog-copy">{q.copy}</p>
          <div class="dialog-actions">
            <button type="button" ref={cancel} onClick={() => confirmation.close()}>
              Cancel
            </button>
            <button type="button" class={q.danger ? "danger-action" : "primary"} onClick={goAhead}>
              {q.action}
            </button>
          </div>
        </>
      )}
    </dialog>
  );
}
