// Lint of the interface's scripts (ui/js) and of the node scripts and tests
// around them: the recommended rules, and the globals each side runs with.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["build*/**", "node_modules/**"] },
  js.configs.recommended,
  {
    files: ["ui/js/**/*.js"],
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: globals.browser },
  },
  {
    files: ["**/*.mjs"],
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: globals.node },
  },
];
