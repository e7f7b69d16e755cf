import "./bridge.js";
