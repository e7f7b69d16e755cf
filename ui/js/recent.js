// The recent list: kept in the page's store and handed to the native menu.
import { invoke } from "./api.js";
import { store } from "./store.js";
import { addRecent, readRecent } from "./wslogic.js";

let recent = [];

export function setRecent(list) {
  recent = list;
  store.set("recent", JSON.stringify(list));
  invoke("set_recent", { paths: list }).catch(() => {});
}

export const loadRecent = () => setRecent(readRecent(store.get("recent")));
export const recentList = () => recent;
export const rememberPath = (path) => setRecent(addRecent(recent, path));
export const forgetPath = (path) => setRecent(recent.filter((p) => p !== path));
