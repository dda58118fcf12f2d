import { mountPage } from "../kit/kit";
import "../kit/input";

mountPage(<></>);
