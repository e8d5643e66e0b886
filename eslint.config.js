// Lint for the UI layer, its tests and the TypeScript tools around them. `npm run lint` runs it
// together with the format check, at zero warnings.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import layerOrder from "./scripts/eslint-layer-order.js";

// Only the bridge may reach the host's IPC global; everything else goes through client/bridge/.
const IPC_GLOBAL_MESSAGE = "Only client/bridge/ talks to the host: call the bridge instead of __SELKA_IPC__.";

// The UI layer's order, lowest layer first (HACKING.md draws it). A folder imports from itself and
// from the layers before it; the folders of one layer are peers and import neither each other nor
// anything later. Tests and their helpers may reach across.
export const UI_LAYERS = [
  ["client/store"],
  ["client/bridge"],
  ["client/config"],
  ["client/api"],
  ["client/auth"],
  ["client/settings"],
  ["client/privacy"],
  ["voice/lipsync"],
  ["voice/speech"],
  ["voice/transcription", "voice/echo"],
  ["voice/detectors"],
  ["voice"],
  ["conversation"],
  ["ui/common"],
  ["ui/avatar", "ui/chat", "ui/errors", "ui/privacy", "ui/signin", "ui/update", "ui/welcome"],
  ["ui/settings", "ui/wipe"],
  ["ui/shell"],
  ["ui/boot"],
];

const TEST_FILES = ["**/*.test.{ts,tsx}", "**/testing/**", "client/**/test*.ts", "tests/**", "bench/**"];

export default tseslint.config(
  {
    // The page's side of the IPC channel is plain JavaScript that the host embeds, linted and type
    // checked with the UI layer.
    ignores: [
      "build/**",
      "build-windows/**",
      "node_modules/**",
      "host/*",
      "!host/app/",
      "host/app/*",
      "!host/app/ipc_runtime.js",
      "localstack/**",
    ],
  },
  js.configs.recommended,
  ...tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      // An async function without await is how a promise-returning interface is implemented here
      // (storage adapters, the bridge's getConfig, test doubles); it also turns a throw into a rejection.
      "@typescript-eslint/require-await": "off",
      // A leading underscore marks a parameter kept for the signature the function stands in for.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "no-restricted-syntax": [
        "error",
        { selector: "Identifier[name='__SELKA_IPC__']", message: IPC_GLOBAL_MESSAGE },
        { selector: "Literal[value='__SELKA_IPC__']", message: IPC_GLOBAL_MESSAGE },
      ],
    },
  },
  {
    files: ["client/bridge/**"],
    rules: { "no-restricted-syntax": "off" },
  },
  {
    files: ["client/**", "voice/**", "conversation/**", "ui/**"],
    ignores: TEST_FILES,
    plugins: { layers: layerOrder },
    rules: { "layers/layer-order": ["error", { root: import.meta.dirname, layers: UI_LAYERS }] },
  },
  {
    files: TEST_FILES,
    rules: {
      // Tests read untyped JSON replies, WebDriver results and mock call records.
      "@typescript-eslint/no-unsafe-assignment": "off",
      "@typescript-eslint/no-unsafe-member-access": "off",
      "@typescript-eslint/no-unsafe-argument": "off",
      "@typescript-eslint/no-unsafe-return": "off",
      // expect(object.method) on a mocked method is how a call is asserted.
      "@typescript-eslint/unbound-method": "off",
      // The host rejects with plain error strings; the doubles and their tests do the same.
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      "@typescript-eslint/only-throw-error": "off",
      // Queried elements are narrowed with `as HTMLInputElement`, the way Testing Library writes it.
      "@typescript-eslint/no-unnecessary-type-assertion": "off",
      // Mock implementations and server callbacks are loosely typed; an async one is meant.
      "@typescript-eslint/no-misused-promises": "off",
    },
  },
  {
    // Plain JavaScript files (this one, bench scripts) are not part of the TypeScript project.
    files: ["**/*.{js,mjs,cjs}"],
    ignores: ["host/app/ipc_runtime.js", "scripts/eslint-layer-order.js"],
    ...tseslint.configs.disableTypeChecked,
  },
  {
    // Injected as a classic script, before any page script; its types are JSDoc.
    files: ["host/app/ipc_runtime.js"],
    languageOptions: { sourceType: "script", globals: globals.browser },
    rules: {
      // The channel rejects with the host's error text as it stands, a string; the bridge passes
      // it on and the page's callers read it.
      "@typescript-eslint/prefer-promise-reject-errors": "off",
    },
  },
);
