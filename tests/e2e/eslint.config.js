// Lint of the page scripts: no import cycles, no import of the entry module,
// no import of a name a module does not export, and the core checks that
// catch plain faults.

import js from '@eslint/js';
import importPlugin from 'eslint-plugin-import';
import globals from 'globals';

export default [
  {
    files: ['ui/web/js/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser },
    plugins: { import: importPlugin },
    settings: { 'import/resolver': { node: { extensions: ['.js'] } } },
    rules: {
      ...js.configs.recommended.rules,
      'no-control-regex': 'off',
      'import/no-cycle': ['error', { ignoreExternal: true }],
      'import/no-unresolved': 'error',
      'import/named': 'error',
      'import/namespace': 'error',
      'import/export': 'error',
      // Modules take state from store.js and the shell from shell.js; only the page loads the entry.
      'no-restricted-imports': ['error', { patterns: [{ group: ['./app.js'], message: 'import store.js or shell.js' }] }],
    },
  },
  {
    // The plug-in page kit: a classic script inside plug-in frames.
    files: ['ui/web/plugin-sdk/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: globals.browser },
    rules: { ...js.configs.recommended.rules },
  },
];
