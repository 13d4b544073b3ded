// Colour schemes: each redefines the accent tokens of the style sheet for the
// light and the dark design. Green is the style sheet's own default.

import { t } from './i18n.js';

export const ACCENTS = [
  { id: 'green', swatch: '#0e7c7b', label: () => t('Grün') },
  { id: 'white', swatch: '#ffffff', label: () => t('Weiß') },
  { id: 'yellow', swatch: '#f2c811', label: () => t('Gelb') },
  { id: 'red', swatch: '#c42b1c', label: () => t('Rot') },
  { id: 'blue', swatch: '#0f6cbd', label: () => t('Blau') },
  { id: 'gray', swatch: '#5f6368', label: () => t('Grau') },
  { id: 'brown', swatch: '#8a5a2b', label: () => t('Braun') },
  { id: 'black', swatch: '#1f1f1f', label: () => t('Schwarz') },
];

const SCHEMES = {
  white: {
    light: { accent: '#505050', dark: '#333333', soft: '#e2e2e2', hover: '#f0f0f0', on: '#ffffff', bar: '#ffffff', onBar: '#262626', barTint: 'rgba(0, 0, 0, 0.06)' },
    dark: { accent: '#e0e0e0', dark: '#bdbdbd', soft: '#3d3d3d', hover: '#333333', on: '#1f1f1f', bar: '#f0f0f0', onBar: '#1f1f1f', barTint: 'rgba(0, 0, 0, 0.08)' },
  },
  yellow: {
    light: { accent: '#8a6a00', dark: '#6b5200', soft: '#fbefc2', hover: '#fdf7e1', on: '#ffffff', bar: '#f2c811', onBar: '#262626', barTint: 'rgba(0, 0, 0, 0.08)' },
    dark: { accent: '#f2c811', dark: '#d4ae00', soft: '#4a3f14', hover: '#3a3318', on: '#1f1f1f', bar: '#d9b30f', onBar: '#1f1f1f', barTint: 'rgba(0, 0, 0, 0.1)' },
  },
  red: {
    light: { accent: '#c42b1c', dark: '#a1221a', soft: '#f8d7d4', hover: '#fcecea', on: '#ffffff' },
    dark: { accent: '#e8675c', dark: '#c84b40', soft: '#4a1f1c', hover: '#3a2120', on: '#1f1f1f' },
  },
  blue: {
    light: { accent: '#0f6cbd', dark: '#0c5394', soft: '#cfe4fa', hover: '#ebf3fc', on: '#ffffff' },
    dark: { accent: '#4ca0e8', dark: '#2f86d1', soft: '#163752', hover: '#1b2d3e', on: '#1f1f1f' },
  },
  gray: {
    light: { accent: '#5f6368', dark: '#45484c', soft: '#e0e1e2', hover: '#f0f0f1', on: '#ffffff' },
    dark: { accent: '#a8acb1', dark: '#8a8e93', soft: '#3a3b3d', hover: '#303133', on: '#1f1f1f' },
  },
  brown: {
    light: { accent: '#8a5a2b', dark: '#6e4620', soft: '#eedfcf', hover: '#f7efe6', on: '#ffffff' },
    dark: { accent: '#c8915a', dark: '#a8743f', soft: '#3f2c1b', hover: '#33271c', on: '#1f1f1f' },
  },
  black: {
    light: { accent: '#262626', dark: '#000000', soft: '#dcdcdc', hover: '#eeeeee', on: '#ffffff', bar: '#1f1f1f', onBar: '#ffffff' },
    dark: { accent: '#d6d6d6', dark: '#b8b8b8', soft: '#3a3a3a', hover: '#2e2e2e', on: '#1f1f1f', bar: '#000000', onBar: '#ffffff' },
  },
};

const TOKENS = {
  accent: '--accent', dark: '--accent-dark', soft: '--accent-light', hover: '--accent-hover',
  on: '--on-accent', bar: '--bar', onBar: '--on-bar', barTint: '--bar-tint',
};
const ALL_TOKENS = [...Object.values(TOKENS), '--hover', '--selected'];

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

export function darkActive() {
  const theme = document.documentElement.getAttribute('data-theme');
  if (theme === null) return darkQuery.matches;
  return theme === 'dark';
}

let current = 'green';

export function applyAccent(id, dark) {
  current = id;
  const style = document.documentElement.style;
  for (const tok of ALL_TOKENS) style.removeProperty(tok);
  const scheme = SCHEMES[id];
  if (!scheme) return;
  const v = dark ? scheme.dark : scheme.light;
  for (const [key, tok] of Object.entries(TOKENS)) if (v[key]) style.setProperty(tok, v[key]);
  // Bars stay in the accent colour and need its text colour.
  if (!v.bar) style.setProperty('--on-bar', v.on);
  style.setProperty('--hover', v.hover);
  style.setProperty('--selected', v.soft);
}

darkQuery.addEventListener('change', () => applyAccent(current, darkActive()));
