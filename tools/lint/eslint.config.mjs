// The lint of zimbplot's page script: ESLint's recommended rules, for a
// plain script that runs in a browser.
import js from "@eslint/js";

export default [
    js.configs.recommended,
    {
        files: ["**/*.js"],
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: "script",
            globals: {
                document: "readonly",
                window: "readonly",
                DOMPoint: "readonly",
            },
        },
        rules: {
            "eqeqeq": "error",
            "no-var": "error",
            "prefer-const": "error",
            "strict": ["error", "global"],
            "no-implicit-globals": "error",
            "no-shadow": "error",
            "no-unused-vars": ["error", {"args": "all"}],
        },
    },
];
