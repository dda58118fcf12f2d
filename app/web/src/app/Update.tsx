// What an update asked for from the page came to, shown beside the button that asked.
import { ProblemLine } from "../kit/kit";
import * as F from "./frame";

/** What the last update asked for by `from` came to: its sentence, the exact text behind Details. */
export function UpdateToldLine(props: { from: F.UpdateAsker }) {
  const told = F.updateTold.value;
  if (!told || told.from !== props.from) return null;
  return (
    <ProblemLine
      class="update-told"
      lineClass={told.failed ? "error" : "selectable"}
      said={told.said}
      detail={told.detail}
    />
  );
}
