import { mountPage } from "../kit/kit";
import { PromptPage } from "./Prompt";

mountPage(<PromptPage />);
