// The page's own settings (stored root, sidebar width, recent list) in the
// view's local storage.
import { makeStore } from "./wslogic.js";

export const store = makeStore(globalThis.localStorage);
