import "./bridge.js";

document.documentElement.dataset.ready = "1";
