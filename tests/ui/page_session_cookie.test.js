'use strict';
// Cookies are not kept apart by port: any server on the loopback address
// that the player's browser visits can set a cookie of the session's name
// and so replace the launcher's. The page then asks for its cookie again
// with its token alone and goes on, locked neither now nor after a reload.
// Runs in Debian's Chromium against the real launcher (--no-open).

const http = require('node:http');
const { assert, waitFor, sleep, openPage, dock, settle, pageTest, setUp } = require('./support');

pageTest('a page whose session cookie another loopback server replaced gets it back and goes on', async (t) => {
  const { launcher } = await setUp(t, { preinstall: true });
  const { page, context, errors, close } = await openPage(launcher);
  t.after(close);
  await settle(page, launcher, 'OYNA');
  const [name, value] = launcher.session.cookie.split('=');
  const renewals = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/session') renewals.push(r.status());
  });

  // Another app on this machine sets a cookie of the same name for 127.0.0.1.
  const other = http.createServer((req, res) => {
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Set-Cookie': `${name}=${'0'.repeat(64)}; HttpOnly; SameSite=Strict; Path=/`,
    });
    res.end('<!DOCTYPE html><title>another app</title><body></body>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { other.closeAllConnections(); other.close(r); }));
  const tab = await context.newPage();
  await tab.goto(`http://127.0.0.1:${other.address().port}/`);
  const cookieNow = async () => (await context.cookies(launcher.url)).find((c) => c.name === name);
  assert.equal((await cookieNow()).value, '0'.repeat(64), 'the cookie was replaced');

  // The next heartbeat finds the session refused, and the page renews it.
  for (const end = Date.now() + 10000; (await cookieNow()).value !== value;) {
    assert.ok(Date.now() < end, 'timed out waiting for the cookie to be set again');
    await sleep(50);
  }
  // The cookie can be back before the page has seen the answer that set it.
  await waitFor(() => renewals.length > 0, { timeout: 5000, what: 'the renewal answered' });
  assert.deepEqual(renewals, [200]);
  await sleep(3000);  // another heartbeat, with the cookie back
  let d = await dock(page);
  assert.equal(d.label, 'OYNA');
  assert.equal(d.primaryDisabled, false);
  assert.notEqual(d.dot, 'status-dot err');

  // Replaced again, then a click at once: whichever request meets the
  // refusal first, the check is done as asked.
  await tab.reload();
  assert.equal((await cookieNow()).value, '0'.repeat(64));
  const checks = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/check') checks.push(r.status());
  });
  await page.click('#btn-refresh');
  await waitFor(() => checks.includes(200), { timeout: 10000, what: 'the check answered' });
  assert.deepEqual(checks.filter((s) => s !== 401), [200]);
  assert.equal((await cookieNow()).value, value);
  assert.deepEqual(renewals, [200, 200]);
  await settle(page, launcher, 'OYNA');
  d = await dock(page);
  assert.equal(d.primaryDisabled, false);
  assert.deepEqual(errors, []);
});
