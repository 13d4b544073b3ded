// The real program with its GTK window on a private virtual display (Xvfb),
// driven with xdotool the way a user's keyboard and mouse would.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { corvaneBinary } from './real-servers.js';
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

// Starts Xvfb on a display it picks itself (-displayfd): windows started side
// by side, by this suite or by the window checks, never share a display, as
// they could when each guessed a free number first. Resolves with ":<n>".
function startXvfb(procs, width, height) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  procs.push(xvfb);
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

// Starts Xvfb and the program's window in `dir` (configuration in
// dir/config, where an account may already be stored). Resolves once the
// program has written its instance file and the window is mapped, with
// {base, token, url, display, xdotool(...args), screenshot(file), stop()}.
export async function startWindow(dir, { width = 1360, height = 900 } = {}) {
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
        ...env, HOME: dir, TMPDIR: dir, CORVANE_CONFIG_DIR: config,
        // No GPU and no desktop session here: the web view draws in software.
        WEBKIT_DISABLE_COMPOSITING_MODE: '1', GDK_BACKEND: 'x11', DBUS_SESSION_BUS_ADDRESS: '',
        // A sanitizer build's leak checker crashes at exit on the toolkit
        // opened at run time with the window module; headless runs check leaks.
        ASAN_OPTIONS: `${env.ASAN_OPTIONS || ''}:detect_leaks=0`,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    app.stderr.on('data', (d) => { stderr += d; });
    procs.push(app);
    let instance;
    for (let i = 0; ; i += 1) {
      try { instance = JSON.parse(fs.readFileSync(path.join(config, 'instance.json'), 'utf8')); break; } catch {
        if (app.exitCode !== null) throw new Error(`corvane exited (${app.exitCode}):\n${stderr}`);
        // A hang guard: a sanitizer build on a loaded machine starts slowly.
        if (i > 1200) throw new Error(`corvane wrote no instance file:\n${stderr}`);
        await sleep(100);
      }
    }
    for (let i = 0; ; i += 1) {
      let found = '';
      try { found = x('search', '--onlyvisible', '--name', '^Corvane$').trim(); } catch { /* not yet */ }
      if (found) break;
      if (i > 1200) throw new Error('the window never appeared');
      await sleep(100);
    }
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
      // menu bar on white, a drawn page many more colours.
      drawn() {
        const file = path.join(dir, 'drawn.png');
        try {
          execFileSync('xwd', ['-root', '-silent', '-display', display, '-out', `${file}.xwd`]);
          return Number(execFileSync('convert', [`xwd:${file}.xwd`, '-format', '%k', 'info:'], { encoding: 'utf8' })) > 600;
        } catch {
          return false;
        } finally { fs.rmSync(`${file}.xwd`, { force: true }); }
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
