import { mountPage } from "../kit/kit";
import { SetupPage } from "./Setup";

mountPage(<SetupPage />);
