// A loopback TCP relay in front of the service that can cut its connections once a number of
// request bytes has passed, the way a dropped network cuts an upload mid-way. It also outlives
// a restart of the service behind it (point `target` at the new port).
import net from 'node:net';

export interface CuttingProxy {
  url: string;
  /** The port of the service behind it. */
  target: number;
  /** Request bytes relayed so far. */
  sent: number;
  /** Cuts every open connection when `sent` first passes each of these totals. */
  cutAt: number[];
  /** Cuts every open connection now. */
  cut(): void;
  /** Called after each cut. */
  onCut?: () => void;
  close(): Promise<void>;
}

export async function startCuttingProxy(target: number): Promise<CuttingProxy> {
  const open = new Set<net.Socket>();
  let cutting = false;
  const proxy: CuttingProxy = { url: '', target, sent: 0, cutAt: [], cut: () => undefined, close: async () => undefined };
  const cutAll = () => {
    for (const socket of open) socket.destroy();
    open.clear();
    cutting = false;
    proxy.onCut?.();
  };
  proxy.cut = cutAll;
  const server = net.createServer((client) => {
    const upstream = net.connect(proxy.target, '127.0.0.1');
    open.add(client).add(upstream);
    client.on('data', (chunk: Buffer) => {
      if (cutting) return;
      const before = proxy.sent;
      proxy.sent += chunk.length;
      const cut = proxy.cutAt.find((at) => before < at && proxy.sent >= at);
      if (cut === undefined) {
        upstream.write(chunk);
        return;
      }
      proxy.cutAt = proxy.cutAt.filter((at) => at !== cut);
      cutting = true;
      upstream.write(chunk.subarray(0, cut - before), cutAll);
    });
    upstream.on('data', (chunk) => client.write(chunk));
    for (const [socket, other] of [[client, upstream], [upstream, client]] as const) {
      socket.on('end', () => other.end());
      socket.on('error', () => other.destroy());
      socket.on('close', () => {
        open.delete(socket);
        other.destroy();
      });
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address() as net.AddressInfo;
  proxy.url = `http://127.0.0.1:${address.port}`;
  proxy.close = () => new Promise((resolve) => {
    for (const socket of open) socket.destroy();
    server.close(() => resolve());
  });
  return proxy;
}
