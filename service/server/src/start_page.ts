// `GET /`: a short German page for someone who opens a band's invite link in a browser. It says
// what Lyrafold is, how to install it and that the link belongs into the app. The invite token
// travels in the link's fragment (`/#invite=…`), which browsers never send to a server, so the
// page never sees it and needs no script to show it; it loads nothing and runs nothing.
import { createHash } from 'node:crypto';
import type { FastifyInstance } from 'fastify';
import type { ServiceContext } from './context.js';

const STYLE = `
body { font: 16px/1.5 system-ui, sans-serif; margin: 0; background: #f6f4f0; color: #1f1d1a; }
main { max-width: 40rem; margin: 3rem auto; padding: 0 1.25rem; }
h1 { font-size: 2rem; margin-bottom: 0.25rem; }
h2 { font-size: 1.2rem; margin-top: 2rem; }
code, pre { font-family: ui-monospace, monospace; background: #ebe7e0; border-radius: 4px; }
code { padding: 0 0.25rem; }
pre { padding: 0.75rem; overflow-x: auto; }
.hint { border-left: 4px solid #b0472d; padding: 0.5rem 1rem; background: #fff; }
footer { margin-top: 3rem; font-size: 0.875rem; color: #5c5750; }
`;

/** The page's security policy: nothing but its own inline style (by its hash). */
export const START_PAGE_POLICY = [
  "default-src 'none'",
  `style-src 'sha256-${createHash('sha256').update(STYLE).digest('base64')}'`,
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const escapeHtml = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

export function startPage(baseUrl: string): string {
  const address = escapeHtml(baseUrl);
  return `<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Lyrafold – Einladung zur Band</title>
<style>${STYLE}</style>
</head>
<body>
<main>
<h1>Lyrafold</h1>
<p>Karaoke für eure Band, jede und jeder zu Hause und zur eigenen Zeit: Ihr wählt einen Song,
jede Stimme singt ihre Zeilen zur Begleitung ein, Lyrafold mischt alle Aufnahmen zusammen, und
am Ende hört die ganze Band das Ergebnis im selben Moment.</p>

<h2>Sie haben eine Einladung bekommen?</h2>
<p class="hint">Kopieren Sie den Link aus der Adresszeile und fügen Sie ihn in Lyrafold ein.</p>
<p>Lyrafold verbindet sich dann mit dem Server Ihrer Band. Dort legen Sie ein Konto an
(oder melden sich an) und sind in der Band. Der Link ist 7 Tage gültig; danach bitten Sie um
einen neuen.</p>

<h2>Lyrafold installieren</h2>
<p>Lyrafold ist ein Programm für den Computer, kein Angebot im Browser. Unter Debian 12 laden Sie
das Paket <code>lyrafold</code> (eine Datei <code>lyrafold_…_amd64.deb</code>) herunter und
installieren es im Ordner der Datei mit:</p>
<pre>sudo apt install ./lyrafold_*.deb</pre>
<p>Danach finden Sie Lyrafold im Anwendungsmenü oder starten es mit <code>lyrafold</code>.
Zum Singen brauchen Sie Kopfhörer und ein Mikrofon.</p>
<p>Wer für die eigene Band einen Server betreiben möchte, installiert auf dem Server zusätzlich
das Paket <code>lyrafold-service</code> (<code>sudo apt install ./lyrafold-service_*.deb</code>)
und folgt der Betriebsanleitung, die ihm beiliegt.</p>

<footer>Server dieser Band: <code>${address}</code></footer>
</main>
</body>
</html>
`;
}

export function registerStartPage(app: FastifyInstance, ctx: ServiceContext): void {
  app.get('/', { config: { public: true } }, async (_request, reply) => {
    reply
      .header('content-type', 'text/html; charset=utf-8')
      .header('content-security-policy', START_PAGE_POLICY)
      .header('x-content-type-options', 'nosniff')
      // The page links nowhere; and an address with a token never leaves in a Referer.
      .header('referrer-policy', 'no-referrer')
      .header('x-frame-options', 'DENY')
      .header('cache-control', 'no-cache');
    return startPage(ctx.baseUrl);
  });
}
