// Plug-in files for page tests against the stub: the frame's documents do
// not come from the loopback address here, so the files and the kit are
// answered by the browser context, with the policy the program sends.

import fs from 'node:fs';

// files: name -> text, for the plug-in of that id.
export async function servePluginFiles(context, stub, id, files) {
  const kit = fs.readFileSync(new URL('../../../ui/web/plugin-sdk/corvane.js', import.meta.url), 'utf8');
  await context.route(`${stub.base}/plugin-sdk/corvane.js`, (route) => route.fulfill({ contentType: 'text/javascript', body: kit }));
  await context.route(`${stub.base}/plugins/**`, (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    route.fulfill({
      status: files[name] ? 200 : 404, body: files[name] || 'not found',
      headers: {
        'Content-Type': name.endsWith('.js') ? 'text/javascript' : 'text/html',
        'Content-Security-Policy': `default-src 'none'; script-src ${stub.base}/plugins/${id}/ ${stub.base}/plugin-sdk/; connect-src 'none'; sandbox allow-scripts`,
      },
    });
  });
}
