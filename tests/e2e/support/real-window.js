// The real program with its GTK window on a private virtual display (Xvfb),
// driven with xdotool the way a user's keyboard and mouse would.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { corvaneBinary, GERMAN } from './real-servers.js';
import { eventually } from './mail-servers.js';
import { WAIT_MS } from './browser.js';

const has = (tool) => {
  try { execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }); return true; } catch { return false; }
};

// Why the window cannot be tested here, or null when it can.
export function windowMissing() {
  const missing = ['Xvfb', 'xdotool'].filter((tool) => !has(tool));
  return missing.length ? `missing: ${missing.join(', ')} (packages xvfb, xdotool)` : null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The web view starts below the window's menu bar.
export const MENU_BAR = 24;

// Where the window shows an element of the same page in Chromium at the web
// view's size, and the colour of its background there: a few pixels into
// its top left corner, clear of text and rings. The window is in that state
// once win.shows(mark) holds.
export async function mark(locator) {
  const m = await eventually('an element with a background of its own', () => locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const [red, green, blue, alpha = 1] = (getComputedStyle(el).backgroundColor.match(/[\d.]+/g) || [0, 0, 0, 0]).map(Number);
    if (alpha !== 1) return null;
    return { x: r.x + 6, y: r.y + 3, colour: [red, green, blue].map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase() };
  }));
  return { x: Math.round(m.x), y: Math.round(m.y) + MENU_BAR, colour: m.colour };
}

// Where the window shows the focus ring of an element of the same page in
// Chromium, and the ring's colour: the middle of its left side.
export async function ring(locator) {
  const m = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const width = parseFloat(cs.outlineWidth);
    const [red, green, blue] = cs.outlineColor.match(/[\d.]+/g).map(Number);
    return {
      x: r.x - parseFloat(cs.outlineOffset) - width / 2, y: r.y + r.height / 2, style: cs.outlineStyle,
      colour: [red, green, blue].map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase(),
    };
  });
  if (m.style === 'none') throw new Error('the element shows no ring');
  return { x: Math.floor(m.x), y: Math.round(m.y) + MENU_BAR, colour: m.colour };
}

// Waits up to ms for fn to hold; false when it did not (for inputs that are
// given again when a step did not show).
export async function settles(fn, ms = 30000) {
  try {
    return await eventually('a step to show', fn, ms);
  } catch {
    return false;
  }
}

// Starts Xvfb on a display it picks itself (-displayfd): windows started side
// by side, by this suite or by the window checks, never share a display, as
// they could when each guessed a free number first. Resolves with ":<n>".
// The server never resets: by default it does when its last client leaves,
// and the toolkit, connecting while a check of the screen has just left,
// then finds no display.
function startXvfb(procs, width, height) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  procs.push(xvfb);
  xvfb.log = '';
  xvfb.stderr.on('data', (d) => { xvfb.log = (xvfb.log + d).slice(-4000); });
  return new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      const m = /^(\d+)\n/.exec(text);
      if (m) resolve(`:${m[1]}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb did not start (${code})`)));
    xvfb.once('error', reject);
  });
}

// What a program that does not show its window is doing: the windows the
// display has, and each thread's state with, where gdb is installed, its
// stack.
function stallReport(pid, env) {
  const run = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { env, encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (err) {
      return `${cmd}: ${err.message}`;
    }
  };
  const parts = [`windows on the display:\n${run('xwininfo', ['-root', '-tree'])}`];
  let threads = '';
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      const wchan = fs.readFileSync(`/proc/${pid}/task/${task}/wchan`, 'utf8');
      threads += `${stat.slice(0, stat.indexOf(')') + 3)} ${wchan}\n`;
    }
  } catch (err) { threads += `${err.message}\n`; }
  parts.push(`threads:\n${threads}`);
  if (has('gdb')) parts.push(run('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 30']));
  return parts.join('\n');
}

