import { mountPage } from "../kit/kit";
import { App } from "./App";

mountPage(<App />);
