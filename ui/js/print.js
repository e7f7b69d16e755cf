// The print window: shows the job the main window rendered, sanitised, and
// starts the system print dialog.
import DOMPurify from "dompurify";
import { invoke } from "./bridge.js";
import { translateDom } from "./i18n.js";
import { PRINT_PAGE_STYLE } from "./docstyles.js";

async function start() {
  translateDom(document.body);
  const style = document.createElement("style");
  style.textContent = PRINT_PAGE_STYLE;
  document.head.appendChild(style);

  const job = await invoke("print_take");
  if (job) {
    const [title, html] = job;
    document.title = title;
    // The document may hold a server's text: no scripts, handlers or frames
    // survive. FORCE_BODY keeps a leading <style> (line numbers, colours),
    // which would otherwise be parsed into a head and dropped.
    document.getElementById("doc").replaceChildren(
      DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true, FORCE_BODY: true, FORBID_TAGS: ["form"] }));
  }
  // A large image is decoded in the background: printed before that, it is
  // an empty box on paper.
  const decoded = () => Promise.all([...document.images].map((i) => i.decode().catch(() => {})));
  await decoded();
  document.getElementById("print").addEventListener("click", () =>
    decoded().then(() => invoke("print_now")).catch(console.error));
  document.getElementById("close").addEventListener("click", () => window.close());
  document.documentElement.dataset.ready = "1";
}

start();
