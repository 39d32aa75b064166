// The real client in a temporary home, its pages in headless Chromium: the not-configured start opens
// the preferences page, the form is filled and saved, the redirect goes to the service's site, the
// settings file holds what was sent, and the status page shows the client's state.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIN = process.env.VELMORA_BIN;
const TEMPLATES = process.env.VELMORA_TEMPLATES || path.resolve(__dirname, '../../templates');
const OPENER = process.env.VELMORA_RECORD_OPENER || path.resolve(__dirname, '../support/record_opener.sh');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SITE = 'https://site.velmora.test';
const ARTIFACTS = path.join(__dirname, 'artifacts');
const LOCAL = new Set(['localhost', '127.0.0.1', '[::1]']);

const EMAIL = 'user.name+tag@example.com';
const PASSWORD = "p@ss:w/rd &x=y+z 100%~*-._!'()";
// The bytes a UTF-8 form sends for the values above.
const EMAIL_SENT = 'user.name%2Btag%40example.com';
const PASSWORD_SENT = 'p%40ss%3Aw%2Frd+%26x%3Dy%2Bz+100%25%7E*-._%21%27%28%29';

let home;
let client;
let clientExit;
let browser;
let context;
let offsite = [];
let port;
let syncFolder;

// Every wait is bounded: a fault fails the test instead of hanging it.
async function waitFor(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function opened() {
  try {
    return fs.readFileSync(path.join(home, 'open.log'), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function savedSettings() {
  const file = path.join(home, '.config', 'velmora', 'velmora.ini');
  if (!fs.existsSync(file)) return null;
  const settings = {};
  let section = '';
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const header = /^\[(.*)\]$/.exec(line);
    if (header) section = header[1];
    else if (section === 'VelMora' && line.includes('=')) {
      settings[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
    }
  }
  return settings;
}

// What a browser sends for a value in a UTF-8 form: alphanumerics and * - . _ as they are, a blank as
// '+', every other byte as %XX in upper case.
function formEncode(value) {
  let encoded = '';
  for (const byte of Buffer.from(value, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9*\-._]/.test(c)) encoded += c;
    else if (c === ' ') encoded += '+';
    else encoded += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return encoded;
}

async function fill(page, email, password, folder) {
  await page.fill('[name=txtEmail]', email);
  await page.fill('[name=txtpassword]', password);
  await page.fill('[name=File1]', folder);
}

before(async () => {
  assert.ok(BIN, 'VELMORA_BIN names the client binary to test');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-browser-'));
  fs.mkdirSync(path.join(home, '.config'));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  syncFolder = path.join(home, 'My Sync é');
  fs.mkdirSync(syncFolder);
  fs.writeFileSync(path.join(syncFolder, 'notes.bin'), Buffer.alloc(1572864, 7));
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  // No session bus, no cookies, no stored settings: the client starts unconfigured and opens its
  // preferences page through the recording opener.
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    VELMORA_OPENER: OPENER,
    OPEN_LOG: path.join(home, 'open.log'),
    VELMORA_SITE: SITE,
    VELMORA_SERVER: '127.0.0.1:9',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`,
  };
  client = spawn(BIN, [], { cwd: TEMPLATES, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  client.stderr.on('data', (chunk) => { stderr += chunk; });
  clientExit = new Promise((resolve) => client.on('exit', (code, signal) => resolve({ code, signal, stderr })));

  const prefsUrl = await waitFor('the client to open its preferences page', () =>
    opened().find((line) => /^http:\/\/localhost:\d+\/Prefs\.htm$/.test(line)));
  port = Number(/:(\d+)\//.exec(prefsUrl)[1]);

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1 , EXCLUDE ::1'],
  });
  context = await browser.newContext();
  context.setDefaultTimeout(10000);
  context.setDefaultNavigationTimeout(10000);
  // Nothing leaves the machine: every request to another host is answered here.
  await context.route((url) => !LOCAL.has(url.hostname), (route) => {
    offsite.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<p>site stub</p>' });
  });
});

after(async () => {
  if (browser) await browser.close();
  if (client && client.exitCode === null && client.signalCode === null) {
    client.kill('SIGTERM');
    const deadline = setTimeout(() => client.kill('SIGKILL'), 10000);
    await clientExit;
    clearTimeout(deadline);
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the preferences form saves the settings and leads to the site', async () => {
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/Prefs.htm`);
  assert.equal(await page.title(), 'Velmora preferences');
  assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat', 'standards mode, not quirks');
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
  assert.equal(await page.getAttribute('form', 'action'), `http://localhost:${port}/PrefsPost.htm`);

  await fill(page, EMAIL, PASSWORD, syncFolder);
  await page.screenshot({ path: path.join(ARTIFACTS, 'preferences.png'), fullPage: true });
  offsite = [];
  const [post] = await Promise.all([
    page.waitForRequest((request) => request.method() === 'POST'),
    page.waitForURL(`${SITE}/demo_5-6.aspx`),
    page.click('[name=btnSave]'),
  ]);

  const folderSent = formEncode(syncFolder);
  assert.equal(post.postData(),
    `txtEmail=${EMAIL_SENT}&txtpassword=${PASSWORD_SENT}&File1=${folderSent}&btnSave=Save+Settings`);
  assert.deepEqual(offsite, [`${SITE}/demo_5-6.aspx`]);

  const expected = { Username: EMAIL_SENT, Password: PASSWORD_SENT, Directory: syncFolder };
  await waitFor('the settings to be saved', () => {
    const saved = savedSettings();
    return saved && saved.Directory === syncFolder;
  });
  assert.deepEqual(savedSettings(), expected);
  await page.close();
});

test('saving the form again unchanged keeps the stored settings', async () => {
  const before = savedSettings();
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/Prefs.htm`);
  assert.equal(await page.inputValue('[name=txtEmail]'), EMAIL);
  assert.equal(await page.inputValue('[name=txtpassword]'), PASSWORD);
  assert.equal(await page.inputValue('[name=File1]'), syncFolder);
  // Enter in the password field submits the form with its button, as a click does.
  await Promise.all([page.waitForURL(`${SITE}/demo_5-6.aspx`), page.press('[name=txtpassword]', 'Enter')]);
  assert.deepEqual(savedSettings(), before);
  await page.close();
});

test('a long password is read whole and answered', async () => {
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/Prefs.htm`);
  const long = 'x'.repeat(700);
  await fill(page, EMAIL, long, syncFolder);
  await Promise.all([page.waitForURL(`${SITE}/demo_5-6.aspx`), page.click('[name=btnSave]')]);
  await waitFor('the long password to be saved', () => savedSettings()?.Password === long);
  await page.close();
});

test('a folder that does not exist is explained', async () => {
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/Prefs.htm`);
  await fill(page, EMAIL, PASSWORD, path.join(home, 'missing'));
  await Promise.all([page.waitForNavigation(), page.click('[name=btnSave]')]);
  assert.equal((await page.textContent('body')).trim(), 'ERROR: Directory does not exist');
  await waitFor('the invalid-directory page to open', () =>
    opened().includes(`${SITE}/msg_invaliddirectory.aspx`));

  // Put the good settings back for the status page.
  await page.goto(`http://localhost:${port}/Prefs.htm`);
  await fill(page, EMAIL, PASSWORD, syncFolder);
  await Promise.all([page.waitForURL(`${SITE}/demo_5-6.aspx`), page.click('[name=btnSave]')]);
  await waitFor('the folder to be saved again', () => savedSettings()?.Directory === syncFolder);
  await page.close();
});

test('the status page shows the state, the folder size and the log', async () => {
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/Status.htm`);
  assert.equal(await page.title(), 'Velmora status');
  assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
  const status = await page.textContent('#status');
  assert.ok(['Velmora needs credentials', 'Velmora idle', 'Velmora synchronizing files', 'Velmora error']
    .includes(status), status);
  assert.equal(await page.textContent('#downloads'), '0');
  assert.equal(await page.textContent('#uploads'), '0');
  assert.equal(await page.textContent('#folder-size'), '1.5000 MB');
  const log = await page.textContent('#log');
  assert.match(log, /^<\d\d:\d\d:\d\d>Starting Velmora Build #414$/m);
  assert.match(log, /^<\d\d:\d\d:\d\d>Starting polling thread$/m);
  assert.ok(!log.includes(PASSWORD_SENT), 'the log never shows the password');
  await page.screenshot({ path: path.join(ARTIFACTS, 'status.png'), fullPage: true });

  // The link to the preferences page works from here.
  await Promise.all([page.waitForURL(`http://localhost:${port}/Prefs.htm`), page.click('a[href="/Prefs.htm"]')]);
  assert.equal(await page.title(), 'Velmora preferences');
  await Promise.all([page.waitForURL(`http://localhost:${port}/Status.htm`), page.click('a[href="/Status.htm"]')]);
  assert.equal(await page.title(), 'Velmora status', 'the Referer of the preferences page does not reroute');
  await page.close();
});

test('the client ends on SIGTERM', async () => {
  client.kill('SIGTERM');
  const timer = setTimeout(() => client.kill('SIGKILL'), 10000);
  const { code, signal, stderr } = await clientExit;
  clearTimeout(timer);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
});
