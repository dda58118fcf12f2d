import { mountPage, Notice } from "../kit/kit";
import { ConfirmDialog } from "../kit/dialog";
import "../words/words";

mountPage(
  <>
    <Notice />
    <ConfirmDialog />
  </>,
);
