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

// The script text for the rule list. A rule whose action is unknown here is
// kept as its comment line, so that a save never drops it.
export function buildRuleScript(rules, { folders = [], separator = '/', includeVacation = false } = {}) {
  const lines = [HEADER_LINE];
  const ext = requiredExtensions(rules, includeVacation);
  if (ext.length) lines.push(`require [${ext.map((e) => `"${e}"`).join(', ')}];`);
  lines.push('');
  if (includeVacation) lines.push(INCLUDE_LINE, '');
  for (const r of rules || []) {
    lines.push(commentLine(r));
    if (!r.enabled || !known(r)) continue;
    lines.push(`if ${test(r)} {`, `  ${action(r, folders, separator)}`);
    if (r.stop) lines.push('  stop;');
    lines.push('}');
  }
  return lines.join('\n') + '\n';
}

const RULE_LINE = /^# (?:corvane|fenwix)-rule: (.*)$/;

// The rule list kept in a script's comment lines; unreadable lines are skipped.
export function parseRuleScript(content) {
  const rules = [];
  for (const line of String(content || '').split(/\r?\n/)) {
    const m = RULE_LINE.exec(line);
    if (!m) continue;
    try {
      const r = JSON.parse(m[1]);
      if (r && typeof r === 'object' && !Array.isArray(r)) rules.push(r);
    } catch {
      // A broken line is skipped.
    }
  }
  return rules;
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
