// Two input helpers. Styles that change at run time go through the element's style object, never
// a style attribute, so the pages stay within a policy that refuses inline styles.
import { useLayoutEffect, useRef } from "preact/hooks";

/** A ref whose element carries the custom property `name` = `value` (removed while null). */
export function useStyleProperty<T extends HTMLElement>(name: string, value: string | null) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (value === null) el.style.removeProperty(name);
    else el.style.setProperty(name, value);
  });
  return ref;
}

/** A ref whose checkbox shows `checked` after every render, also after the user's own click. */
export function useChecked(checked: boolean) {
  const ref = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (ref.current && ref.current.checked !== checked) ref.current.checked = checked;
  });
  return ref;
}
