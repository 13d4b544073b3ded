// The managed rule script of Sieve accounts: a list of simple rules turned
// into one Sieve script that also carries the list as comment lines, and the
// list read back from such a script. Pure: no page, no server.

export const RULE_SCRIPT = 'corvane';
const FORMER_SCRIPT = 'fenwix';
export const VACATION_SCRIPT = 'vacation';

export const RULE_FIELDS = ['from', 'to', 'subject', 'body'];
export const SIEVE_ACTIONS = ['move', 'read', 'flag', 'delete', 'forward', 'discard'];

const HEADER_LINE = '# Von Corvane verwaltet – manuelle Änderungen werden überschrieben.';
const INCLUDE_LINE = `include :personal :optional "${VACATION_SCRIPT}";`;
const EXTENSION_ORDER = ['fileinto', 'imap4flags', 'body', 'copy', 'include'];

export function sieveString(text) {
  return '"' + String(text ?? '').replace(/[\\"]/g, (c) => '\\' + c) + '"';
}

// The folder's names from the top of the tree down, joined by the server's
// hierarchy separator; empty for an unknown folder.
export function folderPath(folders, id, separator = '/') {
  const byId = new Map((folders || []).map((f) => [f.id, f]));
  const names = [];
  const seen = new Set();
  for (let f = byId.get(id); f && !seen.has(f.id); f = byId.get(f.parentId)) {
    seen.add(f.id);
    names.unshift(f.name);
  }
  return names.join(separator || '/');
}

// The hierarchy separator the server reported with its folders, else "/".
export function folderSeparator(folders) {
  const f = (folders || []).find((x) => x && typeof x.delimiter === 'string' && x.delimiter !== '');
  return f ? f.delimiter : '/';
}

export function trashPath(folders, separator = '/') {
  const trash = (folders || []).find((f) => f.role === 'trash');
  return trash ? folderPath(folders, trash.id, separator) : 'Trash';
}

const known = (rule) => SIEVE_ACTIONS.includes(rule.action);

// Only rules that become a block need their extensions; disabled rules and
// rules with an action this page cannot write are comments only.
export function requiredExtensions(rules, includeVacation) {
  const need = new Set();
  for (const r of rules || []) {
    if (!r || !r.enabled || !known(r)) continue;
    if (r.action === 'move' || r.action === 'delete') need.add('fileinto');
    if (r.action === 'read' || r.action === 'flag') need.add('imap4flags');
    if (r.action === 'forward') need.add('copy');
    if (r.field === 'body') need.add('body');
  }
  if (includeVacation) need.add('include');
  return EXTENSION_ORDER.filter((e) => need.has(e));
}

function test(rule) {
  const v = sieveString(rule.value);
  switch (rule.field) {
    case 'from': return `address :contains "from" ${v}`;
    case 'to': return `address :contains ["to","cc"] ${v}`;
    case 'body': return `body :text :contains ${v}`;
    default: return `header :contains "subject" ${v}`;
  }
}

function action(rule, folders, separator) {
  switch (rule.action) {
    case 'move': return `fileinto ${sieveString(folderPath(folders, rule.target, separator))};`;
    case 'read': return `addflag ${sieveString('\\Seen')};`;
    case 'flag': return `addflag ${sieveString('\\Flagged')};`;
    case 'delete': return `fileinto ${sieveString(trashPath(folders, separator))};`;
    case 'forward': return `redirect :copy ${sieveString(rule.target)};`;
    default: return 'discard;';
  }
}

const commentLine = (rule) => `# ${RULE_SCRIPT}-rule: ${JSON.stringify(rule)}`;

// A piece of the stored script this page cannot read (a rule line whose JSON
// is broken, or text someone wrote into the script): written back verbatim.
export const isVerbatim = (r) => !!r && typeof r.verbatim === 'string';

function requireLine(rules, includeVacation, kept) {
  const need = new Set(requiredExtensions(rules, includeVacation));
  // Text kept verbatim may use what the stored require line named.
  const keepsText = (kept && kept.text) || (rules || []).some(isVerbatim);
  const carried = keepsText && kept ? kept.extensions : [];
  for (const e of carried) need.add(e);
  const own = EXTENSION_ORDER.filter((e) => e !== 'include' && need.has(e));
  const others = carried.filter((e) => !EXTENSION_ORDER.includes(e));
  const all = [...own, ...others, ...(need.has('include') ? ['include'] : [])];
  return all.length ? `require [${all.map((e) => sieveString(e)).join(', ')}];` : '';
}

// The script text for the rule list. A rule whose action is unknown here is
// kept as its comment line, so that a save never drops it; `kept` is what
// scriptPreamble() read from the stored script.
export function buildRuleScript(rules, { folders = [], separator = '/', includeVacation = false, kept = null } = {}) {
  const lines = [HEADER_LINE];
  const req = requireLine(rules, includeVacation, kept);
  if (req) lines.push(req);
  lines.push('');
  if (kept && kept.text) lines.push(kept.text, '');
  if (includeVacation) lines.push(INCLUDE_LINE, '');
  for (const r of rules || []) {
    if (isVerbatim(r)) {
      lines.push(r.verbatim);
      continue;
    }
    lines.push(commentLine(r));
    if (!r.enabled || !known(r)) continue;
    lines.push(`if ${test(r)} {`, `  ${action(r, folders, separator)}`);
    if (r.stop) lines.push('  stop;');
    lines.push('}');
  }
  return lines.join('\n') + '\n';
}

const RULE_LINE = /^# (?:corvane|fenwix)-rule: (.*)$/;
const RULE_START = /^# (?:corvane|fenwix)-rule:/;
const OWN_HEADER = /^# Von (?:Corvane|Fenwix) verwaltet\b/;
const OWN_REQUIRE = /^require \[((?:"[^"\\]*"(?:, )?)*)\];$/;
const blank = (l) => l.trim() === '';

// The script's lines split at the rule lines: the lines before the first
// rule, and per rule line that line with the lines up to the next one.
function splitScript(content) {
  const lines = String(content || '').split(/\r?\n/);
  const head = [];
  const parts = [];
  for (const line of lines) {
    if (RULE_START.test(line)) parts.push([line]);
    else if (parts.length) parts.at(-1).push(line);
    else head.push(line);
  }
  return { head, parts };
}

// The length of the rule block this page writes at the start of lines, else 0.
function blockLength(lines) {
  if (!lines.length || !/^if .* \{$/.test(lines[0])) return 0;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i] === '}') return i + 1;
    if (!lines[i].startsWith('  ')) return 0;
  }
  return 0;
}

// Lines this page writes itself wherever they stand: they are not kept.
const ownLine = (l) => blank(l) || l.trim() === INCLUDE_LINE;

function trimBlank(lines) {
  let a = 0;
  let b = lines.length;
  while (a < b && blank(lines[a])) a++;
  while (b > a && blank(lines[b - 1])) b--;
  return lines.slice(a, b);
}

// Text between rules that this page did not write, as one verbatim piece.
function foreignPiece(lines) {
  const rest = trimBlank(lines);
  return rest.some((l) => !ownLine(l)) ? { verbatim: rest.filter((l) => l.trim() !== INCLUDE_LINE).join('\n') } : null;
}

function readRule(text) {
  try {
    const r = JSON.parse(text);
    if (r && typeof r === 'object' && !Array.isArray(r) && !isVerbatim(r)) return r;
  } catch {
    // Not readable: kept verbatim by the caller.
  }
  return null;
}

// The rule list kept in a script's comment lines, in script order. A rule
// line that cannot be read, with its block, and text between the rules that
// this page did not write come back as verbatim pieces, so that a save keeps
// them; the page's own blocks are written anew from the rule lines.
export function parseRuleScript(content) {
  const out = [];
  for (const part of splitScript(content).parts) {
    const rule = readRule(RULE_LINE.exec(part[0])[1]);
    // A readable rule has a block only when this page writes one for it.
    const n = 1 + (!rule || (rule.enabled && known(rule)) ? blockLength(part.slice(1)) : 0);
    out.push(rule || { verbatim: part.slice(0, n).join('\n') });
    const piece = foreignPiece(part.slice(n));
    if (piece) out.push(piece);
  }
  return out;
}

// What stands before the first rule that this page does not write (kept
// verbatim after the require line), and the extensions the stored require
// line names, which text kept verbatim may need.
export function scriptPreamble(content) {
  const { head } = splitScript(content);
  const text = [];
  let extensions = null;
  for (const line of head) {
    const req = extensions === null ? OWN_REQUIRE.exec(line) : null;
    if (req) {
      extensions = [...req[1].matchAll(/"([^"\\]*)"/g)].map((m) => m[1]);
      continue;
    }
    if (OWN_HEADER.test(line) && !text.length) continue;
    text.push(line);
  }
  const kept = trimBlank(text);
  return { text: kept.some((l) => !ownLine(l)) ? kept.filter((l) => l.trim() !== INCLUDE_LINE).join('\n') : '', extensions: extensions || [] };
}

// Whether the script includes the vacation script.
export function includesVacation(content) {
  return String(content || '').split(/\r?\n/).some((l) => l.trim() === INCLUDE_LINE);
}

export function findRuleScript(scripts) {
  const list = Array.isArray(scripts) ? scripts : [];
  return list.find((s) => s.name === RULE_SCRIPT) || list.find((s) => s.name === FORMER_SCRIPT) || null;
}

export const isRuleScript = (s) => s.name === RULE_SCRIPT || s.name === FORMER_SCRIPT;
