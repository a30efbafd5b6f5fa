// The change feed as an area of the service: its socket takes over upgrade requests for
// /realtime/v1/websocket on the service's own HTTP server.
import type { Area } from '../context.js';
import { ChangeFeed, FEED_PATH } from './feed.js';

export const realtimeArea: Area = async (app, ctx) => {
  const feed = new ChangeFeed(ctx);
  await feed.start();
  app.server.on('upgrade', (request, socket, head) => {
    // A socket is no cross-origin request to a browser: the page's origin and the Host are
    // checked here, as for every other call (edges.ts).
    const origin = typeof request.headers.origin === 'string' ? request.headers.origin : undefined;
    if (!ctx.callers.hostAllowed(request.headers.host) || !ctx.callers.originAllowed(origin)) {
      socket.end('HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\nconnection: close\r\n\r\n{"message":"Diese Seite darf den Dienst nicht aufrufen."}');
      return;
    }
    if ((request.url ?? '').split('?', 1)[0] === FEED_PATH) feed.upgrade(request, socket, head);
    else socket.destroy();
  });
  // Sockets first, so closing the HTTP server does not wait for them.
  app.addHook('preClose', async () => feed.dropSockets());
  app.addHook('onClose', async () => feed.stop());
};