// Starts Xvfb and the program's window in `dir` (configuration in
// dir/config, where an account may already be stored; `env` adds to the
// program's environment). Resolves once the program has written its instance
// file and the window is mapped, with
// {base, token, url, display, xdotool(...args), screenshot(file), stop()}.
export async function startWindow(dir, { width = 1360, height = 900, env: extraEnv = {} } = {}) {
  const bin = corvaneBinary();
  if (!bin) throw new Error('corvane binary not found; set CORVANE_BINARY');
  const procs = [];
  const stop = async () => {
    for (const p of procs.reverse()) {
      if (p.exitCode !== null || p.signalCode !== null) continue;
      const exited = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      const timer = setTimeout(() => p.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
  };
  try {
    const display = await startXvfb(procs, width, height);
    const env = { ...process.env, DISPLAY: display };
    const x = (...args) => execFileSync('xdotool', args, { env, encoding: 'utf8' });
    const config = path.join(dir, 'config');
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, 'window.json'), JSON.stringify({ width, height }));
    fs.rmSync(path.join(config, 'instance.json'), { force: true });
    let stderr = '';
    const app = spawn(bin, [], {
      cwd: dir,
      env: {
        ...env, ...GERMAN, HOME: dir, TMPDIR: dir, CORVANE_CONFIG_DIR: config,
        // No GPU and no desktop session here: the web view and the toolkit
        // draw in software (the toolkit's GL renderer on a software
        // rasteriser costs a loaded machine half a minute per window).
        WEBKIT_DISABLE_COMPOSITING_MODE: '1', GSK_RENDERER: 'cairo', GDK_BACKEND: 'x11', DBUS_SESSION_BUS_ADDRESS: '',
        // A sanitizer build's leak checker crashes at exit on the toolkit
        // opened at run time with the window module; headless runs check leaks.
        ASAN_OPTIONS: `${env.ASAN_OPTIONS || ''}:detect_leaks=0`,
        ...extraEnv,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    app.stderr.on('data', (d) => { stderr += d; });
    procs.push(app);
    // Hang guards only: a sanitizer build on a loaded machine takes minutes
    // to start and to load the toolkit.
    const GUARD_MS = 10 * 60 * 1000;
    const started = Date.now();
    let instance;
    for (;;) {
      try { instance = JSON.parse(fs.readFileSync(path.join(config, 'instance.json'), 'utf8')); break; } catch {
        if (app.exitCode !== null) throw new Error(`corvane exited (${app.exitCode}):\n${stderr}`);
        if (Date.now() - started > GUARD_MS) throw new Error(`corvane wrote no instance file:\n${stderr}`);
        await sleep(100);
      }
    }
    const written = Date.now();
    for (;;) {
      let found = '';
      try { found = x('search', '--onlyvisible', '--name', '^Corvane$').trim(); } catch { /* not yet */ }
      if (found) break;
      if (app.exitCode !== null) {
        const server = procs[0];
        const state = server.exitCode !== null || server.signalCode !== null
          ? `ended (${server.exitCode ?? server.signalCode})` : 'running';
        throw new Error(`corvane exited (${app.exitCode}) before its window showed:\n${stderr}\n`
          + `the display ${display}: Xvfb ${state}, its log:\n${server.log}`);
      }
      if (Date.now() - written > GUARD_MS) {
        throw new Error(`the window never appeared (${Math.round((Date.now() - written) / 1000)} s after the instance file)\n`
          + `${stallReport(app.pid, env)}\nprogram log:\n${stderr.slice(-4000)}`);
      }
      await sleep(100);
    }
    const colour = (px, py) => {
      const file = path.join(dir, 'colour.xwd');
      try {
        execFileSync('xwd', ['-root', '-silent', '-display', display, '-out', file]);
        return execFileSync('convert', [`xwd:${file}`, '-format', `%[hex:p{${Math.round(px)},${Math.round(py)}}]`, 'info:'],
          { encoding: 'utf8' }).trim().slice(0, 6).toUpperCase();
      } catch {
        return null;
      } finally { fs.rmSync(file, { force: true }); }
    };
    return {
      base: instance.base,
      token: instance.token,
      origin: instance.base,
      url: `${instance.base}/?t=${instance.token}`,
      display,
      xdotool: x,
      // A picture of the screen for the artifacts; a missing converter only
      // costs the picture.
      screenshot(file) {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        const raw = `${file}.xwd`;
        try {
          execFileSync('xwd', ['-root', '-silent', '-display', display, '-out', raw]);
          execFileSync('convert', [`xwd:${raw}`, file], { stdio: 'ignore' });
          return file;
        } catch {
          return null;
        } finally { fs.rmSync(raw, { force: true }); }
      },
      // Whether the web view has drawn the page: an empty view shows the
      // menu bar on white, a drawn page many more colours. With a box (in
      // the screen's pixels) only that part counts: text drawn there has
      // many shades, an empty place one or two.
      drawn(box) {
        const file = path.join(dir, 'drawn.png');
        const crop = box ? ['-crop', `${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}`] : [];
        try {
          execFileSync('xwd', ['-root', '-silent', '-display', display, '-out', `${file}.xwd`]);
          const colours = Number(execFileSync('convert', [`xwd:${file}.xwd`, ...crop, '-format', '%k', 'info:'], { encoding: 'utf8' }));
          return colours > (box ? 20 : 600);
        } catch {
          return false;
        } finally { fs.rmSync(`${file}.xwd`, { force: true }); }
      },
      // The colour of one pixel of the screen as "RRGGBB", or null.
      colour,
      // Whether the screen shows a mark() of the page.
      shows: (m) => colour(m.x, m.y) === m.colour,
      // A check that the pixel at (px, py) has lost the colour it has now:
      // a ring, a menu or a dialog drawn over it.
      changed(px, py) {
        const before = colour(px, py);
        return () => { const now = colour(px, py); return now !== null && now !== before; };
      },
      log: () => stderr,
      // Gives an input again until its effect shows: a window still busy on
      // a loaded machine may drop a key press or a click (as the window
      // checks do). send() gives it; effect() tells, polled for `every` ms
      // per try.
      async until(what, send, effect, { every = 10000, timeout = 2.5 * WAIT_MS } = {}) {
        return eventually(what, async () => {
          await send();
          try {
            return await eventually(what, effect, every);
          } catch {
            return false;
          }
        }, timeout);
      },
      // Whether the program has ended, and a wait for its end (false after ms).
      running: () => app.exitCode === null && app.signalCode === null,
      async exited(ms) {
        if (app.exitCode !== null || app.signalCode !== null) return true;
        let timer;
        const done = await Promise.race([
          new Promise((r) => app.once('exit', () => r(true))),
          new Promise((r) => { timer = setTimeout(() => r(false), ms); }),
        ]);
        clearTimeout(timer);
        return done;
      },
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
